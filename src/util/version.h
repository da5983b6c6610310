// The program's version: the project version, and the git commit it was built
// from (short hash, with "-dirty" when the tree had changes), empty when it was
// built from a tree that is not a git checkout. Both are written into a
// generated source at build time (cmake/write_version.cmake).
#pragma once

#include <string>
#include <string_view>

namespace qel {

std::string_view qelVersion();
std::string_view qelCommit();

// "<program> <version>", then " (commit <commit>)" when there is one.
inline std::string versionLine(std::string_view program) {
    std::string line(program);
    line += ' ';
    line += qelVersion();
    if (!qelCommit().empty()) {
        line += " (commit ";
        line += qelCommit();
        line += ')';
    }
    return line;
}

}  // namespace qel
