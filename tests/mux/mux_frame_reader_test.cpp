// The frame reader on its own: encoded frames fed in every way they can be cut
// must come back as the same frames, and a header that breaks the rules stops it.
#include "mux/mux_frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/errors.h"

namespace qel {
namespace {

// Owns its payload, unlike the reader's view, so it can still be compared after the input has been
// overwritten. The version comes last so that the helpers below can leave it at 2.
struct Frame {
    std::uint8_t command = 0;
    std::uint32_t streamId = 0;
    Bytes payload;
    std::uint8_t version = 2;
};

// Lets whole vectors of frames be compared in one expectation, version included.
bool operator==(const Frame& a, const Frame& b) {
    return a.command == b.command && a.streamId == b.streamId && a.payload == b.payload && a.version == b.version;
}

// Used by gtest when a comparison fails. It prints the payload's size instead of its bytes, and
// leaves out the version, so frames that differ only in content or version look alike in the
// message.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{command " << int(f.command) << ", id " << f.streamId << ", " << f.payload.size() << " bytes}";
}

// The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 1, index 0 holds 1
// but index 256 holds 2. Bytes gathered at a wrong offset therefore do not match by accident.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return b;
}

Frame open(std::uint32_t id) { return {static_cast<std::uint8_t>(MuxCommand::StreamOpen), id, {}}; }
Frame close(std::uint32_t id) { return {static_cast<std::uint8_t>(MuxCommand::StreamClose), id, {}}; }
Frame noOp() { return {static_cast<std::uint8_t>(MuxCommand::NoOp), 0, {}}; }
Frame data(std::uint32_t id, Bytes payload) {
    return {static_cast<std::uint8_t>(MuxCommand::StreamData), id, std::move(payload)};
}
Frame update(std::uint32_t id, std::uint32_t consumed, std::uint32_t window) {
    const auto bytes = encodeWindowUpdate({consumed, window});
    return {static_cast<std::uint8_t>(MuxCommand::WindowUpdate), id, Bytes(bytes.begin(), bytes.end())};
}

// Where each frame starts and where its payload starts, in the encoded bytes.
struct Layout {
    // Offsets are half open: the payload covers payloadStart up to but not including frameEnd, and
    // the two are equal when it is empty.
    std::size_t frameStart, payloadStart, frameEnd;
};

// Does not check the frames against the protocol rules. The length field has 16 bits, so a payload
// must not exceed 65535 bytes or the header would no longer match it. Entries are appended to the
// layout, which is not cleared first.
Bytes encode(const std::vector<Frame>& frames, std::vector<Layout>* layout = nullptr) {
    Bytes out;
    for (const Frame& f : frames) {
        const std::size_t start = out.size();
        const auto header =
            encodeMuxHeader({f.version, f.command, static_cast<std::uint16_t>(f.payload.size()), f.streamId});
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), f.payload.begin(), f.payload.end());
        if (layout) layout->push_back({start, start + kMuxHeaderSize, out.size()});
    }
    return out;
}

struct Outcome {
    std::vector<Frame> frames;
    std::error_code error;
    // Empty while no promise was broken; a later fault replaces an earlier one.
    std::string fault;  // a broken promise about where a payload lies
};

// Takes every frame the reader has for the current input, checking that a
// payload lies in the input when it came whole in it, and in the handed-out
// buffer when a large one was gathered.
bool drain(MuxFrameReader& reader, ByteSpan piece, Outcome& out) {
    // A call to next() ends in one of three ways: an error, an empty optional when the input holds
    // no further complete frame, or a frame. The function returns true for the second, meaning
    // more input may be fed, and false for the first.
    for (;;) {
        auto next = reader.next();
        if (!next) {
            out.error = next.error();
            return false;
        }
        if (!*next) return true;
        const MuxFrame& f = **next;
        if (f.payload.size() != f.header.length) out.fault = "payload length differs from the header";
        // An empty payload has no bytes to locate, so its pointer is not examined.
        const bool inPiece = !f.payload.empty() && f.payload.data() >= piece.data() &&
                             f.payload.data() + f.payload.size() <= piece.data() + piece.size();
        if (f.gathered && f.payload.data() != f.gathered.get()) out.fault = "gathered payload not in its buffer";
        // Payloads up to kMuxSmallPayload may be gathered too, but the reader must keep that
        // buffer to itself.
        if (f.gathered && f.header.length <= kMuxSmallPayload) out.fault = "small payload handed out as a buffer";
        if (!f.gathered && f.header.length > kMuxSmallPayload && !inPiece)
            out.fault = "large payload neither in the input nor handed out";
        // The payload is copied now because the view may point into the piece, which the caller
        // overwrites next.
        out.frames.push_back({f.header.command, f.header.streamId, Bytes(f.payload.begin(), f.payload.end()),
                              f.header.version});
    }
}

// Feeds `bytes` cut at `cuts` (ascending offsets), each piece from a buffer of
// its own that is overwritten once the reader has used it up.
Outcome feedCut(const Bytes& bytes, const std::vector<std::size_t>& cuts, int version = 2) {
    MuxFrameReader reader(version);
    Outcome out;
    std::size_t from = 0;
    // There is one more piece than there are cuts: 10 bytes cut at {3} give 0 to 3 and 3 to 10,
    // and no cuts give everything at once.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
        reader.feed(piece);
        const bool ok = drain(reader, piece, out);
        // A reader that kept a pointer into the used-up piece instead of copying the partial frame
        // would now deliver 0xee bytes.
        std::fill(piece.begin(), piece.end(), 0xee);
        // After an error the remaining pieces are not fed.
        if (!ok) break;
        from = to;
    }
    return out;
}

// Reads `bytes` the receive loop's way: straight into the reader's space(), at
// most `maxRead` bytes per read (a transport may give fewer than asked). Stops
// at the error; `consumed` is how far into `bytes` the reader asked to read.
Outcome readThroughSpace(const Bytes& bytes, std::size_t maxRead, std::size_t& consumed, int version = 2) {
    MuxFrameReader reader(version);
    Outcome out;
    consumed = 0;
    while (consumed < bytes.size()) {
        const auto into = reader.space();
        // The two must agree on each pass, as the receive loop may size its read by either.
        if (into.size() != reader.wanted()) out.fault = "space() differs from wanted()";
        // Takes the least of what the reader offers, what one read may give and what is left,
        // which imitates short reads.
        const std::size_t n = std::min({into.size(), maxRead, bytes.size() - consumed});
        std::memcpy(into.data(), bytes.data() + consumed, n);
        consumed += n;
        reader.filled(n);
        // All complete frames are taken before space() is asked for again. An error returns at
        // once, since the reader then wants 0 bytes and the outer loop could not advance.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                out.error = next.error();
                return out;
            }
            if (!*next) break;
            const MuxFrame& f = **next;
            // Stricter than the check in drain(): there is no outside input the payload could lie
            // in, so a large one must come with its buffer.
            if (f.header.length > kMuxSmallPayload && (!f.gathered || f.payload.data() != f.gathered.get()))
                out.fault = "a large payload read into space() is not handed out in that buffer";
            out.frames.push_back({f.header.command, f.header.streamId, Bytes(f.payload.begin(), f.payload.end()),
                                  f.header.version});
        }
    }
    return out;
}

// Gives the offsets 1 to size - 1, which cut the input into single bytes; a size of 0 or 1 gives
// no cuts.
std::vector<std::size_t> everyByte(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

struct Sequence {
    const char* name;
    std::vector<Frame> frames;
    std::size_t cutStep;  // one-cut splits at every cutStep-th offset (and around every frame boundary)
};

// Payloads of exactly kMuxSmallPayload and one byte more take the two sides of the gathering
// threshold, and 65535 is the most the length field can hold. That last sequence is 65562 bytes
// long, so its step of 997 tests 66 evenly spaced cuts instead of one per byte.
std::vector<Sequence> sequences() {
    return {
        {"mixed frames",
         {open(3), data(3, pattern(5, 1)), data(3, {}), update(3, 40000, 65536), noOp(), data(5, pattern(300, 2)),
          close(3), data(5, pattern(kMuxSmallPayload, 3)), data(5, pattern(kMuxSmallPayload + 1, 4)), open(7)},
         1},
        {"zero-length data only", {data(3, {}), data(5, {}), data(3, {})}, 1},
        {"window updates", {update(1, 0, 0), update(0xffffffff, 0xfedcba98, 0x01234567)}, 1},
        {"largest payload between small frames",
         {data(1, pattern(1, 9)), data(1, pattern(65535, 5)), data(1, pattern(2, 8))},
         997},
    };
}

TEST(MuxFrameReader, EverySplitGivesBackTheSameFrames) {
    for (const Sequence& seq : sequences()) {
        std::vector<Layout> layout;
        const Bytes bytes = encode(seq.frames, &layout);
        std::vector<std::size_t> offsets;
        for (std::size_t c = 1; c < bytes.size(); c += seq.cutStep) offsets.push_back(c);
        // Adds the cuts next to the boundaries, which a coarse step would miss. Offsets at or
        // beyond either end are dropped because they would not split anything, and duplicates only
        // repeat a run.
        for (const Layout& l : layout)
            for (std::size_t c : {l.frameStart, l.frameStart + 1, l.payloadStart - 1, l.payloadStart,
                                  l.payloadStart + 1, l.frameEnd - 1, l.frameEnd + 1})
                if (c > 0 && c < bytes.size()) offsets.push_back(c);

        // All in one input, and byte by byte.
        for (const auto& cuts : {std::vector<std::size_t>{}, everyByte(bytes.size())}) {
            const Outcome out = feedCut(bytes, cuts);
            EXPECT_FALSE(out.error) << seq.name;
            EXPECT_EQ(out.fault, "") << seq.name;
            EXPECT_EQ(out.frames, seq.frames) << seq.name << ", " << cuts.size() << " cuts";
        }
        for (std::size_t cut : offsets) {
            const Outcome out = feedCut(bytes, {cut});
            EXPECT_FALSE(out.error) << seq.name << ", cut at " << cut;
            EXPECT_EQ(out.fault, "") << seq.name << ", cut at " << cut;
            EXPECT_EQ(out.frames, seq.frames) << seq.name << ", cut at " << cut;

            // What the reader says about the first input alone: inside a
            // payload exactly when the cut lies after a header and before
            // the end of its frame.
            MuxFrameReader reader(2);
            reader.feed(ByteSpan(bytes).first(cut));
            Outcome first;
            // A valid prefix must not be reported as an error, however short it is.
            ASSERT_TRUE(drain(reader, ByteSpan(bytes).first(cut), first));
            bool inPayload = false;
            // Worked out from the layout, independently of the reader. In the mixed sequence the
            // second frame starts at 8, its payload at 16, and it ends at 21: a cut at 10 wants
            // the 6 missing header bytes, and a cut at 18 wants 3 payload bytes.
            std::size_t wanted = kMuxHeaderSize;  // at a frame's start
            for (const Layout& l : layout) {
                if (l.frameStart <= cut && cut < l.payloadStart) wanted = l.payloadStart - cut;
                // Cannot hold for an empty payload, so a cut after such a frame counts as the
                // start of the next one.
                if (l.payloadStart <= cut && cut < l.frameEnd) {
                    inPayload = true;
                    wanted = l.frameEnd - cut;
                }
            }
            EXPECT_EQ(reader.inPayload(), inPayload) << seq.name << ", cut at " << cut;
            EXPECT_EQ(reader.wanted(), wanted) << seq.name << ", cut at " << cut;
        }
    }
}

TEST(MuxFrameReader, ReadsIntoItsOwnSpaceGiveBackTheSameFrames) {
    for (const Sequence& seq : sequences()) {
        const Bytes bytes = encode(seq.frames);
        // Reads of 1 and 3 bytes split headers, 1000 splits only the larger payloads, and the full
        // size leaves the reader's own request as the limit.
        for (std::size_t maxRead : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, bytes.size()}) {
            std::size_t consumed = 0;
            const Outcome out = readThroughSpace(bytes, maxRead, consumed);
            EXPECT_FALSE(out.error) << seq.name << ", reads of " << maxRead;
            EXPECT_EQ(out.fault, "") << seq.name << ", reads of " << maxRead;
            EXPECT_EQ(out.frames, seq.frames) << seq.name << ", reads of " << maxRead;
        }
    }
    // A bad header: nothing past it is asked for.
    const Bytes good = encode({open(3), data(3, pattern(300, 1))});
    Bytes bytes = good;
    // Command 9 is unknown, while the version and length are acceptable.
    const auto bad = encodeMuxHeader({2, 9, 0, 3});
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    const Bytes tail = encode({data(3, pattern(8, 2))});
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    for (std::size_t maxRead : {std::size_t{1}, std::size_t{5}, bytes.size()}) {
        std::size_t consumed = 0;
        const Outcome out = readThroughSpace(bytes, maxRead, consumed);
        EXPECT_EQ(out.error, Errc::protocol) << "reads of " << maxRead;
        // The good frames take 8 + 308 = 316 bytes, so reading must stop at 324 whatever the read
        // size. A reader that asked for more than the current header or payload would run into the
        // tail.
        EXPECT_EQ(consumed, good.size() + kMuxHeaderSize) << "reads of " << maxRead;
        EXPECT_EQ(out.frames.size(), 2u) << "reads of " << maxRead;
    }
}

TEST(MuxFrameReader, PayloadsWholeInTheInputAreNotCopiedAndCutOnesAreGatheredOnce) {
    const Bytes large = pattern(4000, 6);
    const Bytes bytes = encode({data(3, large), data(3, pattern(100, 7))});
    MuxFrameReader reader(2);
    reader.feed(bytes);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    // The view points straight into the input, just after the first header, which proves that
    // nothing was copied.
    EXPECT_EQ((*first)->payload.data(), bytes.data() + kMuxHeaderSize);
    EXPECT_FALSE((*first)->gathered);
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->payload.data(), bytes.data() + 2 * kMuxHeaderSize + large.size());

    // The large payload in three inputs comes back as one buffer, handed out.
    MuxFrameReader cut(2);
    const ByteSpan all(bytes);
    // The first input ends inside the 8-byte header and the second inside the payload, so
    // inPayload() must change from false to true between them.
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 1500}}) {
        cut.feed(all.subspan(from, to - from));
        auto none = cut.next();
        // The outer check means no error and the inner one means no complete frame yet.
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_EQ(cut.inPayload(), to > kMuxHeaderSize);
    }
    // This input finishes the large payload and also carries the whole second frame, which the
    // reader must keep for the following call.
    cut.feed(all.subspan(1500));
    auto whole = cut.next();
    ASSERT_TRUE(whole && *whole);
    ASSERT_TRUE((*whole)->gathered);
    EXPECT_EQ((*whole)->payload.data(), (*whole)->gathered.get());
    EXPECT_EQ(Bytes((*whole)->payload.begin(), (*whole)->payload.end()), large);
    // Taking ownership before the next call lets the last check show that the reader neither
    // reuses nor frees a buffer it has handed out.
    std::unique_ptr<std::uint8_t[]> kept = std::move((*whole)->gathered);
    auto after = cut.next();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(Bytes((*after)->payload.begin(), (*after)->payload.end()), pattern(100, 7));
    EXPECT_EQ(Bytes(kept.get(), kept.get() + large.size()), large);
}

TEST(MuxFrameReader, ABadHeaderGivesTheProtocolErrorAndNothingAfterIt) {
    struct Case {
        const char* name;
        MuxHeader header;
        int readerVersion;
    } cases[] = {
        {"version 1 to a version 2 reader", {1, 0, 0, 3}, 2},
        {"version 3", {3, 2, 4, 3}, 2},
        {"unknown command 5", {2, 5, 0, 3}, 2},
        {"unknown command 255", {2, 255, 8, 3}, 2},
        {"StreamOpen with a payload", {2, 0, 1, 3}, 2},
        {"NoOp with a payload", {2, 3, 4, 0}, 2},
        {"WindowUpdate of 7 bytes", {2, 4, 7, 3}, 2},
        {"WindowUpdate to a version 1 reader", {1, 4, 8, 3}, 1},
    };
    for (const Case& c : cases) {
        const std::uint8_t v = static_cast<std::uint8_t>(c.readerVersion);
        std::vector<Frame> before = {open(3), data(3, pattern(20, 1))};
        // The leading frames use the reader's own version, so that the header under test is the
        // first thing to break a rule.
        for (Frame& f : before) f.version = v;
        Bytes bytes = encode(before);
        const auto bad = encodeMuxHeader(c.header);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        // What follows would read as good frames.
        Frame after = data(3, pattern(8, 2));
        after.version = v;
        const Bytes tail = encode({after, after});
        bytes.insert(bytes.end(), tail.begin(), tail.end());

        // Wherever the cut falls, the two good frames must come out before the error, even when
        // they arrive in the same input as the bad header.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            const Outcome out = feedCut(bytes, {cut}, c.readerVersion);
            EXPECT_EQ(out.error, Errc::protocol) << c.name << ", cut at " << cut;
            EXPECT_EQ(out.frames, before) << c.name << ", cut at " << cut;
        }
        const Outcome bytewise = feedCut(bytes, everyByte(bytes.size()), c.readerVersion);
        EXPECT_EQ(bytewise.error, Errc::protocol) << c.name;
        EXPECT_EQ(bytewise.frames, before) << c.name;

        // Once broken, it stays broken whatever comes next.
        MuxFrameReader reader(c.readerVersion);
        reader.feed(bytes);
        Outcome out;
        EXPECT_FALSE(drain(reader, bytes, out));
        // These bytes are good frames on their own, so a reader that resynchronised on new input
        // would return one here.
        reader.feed(tail);
        auto again = reader.next();
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), Errc::protocol) << c.name;
        // Zero tells a receive loop not to read further.
        EXPECT_EQ(reader.wanted(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace qel
