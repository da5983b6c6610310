/*
 * Checks the shape of a finished log line through a captured sink, also with four threads writing
 * at once, and the escaping of outside text.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(Log, LinesHaveTheFixedFormatAndNeverInterleave) {
    std::vector<std::string> lines;
    // The vector has no lock of its own, so this relies on the logger calling the sink for one
    // line at a time.
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    logLine("connected remote 127.0.0.1:4000");
    logLine("already ends\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logLine(std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    setLogSink({});

    // Two single lines plus 4 threads of 200 each.
    ASSERT_EQ(lines.size(), 802u);
    std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp));
    // The stamp takes 20 characters: 10 for the date, 8 for the time and two spaces.
    EXPECT_EQ(lines[0].substr(20), "connected remote 127.0.0.1:4000\n");
    EXPECT_EQ(lines[1].substr(20), "already ends\n");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::string body = lines[i].substr(20);
        // 100 letters and the newline the logger adds.
        ASSERT_EQ(body.size(), 101u);
        EXPECT_EQ(body, std::string(100, body[0]) + "\n");
    }
}

// Outside text in a log line stays on its line and shows every byte.
TEST(Log, SafeTextEscapesAllButPrintableAscii) {
    // The backslash is escaped too, so an escape in the output can't be confused with the same
    // characters in the input.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ssh", "ssh"},
        {"a b-c_d.e", "a b-c_d.e"},
        {"", ""},
        {"x\nfake line", "x\\x0afake line"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"back\\slash", "back\\x5cslash"},
        {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(logSafe(text), shown) << text;
}

}  // namespace
}  // namespace qel
