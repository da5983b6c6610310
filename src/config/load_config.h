// loadConfig: checks the loaded configuration file and installs the Settings
// it describes. It starts from a copy of the Settings in force, so keys left
// out of the file keep their current values, and publishes the copy as a
// whole only when every check passes.
#pragma once

#include <optional>
#include <string>

#include "config/config_store.h"

namespace qel {

// Reads the process's ConfigStore. None on success, or the message of the
// first failed check (the Settings in force are then unchanged).
std::optional<std::string> loadConfig();
// The same over a given store.
std::optional<std::string> loadConfig(const ConfigStore& store);

// The key as its byte values in decimal, e.g. "[1 2 255]"; "[]" when empty.
std::string formatByteValues(ByteSpan bytes);

}  // namespace qel
