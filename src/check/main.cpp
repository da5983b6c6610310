// qel-check entry point.
//   qel-check FILE            checks one configuration file
//   qel-check CLIENT SERVER   checks both files, then that they fit each other
//   qel-check --version (-V)  prints the version
//   qel-check --help (-h)     prints the usage
// Each finding is one line on standard output; the exit status is 0 when no
// finding is an error, 1 otherwise, 2 for a wrong command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "net/resolver.h"
#include "util/version.h"

namespace {

using namespace qel;

constexpr std::string_view kUsage =
    "usage: qel-check FILE\n"
    "       qel-check CLIENT SERVER\n"
    "       qel-check --version (-V)\n"
    "       qel-check --help (-h)\n"
    "Checks qel configuration files as qel loads them and reports each problem\n"
    "on one line with the key's path; with two files, also checks that the\n"
    "client and the server fit each other.\n";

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
    if (args.empty() || args.size() > 2 || args[0].starts_with("-") || (args.size() == 2 && args[1].starts_with("-"))) {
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
    if (findings.empty())
        print("qel-check: no problems found\n", stdout);
    else
        print("qel-check: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n",
              stdout);
    std::fflush(stdout);
    return errors > 0 ? 1 : 0;
}
