// Cutting a stream into length-prefixed messages without I/O: every way of
// cutting the input gives back the same messages, whole ones in place and cut
// ones gathered once, and the length limits refuse before any byte of a body.
#include "message/frame_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel {
namespace {

using Kind = MessageCut::Kind;

Bytes framed(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const Bytes& m : messages) {
        std::uint8_t prefix[2];
        storeBe16(prefix, static_cast<std::uint16_t>(m.size()));
        out.insert(out.end(), prefix, prefix + 2);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

Bytes filledWith(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

const std::vector<Bytes>& sample() {
    static const std::vector<Bytes> messages{filledWith(2, 1), filledWith(300, 2), filledWith(kMaxMessageSize, 3),
                                             filledWith(12, 4), filledWith(4000, 5)};
    return messages;
}

// Fed in pieces of every size from one byte to the whole stream, or read into
// its space a few bytes at a time: the same messages each time; a message
// lying whole in a piece is handed out there, one cut across pieces in a
// buffer of the splitter's that the caller takes.
TEST(MessageFrameSplitter, EverySplitGivesBackTheSameMessages) {
    Bytes stream = framed(sample());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{301},
                                    std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        MessageFrameSplitter splitter(false);
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::span<std::uint8_t> input =
                std::span<std::uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at));
            splitter.feed(input);
            for (;;) {
                MessageCut cut = splitter.next();
                if (cut.kind == Kind::needMore) break;
                ASSERT_EQ(cut.kind, Kind::message);
                if (cut.inInput) {
                    EXPECT_GE(cut.message.data(), input.data());
                    EXPECT_LE(cut.message.data() + cut.message.size(), input.data() + input.size());
                    EXPECT_TRUE(cut.gathered.empty());
                } else {
                    EXPECT_EQ(cut.message.data(), cut.gathered.data()) << "gathered once, for the caller to keep";
                }
                got.emplace_back(cut.message.begin(), cut.message.end());
            }
            EXPECT_FALSE(splitter.inputLeft());
        }
        EXPECT_EQ(got, sample());
        EXPECT_TRUE(splitter.betweenMessages());
    }

    // Read into its own space, and into a buffer given to it.
    Bytes buffer(kMaxMessageSize);
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "into a given buffer" : "into its own");
        MessageFrameSplitter splitter = given ? MessageFrameSplitter(false, buffer) : MessageFrameSplitter(false);
        std::vector<Bytes> got;
        std::size_t at = 0;
        for (;;) {
            MessageCut cut = splitter.next();
            if (cut.kind == Kind::message) {
                if (given) {
                    EXPECT_EQ(cut.message.data(), buffer.data());
                }
                got.emplace_back(cut.message.begin(), cut.message.end());
                continue;
            }
            ASSERT_EQ(cut.kind, Kind::needMore);
            if (at == stream.size()) break;
            const std::span<std::uint8_t> space = splitter.space();
            ASSERT_FALSE(space.empty());
            const std::size_t n = std::min<std::size_t>({space.size(), 777, stream.size() - at});
            std::memcpy(space.data(), stream.data() + at, n);
            at += n;
            splitter.filled(n);
        }
        EXPECT_EQ(got, sample());
    }
}

// A length outside the limits (below the plain or sealed minimum, above the
// largest message, or beyond a given buffer) is refused as soon as it is
// whole: the messages before it are handed out, nothing after it is taken,
// and every later call refuses again.
TEST(MessageFrameSplitter, LengthsOutsideTheLimitsAreRefusedBeforeTheBody) {
    struct Case {
        const char* name;
        bool sealed;
        std::size_t given;  // a buffer of this size; 0: none
        std::uint16_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"plain: empty", false, 0, 0, false},
        {"plain: one byte", false, 0, 1, false},
        {"plain: two bytes", false, 0, 2, true},
        {"sealed: below the nonce", true, 0, kMinMessageSizeSealed - 1, false},
        {"sealed: the nonce alone", true, 0, kMinMessageSizeSealed, true},
        {"the largest", true, 0, kMaxMessageSize, true},
        {"above the largest", true, 0, kMaxMessageSize + 1, false},
        {"the most", false, 0, 65535, false},
        {"beyond the given buffer", false, 100, 101, false},
        {"within the given buffer", false, 100, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = framed({filledWith(20, 9)});
        std::uint8_t prefix[2];
        storeBe16(prefix, c.length);
        stream.insert(stream.end(), prefix, prefix + 2);
        const std::size_t bodyAt = stream.size();
        stream.resize(stream.size() + c.length + 10, 0x77);
        Bytes buffer(c.given);
        MessageFrameSplitter splitter = c.given ? MessageFrameSplitter(c.sealed, buffer) : MessageFrameSplitter(c.sealed);
        // Up to the end of the length only: the body is not looked at before it is judged.
        splitter.feed(std::span<std::uint8_t>(stream).first(bodyAt));
        MessageCut cut = splitter.next();
        ASSERT_EQ(cut.kind, Kind::message);
        EXPECT_EQ(cut.message.size(), 20u);
        cut = splitter.next();
        if (c.accepted) {
            EXPECT_EQ(cut.kind, Kind::needMore);
            EXPECT_FALSE(splitter.betweenMessages());
            EXPECT_EQ(splitter.space().size(), c.length);
            continue;
        }
        EXPECT_EQ(cut.kind, Kind::refused);
        EXPECT_EQ(cut.length, c.length);
        EXPECT_TRUE(splitter.space().empty()) << "nothing more is read";
        splitter.feed(std::span<std::uint8_t>(stream).subspan(bodyAt));
        EXPECT_EQ(splitter.next().kind, Kind::refused);
        EXPECT_TRUE(splitter.inputLeft()) << "nothing after it is taken";
    }
}

// Only between messages does an end of the stream end it cleanly: not within
// a length, nor within a message.
TEST(MessageFrameSplitter, TellsWhetherItStandsBetweenMessages) {
    Bytes stream = framed({filledWith(50, 1)});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        MessageFrameSplitter splitter(false);
        splitter.feed(std::span<std::uint8_t>(stream).first(cut));
        while (splitter.next().kind == Kind::message) {
        }
        EXPECT_EQ(splitter.betweenMessages(), cut == 0 || cut == stream.size()) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace qel
