/*
 * Pins the byte layout of multiplexer headers and window updates, and the limits that header and
 * configuration checks enforce. Encoded values are compared with literal hex and then decoded
 * again, so an encoder and decoder that agreed on a wrong layout would still fail. The two rule
 * checks run over tables of cases that sit on both sides of a limit, and an empty error code
 * counts as acceptance.
 */
#include <gtest/gtest.h>

#include "mux/mux_config.h"
#include "mux/mux_frame.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(MuxFrame, EncodesAndDecodesTheHeaderAndWindowUpdateLittleEndian) {
    const MuxHeader h{2, 4, 8, 3};
    const auto bytes = encodeMuxHeader(h);
    // One byte each for version and command, then the length 8 as 0800 and the stream id 3 as
    // 03000000.
    EXPECT_EQ(toHex(bytes), "0204080003000000");
    const MuxHeader back = decodeMuxHeader(bytes);
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.command, 4);
    EXPECT_EQ(back.length, 8);
    EXPECT_EQ(back.streamId, 3u);

    // Every byte of the length and id differs here, so a swapped or dropped byte shows up: 0xfedc
    // becomes dcfe. The id also has its top bit set, which a signed conversion would spoil.
    const auto wide = encodeMuxHeader({2, 2, 0xfedc, 0x89abcdef});
    EXPECT_EQ(toHex(wide), "0202dcfeefcdab89");
    EXPECT_EQ(decodeMuxHeader(wide).length, 0xfedc);
    EXPECT_EQ(decodeMuxHeader(wide).streamId, 0x89abcdefu);

    const auto update = encodeWindowUpdate({40000, 65536});
    // 40000 is 0x9c40 and 65536 is 0x10000, each written as four bytes with the low byte first.
    EXPECT_EQ(toHex(update), "409c000000000100");
    const auto decoded = decodeWindowUpdate(update);
    EXPECT_EQ(decoded.consumed, 40000u);
    EXPECT_EQ(decoded.window, 65536u);
}

TEST(MuxFrame, ReceiverRulesForHeaders) {
    // The rows accept an empty StreamData and one of 65535 bytes, but refuse a payload on commands
    // 0, 1 and 3, and a WindowUpdate of 7 or 9 bytes around the required 8.
    struct Case {
        MuxHeader header;
        bool ok;
    } cases[] = {
        {{2, 0, 0, 3}, true},        {{2, 1, 0, 3}, true},         {{2, 2, 0, 3}, true},
        {{2, 2, 65535, 3}, true},    {{2, 3, 0, 0}, true},         {{2, 4, 8, 3}, true},
        {{1, 0, 0, 3}, false},       {{3, 0, 0, 3}, false},        {{2, 5, 0, 3}, false},
        {{2, 255, 0, 3}, false},     {{2, 0, 1, 3}, false},        {{2, 1, 1, 3}, false},
        {{2, 3, 1, 0}, false},       {{2, 4, 7, 3}, false},        {{2, 4, 9, 3}, false},
    };
    for (const auto& c : cases) {
        const auto ec = checkMuxHeader(c.header, 2);
        EXPECT_EQ(!ec, c.ok) << "version " << int(c.header.version) << " command " << int(c.header.command)
                             << " length " << c.header.length;
        // The code is compared only for refused headers, since accepted ones return an empty one.
        if (!c.ok) {
            EXPECT_EQ(ec, Errc::protocol);
        }
    }
    // Version 1 knows no WindowUpdate.
    EXPECT_EQ(checkMuxHeader({1, 4, 8, 3}, 1), Errc::protocol);
    EXPECT_FALSE(checkMuxHeader({1, 2, 5, 3}, 1));
}

TEST(MuxConfig, TheFixedRecordPassesAndEachRuleRefuses) {
    // The defaults are the record under test, and the cases below rely on them: an idle timeout of
    // 4s fails only because the ping interval is 5s.
    const MuxConfig fixed;
    EXPECT_EQ(fixed.protocolVersion, 2);
    EXPECT_TRUE(fixed.keepAlive);
    EXPECT_EQ(fixed.pingInterval, 5s);
    EXPECT_EQ(fixed.idleTimeout, 20s);
    EXPECT_EQ(fixed.frameLimit, 65500);
    EXPECT_EQ(fixed.sessionBudget, 4194304);
    EXPECT_EQ(fixed.streamWindow, 65536);
    EXPECT_FALSE(validateMuxConfig(fixed));

    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(MuxConfig&);
        bool ok;
    } cases[] = {
        {"version 1", [](MuxConfig& c) { c.protocolVersion = 1; }, true},
        {"version 0", [](MuxConfig& c) { c.protocolVersion = 0; }, false},
        {"version 3", [](MuxConfig& c) { c.protocolVersion = 3; }, false},
        {"ping 0", [](MuxConfig& c) { c.pingInterval = 0s; }, false},
        {"ping 0 without keep-alive", [](MuxConfig& c) { c.pingInterval = 0s; c.keepAlive = false; }, true},
        {"idle below ping", [](MuxConfig& c) { c.idleTimeout = 4s; }, false},
        {"idle equal to ping", [](MuxConfig& c) { c.idleTimeout = 5s; }, true},
        {"frame limit 0", [](MuxConfig& c) { c.frameLimit = 0; }, false},
        {"frame limit 1", [](MuxConfig& c) { c.frameLimit = 1; }, true},
        {"frame limit 65535", [](MuxConfig& c) { c.frameLimit = 65535; }, true},
        {"frame limit 65536", [](MuxConfig& c) { c.frameLimit = 65536; }, false},
        {"budget 0", [](MuxConfig& c) { c.sessionBudget = 0; }, false},
        {"budget 2^31-1", [](MuxConfig& c) { c.sessionBudget = 2147483647; }, true},
        {"budget 2^31", [](MuxConfig& c) { c.sessionBudget = 2147483648; }, false},
        {"window 0", [](MuxConfig& c) { c.streamWindow = 0; }, false},
        {"window equal to budget", [](MuxConfig& c) { c.streamWindow = c.sessionBudget; }, true},
        {"window above budget", [](MuxConfig& c) { c.streamWindow = c.sessionBudget + 1; }, false},
    };
    for (const auto& c : cases) {
        // A fresh record per case keeps changes from adding up, so a refusal comes from the fields
        // that case touched.
        MuxConfig config;
        c.change(config);
        const auto ec = validateMuxConfig(config);
        EXPECT_EQ(!ec, c.ok) << c.name;
    }
}

}  // namespace
}  // namespace qel
