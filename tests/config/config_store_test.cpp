/*
 * Feeds YAML text and files to ConfigStore and compares what its readers return, or the error text
 * it gives. loadText and loadFile yield an error string on failure and nothing on success; values
 * are then read by dotted key path through the typed getters, or through find and the decode
 * functions. The loading tests also hold the store to all-or-nothing behaviour: a refused input
 * leaves the earlier tree readable. The last test works on the store shared by the whole process
 * and puts an empty one back when done.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace qel {
namespace {

// Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used; a failed
// load is recorded and the caller goes on with whatever the store then holds. The error is
// dereferenced only when the check fails, that is, when there is one.
ConfigStore mustLoad(const std::string& yaml) {
    ConfigStore store;
    auto err = store.loadText(yaml);
    EXPECT_FALSE(err) << *err << "\nin: " << yaml;
    return store;
}

// One YAML value and what each scalar reader must make of it. The expected bytes are not listed
// because they are the bytes of `text` in every row.
struct ScalarCase {
    std::string value;  // YAML text after "v: "
    std::string text;
    std::int64_t integer;
    bool flag;
};

// A value that a getter cannot convert gives 0, false or an empty text, not an error. Integers
// lose their fraction toward zero, so -1400.9 gives -1400; a value beyond 64 bits gives 0 and is
// not clamped, as 9223372036854775808 shows. Quoting matters for numbers: exponents and the 0x
// prefix count only when unquoted.
TEST(ConfigStoreReading, ScalarsByEveryRule) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const ScalarCase cases[] = {
        {"9000", "9000", 9000, false},
        {"\"9000\"", "9000", 9000, false},
        {"-17", "-17", -17, false},
        {"+17", "+17", 17, false},
        {"007", "007", 7, false},
        {"1400.9", "1400.9", 1400, false},
        {"-1400.9", "-1400.9", -1400, false},
        {"-0.5", "-0.5", 0, false},
        {".5", ".5", 0, false},
        {"\"12.75\"", "12.75", 12, false},
        {"'-7'", "-7", -7, false},
        {"1.5e3", "1.5e3", 1500, false},
        {"-2E2", "-2E2", -200, false},
        {"\"1e3\"", "1e3", 0, false},  // a string holds only plain decimals
        {"0x1F", "0x1F", 31, false},
        {"0o17", "0o17", 15, false},
        {"\"0x1F\"", "0x1F", 0, false},
        {"9223372036854775807", "9223372036854775807", kMax, false},
        {"-9223372036854775808", "-9223372036854775808", kMin, false},
        {"9223372036854775808", "9223372036854775808", 0, false},
        {"99999999999999999999999999", "99999999999999999999999999", 0, false},
        {"\"-99999999999999999999.5\"", "-99999999999999999999.5", 0, false},
        {"1e19", "1e19", 0, false},
        {"1e400", "1e400", 0, false},
        {".inf", ".inf", 0, false},
        {".nan", ".nan", 0, false},
        {"12abc", "12abc", 0, false},
        {"1.2.3", "1.2.3", 0, false},
        {"'+'", "+", 0, false},
        {"''", "", 0, false},
        {"1", "1", 1, true},
        {"t", "t", 0, true},
        {"T", "T", 0, true},
        {"TRUE", "TRUE", 0, true},
        {"true", "true", 0, true},
        {"True", "True", 0, true},
        {"\"true\"", "true", 0, true},
        {"0", "0", 0, false},
        {"false", "false", 0, false},
        {"yes", "yes", 0, false},
        {"on", "on", 0, false},
        {"tRUE", "tRUE", 0, false},
        {"2", "2", 2, false},
        {"~", "", 0, false},
        {"", "", 0, false},
        {"[1, 2]", "", 0, false},
        {"{a: 1}", "", 0, false},
        {"!!binary MTIzNA==", "1234", 1234, false},
        {"!!binary dHJ1ZQ==", "true", 0, true},
    };
    for (const auto& c : cases) {
        ConfigStore store = mustLoad("v: " + c.value + "\n");
        SCOPED_TRACE("v: " + c.value);
        // Holds for null, empty and container values too: the key is there, whether or not its
        // value is usable.
        EXPECT_TRUE(store.exists("v"));
        EXPECT_EQ(store.getText("v"), c.text);
        EXPECT_EQ(store.getInteger("v"), c.integer);
        EXPECT_EQ(store.getFlag("v"), c.flag);
        // For a `!!binary` value, `text` is the decoded content, so text and bytes agree there as
        // well.
        EXPECT_EQ(store.getBytes("v"), Bytes(c.text.begin(), c.text.end()));
    }
}

TEST(ConfigStoreReading, BytesAndTextLists) {
    ConfigStore store = mustLoad(
        "bin: !!binary aGVsbG8gd29ybGQ=\n"
        "wrapped: !!binary |\n"
        "  aGVsbG8g\n"
        "  d29ybGQ=\n"
        "plain: h\xC3\xA9llo\n"
        "number: 42\n"
        "list: [a, 9000, ~, [x], \"q\"]\n"
        "single: a\n"
        "map: {a: b}\n");
    EXPECT_EQ(store.getBytes("bin"), Bytes(asBytes("hello world").begin(), asBytes("hello world").end()));
    // The `|` block puts a line break inside the base64 text, which decoding has to skip.
    EXPECT_EQ(store.getBytes("wrapped"), store.getBytes("bin"));
    EXPECT_EQ(store.getBytes("plain"), (Bytes{'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
    EXPECT_EQ(store.getBytes("number"), (Bytes{'4', '2'}));
    EXPECT_TRUE(store.getBytes("missing").empty());
    EXPECT_TRUE(store.getBytes("list").empty());

    // Elements without a text, here the null and the nested sequence, become empty strings instead
    // of being dropped, so positions in the result match those in the file.
    EXPECT_EQ(store.getTextList("list"), (std::vector<std::string>{"a", "9000", "", "", "q"}));
    // getTextList does not take a lone scalar for a list of one, whereas decodeBytesList does.
    EXPECT_TRUE(store.getTextList("single").empty());
    EXPECT_TRUE(store.getTextList("map").empty());
    EXPECT_TRUE(store.getTextList("missing").empty());
}

TEST(ConfigStoreReading, KeyPathsAndExists) {
    ConfigStore store = mustLoad(
        "mode: client\n"
        "empty:\n"
        "options:\n"
        "  MTU: 1300\n"
        "  nested: {deep: {x: 1}}\n"
        "  blank: ~\n"
        "a.b: dotted\n");
    // Each dot splits the path, so a key that itself contains a dot, such as "a.b", cannot be
    // reached. A path that goes on below a scalar, like "options.MTU.x", is simply absent, and so
    // are the empty path and one that ends in a dot.
    struct Case {
        const char* path;
        bool exists;
        const char* text;
    } cases[] = {
        {"mode", true, "client"},
        {"empty", true, ""},
        {"options", true, ""},
        {"options.MTU", true, "1300"},
        {"options.mtu", false, ""},  // keys are case-sensitive
        {"Options.MTU", false, ""},
        {"options.blank", true, ""},
        {"options.nested.deep.x", true, "1"},
        {"options.nested.deep.y", false, ""},
        {"mode.x", false, ""},
        {"options.MTU.x", false, ""},
        {"a.b", false, ""},
        {"missing", false, ""},
        {"", false, ""},
        {"options.", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.exists(c.path), c.exists) << c.path;
        EXPECT_EQ(store.getText(c.path), c.text) << c.path;
    }
}

TEST(ConfigStoreLoading, EmptyAndCommentOnlyTextsAreEmptyTrees) {
    // These texts parse to nothing or to null, which counts as an empty mapping; other top-level
    // scalars are refused, as the next test shows.
    for (const char* text : {"", "\n", "# just a comment\n", "~\n", "---\n"}) {
        ConfigStore store = mustLoad(text);
        EXPECT_FALSE(store.exists("mode")) << text;
    }
}

TEST(ConfigStoreLoading, BadInputFailsAndLeavesTheStoreAsItWas) {
    // Nesting this deep must end in an error, while the 200 levels of ModeratelyNestedValuesLoad
    // must load, so the limit has to lie between the two.
    std::string deep = "v: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    // Nine values each standing for nine of the one before: a few hundred bytes
    // that stand for 9^9 leaves.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
        laughs += std::string(1, c) + ": &" + c + " [" + prev;
        for (int i = 1; i < 9; ++i) laughs += ", " + prev;
        laughs += "]\n";
    }
    struct Case {
        std::string yaml;
        // Left empty where the wording is not pinned; then only the "yaml: " prefix is compared.
        std::string error;  // expected error text
    } cases[] = {
        {"- a\n- b\n", "yaml: the top level is a sequence, not a mapping"},
        {"just text\n", "yaml: the top level is text, not a mapping"},
        {"tKey: !!binary not*base64\n", "yaml: line 1, column 7: !!binary value is not valid base64"},
        {"a: 1\nb:\n  c: !!binary QUJ\n", "yaml: line 3, column 6: !!binary value is not valid base64"},
        {"tKey: !!binary [QUJD]\n", "yaml: line 1, column 7: !!binary value is not a scalar"},
        {"mode: client\nmode: server\n", "yaml: line 2, column 1: mapping key \"mode\" already defined"},
        {"? [a]\n: b\n", "yaml: line 1, column 3: mapping key is not a scalar"},
        {"mode: cli\xFF\xFEnt\n", "yaml: invalid UTF-8 at byte offset 9"},
        {"a: \xC0\xAF\n", "yaml: invalid UTF-8 at byte offset 3"},          // overlong
        {"a: \xED\xA0\x80\n", "yaml: invalid UTF-8 at byte offset 3"},      // surrogate
        {"a: \xE2\x82\n", "yaml: invalid UTF-8 at byte offset 3"},          // truncated
        {"a: [1, 2\n", ""},                                                  // parser's own text
        {"a: b: c\n", ""},
        {deep, ""},
        {"x: &x [*x]\n", "yaml: line 1, column 8: aliases are not allowed"},  // refers to itself
        {"ignored: &v client\nmode: *v\n", "yaml: line 2, column 7: aliases are not allowed"},
        {"k: &k mode\n? *k\n: client\n", "yaml: line 2, column 3: aliases are not allowed"},
        {laughs, "yaml: line 2, column 8: aliases are not allowed"},
    };
    for (const auto& c : cases) {
        // Every row gets a fresh store with a known value, so the last check in the loop can tell
        // whether the failed load touched the tree.
        ConfigStore store = mustLoad("mode: kept\n");
        auto err = store.loadText(c.yaml);
        ASSERT_TRUE(err) << c.yaml.substr(0, 40);
        if (!c.error.empty())
            EXPECT_EQ(*err, c.error);
        else
            EXPECT_TRUE(err->starts_with("yaml: ")) << *err;
        EXPECT_EQ(store.getText("mode"), "kept") << c.yaml.substr(0, 40);
    }
}

TEST(ConfigStoreLoading, AnchorsWithoutAliasesAreIgnored) {
    ConfigStore store = mustLoad("mode: &m client\noptions: &o {MTU: &n 1300}\nlist: &l [a, &b b]\n");
    EXPECT_EQ(store.getText("mode"), "client");
    EXPECT_EQ(store.getInteger("options.MTU"), 1300);
    EXPECT_EQ(store.getTextList("list"), (std::vector<std::string>{"a", "b"}));
}

TEST(ConfigStoreLoading, ModeratelyNestedValuesLoad) {
    std::string yaml = "v: " + std::string(200, '[') + "x" + std::string(200, ']') + "\nw: 1\n";
    ConfigStore store = mustLoad(yaml);
    EXPECT_EQ(store.getInteger("w"), 1);
    EXPECT_TRUE(store.getTextList("v").size() == 1);
}

TEST(ConfigStoreLoading, FilesAndTheirErrors) {
    std::string dir = testing::TempDir() + "qel_config_store_test";
    ::mkdir(dir.c_str(), 0700);
    std::string file = dir + "/c.yaml";
    {
        // The inner block closes the stream, which flushes it, before the file is loaded.
        std::ofstream out(file, std::ios::trunc);
        out << "mode: server\n";
    }
    ConfigStore store;
    EXPECT_FALSE(store.loadFile(file));
    EXPECT_EQ(store.getText("mode"), "server");

    auto missing = store.loadFile(dir + "/missing.yaml");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "open " + dir + "/missing.yaml: no such file or directory");
    // On Linux a directory can be opened for reading and the failure comes with the first read,
    // hence "read" and not "open" in the message.
    auto directory = store.loadFile(dir);
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, "read " + dir + ": is a directory");
    EXPECT_EQ(store.getText("mode"), "server");

    // The largest file that loads, then one byte more (a longer comment).
    std::string largest = "mode: large\n#";
    // 13 bytes are already there; the filler takes the limit less 14 and the final newline takes
    // the last byte. With a limit of 1048576 that is 1048562 times 'x'.
    largest += std::string(kMaxConfigFileSize - largest.size() - 1, 'x') + "\n";
    ASSERT_EQ(largest.size(), kMaxConfigFileSize);
    std::ofstream(file, std::ios::trunc) << largest;
    EXPECT_FALSE(store.loadFile(file));
    EXPECT_EQ(store.getText("mode"), "large");
    std::ofstream(file, std::ios::trunc) << largest << 'x';
    const std::string tooLarge = ": file is larger than 1048576 bytes";
    auto large = store.loadFile(file);
    ASSERT_TRUE(large);
    EXPECT_EQ(*large, "read " + file + tooLarge);
    EXPECT_EQ(store.getText("mode"), "large");
    // A file without end is read only up to the limit.
    auto endless = store.loadFile("/dev/zero");
    ASSERT_TRUE(endless);
    EXPECT_EQ(*endless, "read /dev/zero" + tooLarge);
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

// The decoders return an error that starts with the name passed in, extended by ".key" or
// "[index]" down to the offending value, so callers should pass the path as it stands in the file.
TEST(ConfigStoreDecoding, TablesListsAndRecordFields) {
    ConfigStore store = mustLoad(
        "dsts: {web: 127.0.0.1:80, port: 9000, none: ~}\n"
        "badTable: {web: [a]}\n"
        "list: [!!binary QUJD, plain]\n"
        "one: !!binary QUJD\n"
        "nested: [[a]]\n"
        "rec: {PUBLICKEY: a, publickey: b, publicKey: c, DSTS: x, other: 1}\n"
        "rec2: {PublicKey: a, publicKEY: b}\n");
    auto table = decodeTextTable(*store.find("dsts"), "dsts");
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (std::map<std::string, std::string>{{"web", "127.0.0.1:80"}, {"port", "9000"}, {"none", ""}}));
    auto bad = decodeTextTable(*store.find("badTable"), "badTable");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "badTable.web: expected text, got a sequence");
    auto notTable = decodeTextTable(*store.find("list"), "list");
    ASSERT_FALSE(notTable);
    EXPECT_EQ(notTable.error(), "list: expected a mapping, got a sequence");

    auto list = decodeBytesList(*store.find("list"), "list");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<Bytes>{{'A', 'B', 'C'}, {'p', 'l', 'a', 'i', 'n'}}));
    // A scalar in place of a list counts as a list of one.
    auto one = decodeBytesList(*store.find("one"), "one");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<Bytes>{{'A', 'B', 'C'}}));
    auto nested = decodeTextList(*store.find("nested"), "nested");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "nested[0]: expected text, got a sequence");
    auto single = decodeTextList(*store.find("rec"), "rec");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), "rec: expected text, got a mapping");

    // `rec` holds three spellings of one name, and the exact one is chosen although it comes last
    // of the three. Without an exact match the comparison ignores case, as for DSTS.
    const ConfigValue& rec = *store.find("rec");
    EXPECT_EQ(readText(findRecordField(rec, "publicKey")), "c");  // exact match wins
    EXPECT_EQ(readText(findRecordField(rec, "dsts")), "x");
    EXPECT_EQ(findRecordField(rec, "missing"), nullptr);
    EXPECT_EQ(readText(findRecordField(*store.find("rec2"), "publicKey")), "a");  // first in file order
}

TEST(ConfigStoreProcess, PublishedStoreIsWhatReadersSee) {
    // Holding this pointer keeps the older store readable after the publication below has replaced
    // the shared one.
    auto before = configStore();
    ASSERT_NE(before, nullptr);
    auto next = std::make_shared<ConfigStore>();
    ASSERT_FALSE(next->loadText("mode: client\n"));
    publishConfigStore(next);
    EXPECT_EQ(configStore()->getText("mode"), "client");
    EXPECT_EQ(before->getText("mode"), "");  // an old snapshot never changes
    publishConfigStore(std::make_shared<ConfigStore>());
}

}  // namespace
}  // namespace qel
