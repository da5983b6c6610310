// loadConfig: checks the loaded configuration file and installs the Settings
// it describes. It starts from a copy of the Settings in force, so keys left
// out of the file keep their current values, and publishes the copy as a
// whole only when every check passes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config_store.h"

namespace qel {

// Reads the process's ConfigStore. None on success, or the message of the
// first failed check (the Settings in force are then unchanged).
std::optional<std::string> loadConfig();
// The same over a given store.
std::optional<std::string> loadConfig(const ConfigStore& store);

// The modes whose loadConfig reads a key.
enum class KeyModes { both, client, server };

// A key loadConfig reads. The path joins the keys with "."; a key inside the
// records of a list has "[]" after the list's key ("options.allowList[].dsts").
// Below a key whose value is a table of free names (dsts) nothing is listed.
struct ConfigKey {
    std::string_view path;
    KeyModes modes;
};

// Every key loadConfig reads, in the order of the documentation. Keys are
// matched exactly, except the fields of list records, which loadConfig also
// finds without regard to ASCII letter case.
std::span<const ConfigKey> configKeys();

// The key as its byte values in decimal, e.g. "[1 2 255]"; "[]" when empty.
std::string formatByteValues(ByteSpan bytes);

}  // namespace qel
