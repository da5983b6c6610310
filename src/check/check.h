// The configuration checker behind qel-check: loads a file exactly as the
// program does (ConfigStore + buildSettings, as loadConfig builds), then looks for what the program
// accepts silently or finds out only later: unknown keys, keys of the other
// mode, a private key that does not belong to publicKey, a private key in a
// file others may read, addresses that are malformed or do not resolve through
// the configured DNS server; and for a client and its server, whether the two
// files fit each other.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "config/settings.h"

namespace qel::check {

struct Finding {
    enum class Severity { error, warning };

    std::string file;  // as named on the command line
    std::string path;  // the key's path ("options.MTU", "raddr[0]"); empty for the file as a whole
    Severity severity = Severity::error;
    std::string text;
};

// "file: path: error: text" (without "path: " when the path is empty).
std::string formatFinding(const Finding& finding);

// The candidate a mistyped key most likely meant: one equal to it without
// regard to ASCII letter case, else the nearest by edit distance (insertions,
// deletions, substitutions and swaps of neighbours, letter case ignored) when
// it is close enough to be a typo. The first in order wins a tie.
std::optional<std::string> nearestKey(std::string_view written, const std::vector<std::string>& candidates);

// One checked file.
struct CheckedFile {
    std::string name;
    std::shared_ptr<const ConfigStore> store;  // null when the file did not parse
    std::shared_ptr<const Settings> settings;  // null when the file was refused
};

// How long the name lookups of one file may take together.
inline constexpr std::chrono::milliseconds kDefaultLookupLimit{std::chrono::seconds(5)};

// Checks one file, adding its findings. Builds its settings on top of the
// default settings (as the program's start does) and publishes nothing; name
// lookups go to the file's options.dnsServer and are given up after `lookupLimit`.
CheckedFile checkFile(const std::string& path, std::vector<Finding>& findings,
                      std::chrono::milliseconds lookupLimit = kDefaultLookupLimit);

// Checks that a client and a server fit each other (both must have loaded).
void checkPair(const CheckedFile& client, const CheckedFile& server, std::vector<Finding>& findings);

}  // namespace qel::check
