// buildSettings: checks a loaded configuration file and builds the Settings
// it describes, publishing nothing. loadConfig, for the program's start and
// its reloads, builds from the Settings in force, so keys left out of the file
// keep their current values, and publishes the result as a whole only when
// every check passes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config_store.h"

namespace qel {

struct Settings;

// The Settings that `store` describes, starting from `base` (keys the file
// leaves out keep base's values), or the message of the first failed check.
// Reads and changes no state of the process.
std::expected<std::shared_ptr<const Settings>, std::string> buildSettings(const ConfigStore& store,
                                                                          const Settings& base);
// The same from the default Settings, as the program's first load sees them.
std::expected<std::shared_ptr<const Settings>, std::string> buildSettings(const ConfigStore& store);

// Reads the process's ConfigStore. None on success, or the message of the
// first failed check (the Settings in force are then unchanged).
std::optional<std::string> loadConfig();
// The same over a given store: buildSettings from the Settings in force, then
// published.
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
