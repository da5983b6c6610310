// qel-check entry point.
//   qel-check FILE            checks one configuration file
//   qel-check CLIENT SERVER   checks both files, then that they fit each other
//   qel-check --probe CLIENT  checks the file, then meets its servers as the
//                             client does and says where that stops
//   qel-check --version (-V)  prints the version
//   qel-check --help (-h)     prints the usage
// Each finding and each probe step is one line on standard output; the exit
// status is 0 when no finding and no step is an error, 1 otherwise, 2 for a
// wrong command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/probe.h"
#include "message/zstd_codec.h"
#include "net/resolver.h"
#include "util/version.h"

namespace {

using namespace qel;

constexpr std::string_view kUsage =
    "usage: qel-check FILE\n"
    "       qel-check CLIENT SERVER\n"
    "       qel-check --probe CLIENT\n"
    "       qel-check --version (-V)\n"
    "       qel-check --help (-h)\n"
    "Checks qel configuration files as qel loads them and reports each problem\n"
    "on one line with the key's path; with two files, also checks that the\n"
    "client and the server fit each other. With --probe, also meets every\n"
    "server of the client file as the client does, opens one stream per\n"
    "destination name, and reports each step on one line.\n";

void print(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        print(versionLine("qel-check") + "\n", stdout);
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        print(kUsage, stdout);
        return 0;
    }
    const bool probe = args.size() == 2 && args[0] == "--probe" && !args[1].starts_with("-");
    if (probe) args.erase(args.begin());
    if (!probe &&
        (args.empty() || args.size() > 2 || args[0].starts_with("-") || (args.size() == 2 && args[1].starts_with("-")))) {
        print(kUsage, stderr);
        return 2;
    }

    installNameResolution();
    std::vector<check::Finding> findings;
    std::vector<check::CheckedFile> files;
    for (const auto& path : args) files.push_back(check::checkFile(path, findings));
    if (files.size() == 2) {
        // Either order: the client is the file whose mode says so.
        bool swapped = files[0].settings && files[0].settings->mode == "server";
        check::checkPair(files[swapped ? 1 : 0], files[swapped ? 0 : 1], findings);
    }

    int errors = 0, warnings = 0;
    for (const auto& f : findings) {
        print(check::formatFinding(f) + "\n", stdout);
        (f.severity == check::Finding::Severity::error ? errors : warnings)++;
    }
    if (probe) {
        const check::CheckedFile& file = files[0];
        if (!file.settings || file.settings->mode != "client") {
            const std::string why = file.settings ? "is a " + file.settings->mode + " file" : "did not load";
            print("qel-check: " + file.name + ": not probed: the probe needs a client file, this one " + why + "\n",
                  stdout);
            std::fflush(stdout);
            return 1;
        }
        if (auto err = initSharedDecompressor()) {
            print("qel-check: cannot start the zstd reader: " + *err + "\n", stdout);
            return 1;
        }
        if (auto err = initSharedCompressor()) {
            print("qel-check: cannot start the zstd writer: " + *err + "\n", stdout);
            return 1;
        }
        std::fflush(stdout);
        int failed = 0;
        for (const auto& step : check::probeServers(file.settings)) {
            print(check::formatProbeStep(step) + "\n", stdout);
            if (!step.ok) ++failed;
        }
        const std::string verdict = failed == 0 ? "the probe passed" : "the probe failed";
        if (errors == 0 && warnings == 0 && failed == 0)
            print("qel-check: no problems found; " + verdict + "\n", stdout);
        else
            print("qel-check: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s); " +
                      verdict + "\n",
                  stdout);
        std::fflush(stdout);
        return errors > 0 || failed > 0 ? 1 : 0;
    }
    if (findings.empty())
        print("qel-check: no problems found\n", stdout);
    else
        print("qel-check: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n",
              stdout);
    std::fflush(stdout);
    return errors > 0 ? 1 : 0;
}
