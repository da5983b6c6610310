// ConfigStore: the configuration file as loaded, a tree of mappings, sequences
// and scalars addressed by key paths joined with "." ("options.MTU"), and the
// rules by which loadConfig reads a value from it (text, integer, flag, bytes,
// text list, and the structure decoder for tables, lists and records).
//
// A loaded store never changes; the process's store is replaced as a whole
// (configStore / publishConfigStore), so readers on other threads hold a
// consistent tree for as long as they keep their snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace qel {

struct ConfigEntry;

// One node of the tree.
struct ConfigValue {
    enum class Kind { null, scalar, sequence, mapping };

    Kind kind = Kind::null;
    // Scalar: the text as written; for a !!binary value, the bytes it encodes.
    std::string text;
    // Scalar that is a string whatever it looks like (quoted, !!str, !!binary);
    // a plain scalar may be a YAML number or boolean.
    bool isString = false;
    std::vector<ConfigValue> items;    // sequence
    std::vector<ConfigEntry> entries;  // mapping, in file order, keys unique

    // The entry with exactly this key, or null (also when this is not a mapping).
    const ConfigValue* find(std::string_view key) const;
};

struct ConfigEntry {
    std::string key;
    ConfigValue value;
};

// Reading rules. A null pointer stands for an absent key.
// text: a scalar's text (a number as written); anything else is empty.
std::string readText(const ConfigValue* v);
// integer: a YAML integer; a float truncated toward zero; a string holding a
// signed decimal integer or decimal number; 0 for anything else and for values
// outside the signed 64-bit range.
std::int64_t readInteger(const ConfigValue* v);
// flag: true for 1, t, T, TRUE, true, True; false for anything else.
bool readFlag(const ConfigValue* v);
// bytes: a scalar's text as bytes (a !!binary value's decoded bytes); else empty.
Bytes readBytes(const ConfigValue* v);
// text list: a sequence, each element read as text; anything else is empty.
std::vector<std::string> readTextList(const ConfigValue* v);

// Structure decoder. Scalars convert to text (a null to empty text), text to
// bytes by the bytes rule, a single value where a sequence is expected becomes
// a sequence of one, and record keys match exactly first, then without regard
// to ASCII letter case. On failure the text explains what could not be
// converted and where (`where` names the value, e.g. "dsts").
template <class T>
using Decoded = std::expected<T, std::string>;  // value or explanation

Decoded<std::string> decodeText(const ConfigValue& v, const std::string& where);
Decoded<Bytes> decodeBytes(const ConfigValue& v, const std::string& where);
Decoded<std::map<std::string, std::string>> decodeTextTable(const ConfigValue& v, const std::string& where);
Decoded<std::vector<std::string>> decodeTextList(const ConfigValue& v, const std::string& where);
Decoded<std::vector<Bytes>> decodeBytesList(const ConfigValue& v, const std::string& where);
// The record's entry for a field name: exact key first, then the first key in
// file order equal to it without regard to case. Null when neither exists.
const ConfigValue* findRecordField(const ConfigValue& record, std::string_view field);

// The largest configuration file that loads.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

class ConfigStore {
public:
    // An empty tree.
    ConfigStore();

    // Reads the whole file, at most kMaxConfigFileSize bytes, and parses it. On
    // failure (also a larger file) returns the reader's or parser's error and
    // leaves the store as it was.
    std::optional<std::string> loadFile(const std::string& path);
    // Parses a whole YAML text (the file's contents). An empty text is an empty
    // tree; a top level other than a mapping, invalid UTF-8, a repeated key, an
    // alias (*name) or a !!binary value that is not valid Base64 fails the load.
    // Anchors (&name) are allowed and ignored.
    std::optional<std::string> loadText(std::string_view yaml);

    // The value at a "."-joined key path, or null when the file does not hold
    // that key (an empty value or an intermediate mapping exists).
    const ConfigValue* find(std::string_view keyPath) const;
    bool exists(std::string_view keyPath) const { return find(keyPath) != nullptr; }

    std::string getText(std::string_view keyPath) const { return readText(find(keyPath)); }
    std::int64_t getInteger(std::string_view keyPath) const { return readInteger(find(keyPath)); }
    bool getFlag(std::string_view keyPath) const { return readFlag(find(keyPath)); }
    Bytes getBytes(std::string_view keyPath) const { return readBytes(find(keyPath)); }
    std::vector<std::string> getTextList(std::string_view keyPath) const { return readTextList(find(keyPath)); }

    // The whole tree: a mapping.
    const ConfigValue& root() const { return *root_; }

private:
    std::shared_ptr<const ConfigValue> root_;  // always a mapping
};

// While an instance lives, every key path looked up with ConfigStore::find on
// the thread that made it, and every field looked up there with
// findRecordField, is recorded in order. It shows which keys a reader of the
// store reads (the test that keeps configKeys() complete uses it). Instances
// nest: the innermost one records.
class ConfigLookupTrace {
public:
    ConfigLookupTrace();
    ~ConfigLookupTrace();
    ConfigLookupTrace(const ConfigLookupTrace&) = delete;
    ConfigLookupTrace& operator=(const ConfigLookupTrace&) = delete;

    std::vector<std::string> paths;         // "options.MTU"
    std::vector<std::string> recordFields;  // "publicKey"

private:
    ConfigLookupTrace* outer_;
};

// The process's store: empty until the first load is published. Never null.
std::shared_ptr<const ConfigStore> configStore();
void publishConfigStore(std::shared_ptr<const ConfigStore> store);

}  // namespace qel
