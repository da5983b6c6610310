/*
 * Holds the fixed table of named profiles and finds an entry by a linear search over its names.
 */
#include "config/profile.h"

#include <array>

namespace qel {
namespace {

// The size is written out: with fewer entries than 8, the rest would have empty names, and
// lookupProfile("") would find one.
constexpr std::array<NamedProfile, 8> kProfiles{{
    //            nodelay interval resend nc ackNoDelay sndwnd rcvwnd
    {"slow", {0, 100, 0, 0, false, 128, 512}},
    {"slownc", {0, 100, 0, 1, false, 128, 512}},
    {"normal", {0, 40, 0, 0, true, 128, 512}},
    {"nc", {0, 40, 0, 1, true, 128, 512}},
    {"fast", {0, 30, 2, 1, true, 128, 512}},
    {"faster", {1, 20, 2, 1, true, 128, 512}},
    {"turbo", {1, 10, 2, 1, true, 128, 512}},
    {"tcp", {0, 10, 3, 1, true, 512, 512}},
}};

}  // namespace

std::span<const NamedProfile> profileTable() { return kProfiles; }

std::optional<kcpProfile> lookupProfile(std::string_view name) {
    for (const auto& p : kProfiles)
        if (p.name == name) return p.profile;
    return std::nullopt;
}

}  // namespace qel
