/*
 * Parses YAML text into a tree of ConfigValue nodes and reads typed values out of it. A load runs
 * in fixed stages: a UTF-8 check, an event pass that refuses aliases, the yaml-cpp parse, and a
 * checked copy into a fresh tree; the store takes that tree only after the last check. The read
 * functions answer bad input with an empty or zero value, while the decode functions return an
 * error that names the place. Lookups are noted in the calling thread's active trace, and the
 * process-wide store is swapped as one atomic shared pointer.
 */
#include "config/config_store.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "util/base64.h"

namespace qel {
namespace {

// yaml-cpp reports tags in expanded form, so a value written with !!binary is compared with this
// long name.
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return "yaml: ";
    return "yaml: line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// An OS error text in the log's lower-case style ("no such file or directory").
std::string osError(int err) {
    std::string text = std::error_code(err, std::generic_category()).message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Position of the first byte that is not part of well-formed UTF-8, or none.
std::optional<std::size_t> invalidUtf8At(std::string_view s) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms. They
        // reach the last branch together with stray continuation bytes and 0xF5 to 0xFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return i;
        }
        // The length test must come first, as it keeps the reads inside the text. For a text
        // ending in E2 82, len is 3 and only two bytes remain, so the position of E2 is returned.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += len;
    }
    return std::nullopt;
}

// Texts starting with a UTF-16 or UTF-32 byte-order mark are left to the parser.
bool hasWideByteOrderMark(std::string_view s) {
    // The last mark starts with zero bytes and needs its explicit length: as a C string it would
    // be empty, every text would start with it, and the UTF-8 check would be skipped for all
    // input. A little-endian UTF-32 mark begins with FF FE and so is covered by the second test.
    return s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE") || s.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

const char* kindName(ConfigValue::Kind kind) {
    switch (kind) {
        case ConfigValue::Kind::null: return "nothing";
        case ConfigValue::Kind::scalar: return "text";
        case ConfigValue::Kind::sequence: return "a sequence";
        case ConfigValue::Kind::mapping: return "a mapping";
    }
    return "?";
}

// Fails at the first alias of the first document, the one that YAML::Load
// reads. yaml-cpp resolves an alias into the very node that its anchor names,
// so aliases make a graph, not a tree: one that refers to itself
// ("x: &x [*x]") has no end, and a few nested ones stand for more nodes than
// memory holds. A configuration has no need of them; anchors alone are
// harmless and pass.
class AliasRefusal : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    // The exception ends the pass at once; loadText catches it as a YAML::Exception and puts the
    // position of the alias before the message.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        throw YAML::ParserException(mark, "aliases are not allowed");
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Copies a parsed YAML node into the store's own tree, checking what the tree
// promises: unique scalar keys and valid Base64 in every !!binary value.
std::optional<std::string> convert(const YAML::Node& node, ConfigValue& out) {
    // Returns an error text or none. After an error `out` may be partly filled, so the caller has
    // to discard the whole tree, as loadText does.
    const std::string& tag = node.Tag();
    bool binary = tag == kBinaryTag;
    switch (node.Type()) {
        // The text stays empty here, which is what lets a null mapping key be stored under the
        // empty key.
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            out.kind = ConfigValue::Kind::null;
            return std::nullopt;
        case YAML::NodeType::Scalar: {
            out.kind = ConfigValue::Kind::scalar;
            if (binary) {
                auto decoded = base64Decode(node.Scalar());
                if (!decoded) return position(node.Mark()) + "!!binary value is not valid base64";
                out.text = asString(*decoded);
                out.isString = true;
            } else {
                out.text = node.Scalar();
                // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". This keeps a
                // quoted "0x10" apart from a plain 0x10, which readInteger treats differently.
                out.isString = tag == "!" || tag == kStrTag;
            }
            return std::nullopt;
        }
        case YAML::NodeType::Sequence:
            if (binary) return position(node.Mark()) + "!!binary value is not a scalar";
            out.kind = ConfigValue::Kind::sequence;
            out.items.reserve(node.size());
            for (const YAML::Node& item : node) {
                // The element is added first and filled in place. The reference stays valid
                // because the nested call grows only the new element's own vectors.
                out.items.emplace_back();
                if (auto err = convert(item, out.items.back())) return err;
            }
            return std::nullopt;
        case YAML::NodeType::Map: {
            if (binary) return position(node.Mark()) + "!!binary value is not a scalar";
            out.kind = ConfigValue::Kind::mapping;
            out.entries.reserve(node.size());
            std::unordered_set<std::string> seen;
            for (const auto& pair : node) {
                const YAML::Node& key = pair.first;
                // Keys go through the same conversion as values, so a !!binary key is stored and
                // compared by its decoded bytes.
                ConfigValue keyValue;
                if (auto err = convert(key, keyValue)) return err;
                // A null key passes with empty text, so it collides with a key written as "".
                if (keyValue.kind != ConfigValue::Kind::scalar && keyValue.kind != ConfigValue::Kind::null)
                    return position(key.Mark()) + "mapping key is not a scalar";
                // Uniqueness is judged on the converted text: 1 and "1" in the same mapping are a
                // repeated key. The set takes its own copy, which must happen before the text is
                // moved into the entry below.
                if (!seen.insert(keyValue.text).second)
                    return position(key.Mark()) + "mapping key \"" + keyValue.text + "\" already defined";
                out.entries.push_back(ConfigEntry{std::move(keyValue.text), {}});
                if (auto err = convert(pair.second, out.entries.back().value)) return err;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Empty input is refused, so a caller that has cut off a sign or a prefix need not test for a lone
// "+" or "0o".
bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isHexDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Unsigned digits in a base, none when above the signed 64-bit maximum.
std::optional<std::int64_t> parseUnsigned(std::string_view digits, int base) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // Stopping short of the end counts as failure. For "0o18" the caller's digit test lets the 8
    // through, but base 8 stops at it, and the result is none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // 0x7fffffffffffffff still fits; 0x8000000000000000 is one too large.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// `matched` is kept apart from `value` so that a number of the right form but out of range gives 0
// and ends the search, instead of being tried again as another form.
struct DecimalParse {
    bool matched = false;  // the text has the form
    std::int64_t value = 0;  // 0 when out of range
};

// [+-]digits, or with a fraction ([+-]digits.digits, [+-]digits., [+-].digits)
// when allowed; the value is the integer part (truncation toward zero).
DecimalParse parseDecimal(std::string_view s, bool allowFraction) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::string_view whole = s, fraction;
    bool hasPoint = false;
    // The split is at the first point. A second one, as in "1.2.3", lands in the fraction and
    // fails the digit test there.
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        if (!allowFraction) return {};
        whole = s.substr(0, dot);
        fraction = s.substr(dot + 1);
        hasPoint = true;
    }
    if (hasPoint) {
        // A point needs digits on at least one side, so "." and "-." do not match.
        if (whole.empty() && fraction.empty()) return {};
        if (!whole.empty() && !isDigits(whole)) return {};
        if (!fraction.empty() && !isDigits(fraction)) return {};
    } else if (!isDigits(whole)) {
        return {};
    }
    // With no integer digits, as in ".5" or "-.5", truncation gives 0. The fraction is checked for
    // form only; "-1.9" gives -1.
    if (whole.empty()) return {true, 0};
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The text is known to be all digits, so a failure here means a number beyond the unsigned
    // 64-bit range.
    if (ec != std::errc() || end != whole.data() + whole.size()) return {true, 0};
    if (!negative) return {true, magnitude > kMaxPositive ? 0 : static_cast<std::int64_t>(magnitude)};
    if (magnitude > kMaxPositive + 1) return {true, 0};
    // The magnitude of the smallest signed value, 9223372036854775808, does not fit a positive
    // int64_t. It is returned directly because casting first and then negating would overflow.
    if (magnitude == kMaxPositive + 1) return {true, std::numeric_limits<std::int64_t>::min()};
    return {true, -static_cast<std::int64_t>(magnitude)};
}

// A YAML float with an exponent ([+-]mantissa e[+-]digits), truncated; 0 when
// out of range or not of that form.
std::int64_t parseExponentFloat(std::string_view s) {
    auto e = s.find_first_of("eE");
    if (e == std::string_view::npos) return 0;
    std::string_view mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    // Only the form of the mantissa counts, not its value: 20000000000000000000e-1 has a mantissa
    // beyond 64 bits, yet its result 2000000000000000000 fits.
    if (!parseDecimal(mantissa, true).matched) return 0;
    // The sign is removed from this view only; `s` keeps it for the conversion below.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (!isDigits(exponent)) return 0;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes no '+'
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return 0;
    // Converting a double outside the target range is undefined, so the test comes before the
    // cast. The upper bound is exclusive because 2^63 is a double but is one above the int64_t
    // maximum, while -2^63 itself fits.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
}

std::string indexed(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// `one` decodes a single element and returns a Decoded<T>; the first failure ends the list and is
// passed on with its place, such as "dsts[2]". A null list is empty, but a null element inside a
// sequence still goes to `one` and, with the decoders used here, becomes an empty element.
template <class T, class One>
Decoded<std::vector<T>> decodeList(const ConfigValue& v, const std::string& where, One one) {
    std::vector<T> out;
    if (v.kind == ConfigValue::Kind::null) return out;
    if (v.kind != ConfigValue::Kind::sequence) {
        // A mapping also takes this path and is refused by `one`, so the error speaks of one
        // element and carries no index.
        auto single = one(v, where);
        if (!single) return std::unexpected(std::move(single.error()));
        out.push_back(std::move(*single));
        return out;
    }
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        auto item = one(v.items[i], indexed(where, i));
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Only A to Z are folded, independent of the locale; bytes of non-ASCII letters must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Searches the entries in file order. The pointer refers into this node and is valid only as long
// as the tree is.
const ConfigValue* ConfigValue::find(std::string_view key) const {
    if (kind != Kind::mapping) return nullptr;
    for (const auto& e : entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

std::string readText(const ConfigValue* v) {
    if (!v || v->kind != ConfigValue::Kind::scalar) return {};
    return v->text;
}

std::int64_t readInteger(const ConfigValue* v) {
    if (!v || v->kind != ConfigValue::Kind::scalar) return 0;
    std::string_view s = v->text;
    // Strings get the decimal forms only: a quoted "0x10" gives 0, while a plain 0x10 gives 16.
    if (v->isString) return parseDecimal(s, true).value;
    // A plain scalar: the YAML integer forms, then the float forms.
    if (auto d = parseDecimal(s, false); d.matched) return d.value;
    // Hexadecimal must be tried before the exponent form, because digits such as those in 0x1e3
    // contain an "e". A sign is not accepted here, so -0x10 ends as 0.
    if (s.starts_with("0x") && isHexDigits(s.substr(2))) return parseUnsigned(s.substr(2), 16).value_or(0);
    if (s.starts_with("0o") && isDigits(s.substr(2))) return parseUnsigned(s.substr(2), 8).value_or(0);
    if (auto d = parseDecimal(s, true); d.matched) return d.value;
    return parseExponentFloat(s);
}

bool readFlag(const ConfigValue* v) {
    // The comparison ignores isString, so a quoted "true" counts as well; "yes" and "on" do not.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    if (!v || v->kind != ConfigValue::Kind::scalar) return false;
    for (auto t : kTrue)
        if (v->text == t) return true;
    return false;
}

Bytes readBytes(const ConfigValue* v) {
    std::string text = readText(v);
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> readTextList(const ConfigValue* v) {
    std::vector<std::string> out;
    if (!v || v->kind != ConfigValue::Kind::sequence) return out;
    out.reserve(v->items.size());
    // An element that is not a scalar gives an empty text rather than being dropped, so list
    // positions match the file. Unlike decodeTextList, a single scalar in place of the sequence
    // gives an empty list.
    for (const auto& item : v->items) out.push_back(readText(&item));
    return out;
}

Decoded<std::string> decodeText(const ConfigValue& v, const std::string& where) {
    if (v.kind == ConfigValue::Kind::null) return std::string();
    if (v.kind == ConfigValue::Kind::scalar) return v.text;
    return std::unexpected(where + ": expected text, got " + kindName(v.kind));
}

Decoded<Bytes> decodeBytes(const ConfigValue& v, const std::string& where) {
    if (v.kind == ConfigValue::Kind::null) return Bytes();
    if (v.kind == ConfigValue::Kind::scalar) return Bytes(v.text.begin(), v.text.end());
    return std::unexpected(where + ": expected bytes, got " + kindName(v.kind));
}

Decoded<std::map<std::string, std::string>> decodeTextTable(const ConfigValue& v, const std::string& where) {
    std::map<std::string, std::string> out;
    if (v.kind == ConfigValue::Kind::null) return out;
    if (v.kind != ConfigValue::Kind::mapping)
        return std::unexpected(where + ": expected a mapping, got " + kindName(v.kind));
    for (const auto& e : v.entries) {
        auto text = decodeText(e.value, where + "." + e.key);
        if (!text) return std::unexpected(std::move(text.error()));
        // Keys are unique in a loaded mapping, so nothing is overwritten here. The result is
        // ordered by key, not as in the file.
        out[e.key] = std::move(*text);
    }
    return out;
}

Decoded<std::vector<std::string>> decodeTextList(const ConfigValue& v, const std::string& where) {
    return decodeList<std::string>(v, where, decodeText);
}

Decoded<std::vector<Bytes>> decodeBytesList(const ConfigValue& v, const std::string& where) {
    return decodeList<Bytes>(v, where, decodeBytes);
}

namespace {
// One pointer for each thread, so recording needs no lock and lookups on other threads are not
// seen.
thread_local ConfigLookupTrace* activeTrace = nullptr;
}  // namespace

// The previous trace is saved and put back by the destructor. Instances must therefore end in
// reverse order of creation and on the thread that made them.
ConfigLookupTrace::ConfigLookupTrace() : outer_(activeTrace) { activeTrace = this; }
ConfigLookupTrace::~ConfigLookupTrace() { activeTrace = outer_; }

const ConfigValue* findRecordField(const ConfigValue& record, std::string_view field) {
    // Noted before the search, so that fields missing from the record are recorded too.
    if (activeTrace) activeTrace->recordFields.emplace_back(field);
    // With both "Name" and "name" in a record, a lookup of "name" must not stop at "Name" just
    // because it comes first.
    if (const ConfigValue* exact = record.find(field)) return exact;
    if (record.kind != ConfigValue::Kind::mapping) return nullptr;
    for (const auto& e : record.entries)
        if (equalsIgnoringCase(e.key, field)) return &e.value;
    return nullptr;
}

// The root is set from the start, which lets find and root() dereference it without a test.
ConfigStore::ConfigStore() {
    auto root = std::make_shared<ConfigValue>();
    root->kind = ConfigValue::Kind::mapping;
    root_ = std::move(root);
}

std::optional<std::string> ConfigStore::loadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + osError(errno);
    // One byte past the limit is enough to know that the file is too large.
    std::string text;
    char buf[16384];
    while (text.size() <= kMaxConfigFileSize) {
        // The request shrinks near the limit but is at least 1 inside the loop, so a result of 0
        // means end of file. A file of exactly 1048576 bytes gets one more request, which returns
        // 0, and is parsed; one more byte ends the loop and gives the size error.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxConfigFileSize + 1 - text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            int err = errno;
            ::close(fd);
            return "read " + path + ": " + osError(err);
        }
        if (n == 0) {
            ::close(fd);
            return loadText(text);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return "read " + path + ": file is larger than " + std::to_string(kMaxConfigFileSize) + " bytes";
}

std::optional<std::string> ConfigStore::loadText(std::string_view yaml) {
    // This runs before yaml-cpp sees the text, so the error can give a byte offset.
    if (!hasWideByteOrderMark(yaml))
        if (auto at = invalidUtf8At(yaml)) return "yaml: invalid UTF-8 at byte offset " + std::to_string(*at);
    auto root = std::make_shared<ConfigValue>();
    try {
        std::string text(yaml);
        {
            // The alias pass needs its own stream and must finish before YAML::Load, which would
            // already resolve aliases into shared nodes.
            std::istringstream in(text);
            YAML::Parser parser(in);
            AliasRefusal refusal;
            parser.HandleNextDocument(refusal);
        }
        YAML::Node doc = YAML::Load(text);
        if (auto err = convert(doc, *root)) return err;
    } catch (const YAML::Exception& e) {
        return position(e.mark) + e.msg;
    } catch (const std::exception& e) {
        return std::string("yaml: ") + e.what();
    }
    // An empty file, or one with comments only, parses to a null document.
    if (root->kind == ConfigValue::Kind::null) root->kind = ConfigValue::Kind::mapping;
    if (root->kind != ConfigValue::Kind::mapping)
        return std::string("yaml: the top level is ") + kindName(root->kind) + ", not a mapping";
    // Nothing before this line touches the store, which is what makes a failed load harmless.
    // Pointers that find returned earlier belong to the old tree, which is freed here unless
    // another copy of the store still shares it.
    root_ = std::move(root);
    return std::nullopt;
}

const ConfigValue* ConfigStore::find(std::string_view keyPath) const {
    if (activeTrace) activeTrace->paths.emplace_back(keyPath);
    const ConfigValue* v = root_.get();
    for (;;) {
        auto dot = keyPath.find('.');
        // "options.MTU" looks up "options" and then "MTU" inside it. A scalar met on the way has
        // no entries and gives null. Since every dot separates, a key that itself contains a dot
        // cannot be reached this way.
        v = v->find(keyPath.substr(0, dot));
        if (!v || dot == std::string_view::npos) return v;
        keyPath.remove_prefix(dot + 1);
    }
}

namespace {

// Created on first use, with an empty store already inside, so a reader that comes before the
// first load still gets a usable object.
std::atomic<std::shared_ptr<const ConfigStore>>& storeSlot() {
    static std::atomic<std::shared_ptr<const ConfigStore>> s{std::make_shared<const ConfigStore>()};
    return s;
}

}  // namespace

// The acquire load pairs with the release store below, so a reader sees the tree fully built. The
// returned pointer keeps that snapshot alive after a newer store is published.
std::shared_ptr<const ConfigStore> configStore() { return storeSlot().load(std::memory_order_acquire); }

// `store` must not be null, since configStore hands out whatever was put here and its callers rely
// on an object.
void publishConfigStore(std::shared_ptr<const ConfigStore> store) {
    storeSlot().store(std::move(store), std::memory_order_release);
}

}  // namespace qel
