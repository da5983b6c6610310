// The datagram paths: exact datagrams for known segments, sizes, FEC over the
// wire (loss, tuning, recovered runs), discarding, and the listener's lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "transport/datagram_path.h"
#include "transport/kcp_engine.h"
#include "transport/reed_solomon.h"
#include "util/bytes.h"

namespace qel {
namespace {

// One ack: conv 513, wnd 512, ts 1000, sn 7, una 8.
const char* const kAckHex = "0102000052000002e8030000070000000800000000000000";

// Equal fills give the same key, so ciphers made separately with the default open each other's
// datagrams; a different fill stands for a foreign sender.
DatagramCipherPtr testCipher(std::uint8_t fill = 0x42) {
    return DatagramCipher::create(Bytes(kTransportKeySize, fill));
}

// A push segment of the given data length (header fields arbitrary but whole).
Bytes push(std::uint32_t sn, std::size_t dataLen, std::uint8_t fill) {
    // Fills header and data alike, then overwrites the fields that matter in KCP's little-endian
    // header: conv at 0, command at 4, fragment at 5, sn at 12 and data length at 20. The fields
    // left over keep the fill byte.
    Bytes s(kKcpHeaderSize + dataLen, fill);
    storeLe32(s.data(), 0x01020304);
    s[4] = 81;
    s[5] = 0;
    storeLe32(s.data() + 12, sn);
    // The length field has to match the bytes that follow, or the segment would not be whole.
    storeLe32(s.data() + 20, static_cast<std::uint32_t>(dataLen));
    return s;
}

// Takes the first part by value and appends to that copy, so the caller's buffer stays unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the datagrams out of the path's packets, so a test can keep them across later sends.
std::vector<Bytes> copyOut(std::span<PacketPtr> datagrams) {
    std::vector<Bytes> v;
    for (auto& d : datagrams) v.emplace_back(d->datagram().begin(), d->datagram().end());
    return v;
}

// Owns its bytes, unlike the runs the path hands out, and compares the recovered flag too, so a
// run that came by FEC never equals one that arrived directly.
struct KcpRun {
    Bytes bytes;
    bool recovered;
    bool operator==(const KcpRun&) const = default;
};

std::vector<KcpRun> receive(InboundPath& in, Bytes datagram) {  // by value: opened in place
    std::vector<KcpRun> runs;
    // The runs must be copied here, since the datagram they were opened in is a local that ends
    // with this function.
    for (const auto& r : in.receive(datagram)) runs.push_back(KcpRun{Bytes(r.bytes.begin(), r.bytes.end()), r.recovered});
    return runs;
}

// Sends the buffers back to back (1 ms apart) and returns every datagram.
std::vector<Bytes> sendAll(OutboundPath& out, const std::vector<Bytes>& buffers, std::uint64_t now = 5000) {
    std::vector<Bytes> all;
    for (const auto& b : buffers) {
        auto d = copyOut(out.send(b, now++));
        EXPECT_FALSE(d.empty());
        all.insert(all.end(), d.begin(), d.end());
    }
    return all;
}

// The MTU is first capped at 1472, then loses 28 bytes for the envelope and, with FEC, 8 more for
// the shard header: 1400 gives 1364 or 1372, and 2000 gives 1436 or 1444. The result must leave a
// 24-byte segment header and at least one byte of data, so 61 with FEC still gives 25, while 60
// would leave 24 and is refused.
TEST(DatagramSizes, KcpMtuFollowsTheMtuAndFec) {
    struct Case {
        std::int64_t mtu;
        bool fec;
        std::optional<std::size_t> kcpMtu;
    };
    for (Case c : {Case{1400, true, 1364}, Case{1400, false, 1372}, Case{2000, true, 1436}, Case{2000, false, 1444},
                   Case{1472, true, 1436}, Case{61, true, 25}, Case{60, true, std::nullopt}, Case{53, false, 25},
                   Case{52, false, std::nullopt}, Case{0, false, std::nullopt}, Case{-1, true, std::nullopt}}) {
        SCOPED_TRACE(testing::Message() << c.mtu << (c.fec ? " fec" : " plain"));
        EXPECT_EQ(kcpMtuFor(c.mtu, c.fec), c.kcpMtu);
    }
}

TEST(OutboundPath, SetMtuAppliesTheCapAndRefusesTooSmall) {
    auto fec = OutboundPath::create(testCipher(), 8, 4);
    auto plain = OutboundPath::create(testCipher(), 0, 0);
    // A new path behaves as if set to an MTU of 1400, and the mss is the KCP MTU less the 24-byte
    // segment header.
    EXPECT_EQ(fec->kcpMtu(), 1364u);
    EXPECT_EQ(fec->mss(), 1340u);
    EXPECT_EQ(plain->kcpMtu(), 1372u);
    EXPECT_EQ(plain->mss(), 1348u);
    EXPECT_TRUE(fec->setMtu(2000));
    EXPECT_TRUE(plain->setMtu(2000));
    EXPECT_EQ(fec->kcpMtu(), 1436u);
    EXPECT_EQ(plain->kcpMtu(), 1444u);
    // A refused MTU must leave the former one in force, so the size read next is still that of the
    // cap.
    EXPECT_FALSE(fec->setMtu(60));
    EXPECT_EQ(fec->kcpMtu(), 1436u);
    // Creation fails for data shards without parity, for a missing cipher, and for a group of 300
    // shards.
    EXPECT_FALSE(OutboundPath::create(testCipher(), 8, 0));
    EXPECT_FALSE(OutboundPath::create(nullptr, 0, 0));
    EXPECT_FALSE(InboundPath::create(testCipher(), 200, 100));
}

TEST(OutboundPath, FullPushSegmentsMakeDatagramsOfExactlyTheMtu) {
    struct Case {
        int dataShards;
        std::int64_t mtu;
        std::size_t mss;
        std::size_t datagram;
    };
    for (Case c : {Case{8, 1400, 1340, 1400}, Case{0, 1400, 1348, 1400}, Case{8, 2000, 1412, 1472},
                   Case{0, 2000, 1420, 1472}}) {
        SCOPED_TRACE(testing::Message() << "D=" << c.dataShards << " MTU " << c.mtu);
        // Half as many parity shards as data shards gives 8 and 4, or 0 and 0 for a path without
        // FEC.
        auto out = OutboundPath::create(testCipher(), c.dataShards, c.dataShards / 2);
        ASSERT_TRUE(out->setMtu(c.mtu));
        ASSERT_EQ(out->mss(), c.mss);
        // A full segment of 1340 data bytes is 1364 with its header, and 36 bytes of shard header
        // and envelope bring it to 1400. It is the first buffer of its group, so no parity joins
        // it.
        Bytes segment = push(1, c.mss, 0xAB);
        auto d = out->send(segment, 0);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0]->len, c.datagram);
        // One byte more than the KCP MTU, or less than a segment header, is refused.
        EXPECT_TRUE(out->send(push(2, c.mss + 1, 0), 0).empty());
        EXPECT_TRUE(out->send(Bytes(23), 0).empty());
    }
}

TEST(OutboundPath, AckAsPlainDatagramAndAsDataShard12) {
    auto cipher = testCipher();
    const Bytes ack = fromHex(kAckHex);

    auto plain = OutboundPath::create(cipher, 0, 0);
    auto d = copyOut(plain->send(ack, 0));
    ASSERT_EQ(d.size(), 1u);
    // Without FEC the 24 bytes of the ack gain just the 28 of the envelope, and the plaintext is
    // the segment itself.
    EXPECT_EQ(d[0].size(), 52u);
    EXPECT_EQ(toHex(*cipher->open(d[0])), kAckHex);

    auto fec = OutboundPath::create(cipher, 8, 4);
    // Eight buffers fill one group and bring out its four parity datagrams, which moves the next
    // id on to 12.
    std::vector<Bytes> group(8, push(0, 100, 1));
    ASSERT_EQ(sendAll(*fec, group).size(), 12u);  // ids 0..11
    // The engine may also write its segments straight into the datagram buffer.
    auto area = fec->kcpArea();
    // The area is as long as the KCP MTU. Sending a span that starts at its beginning is the
    // in-place form of send, and must give the same kind of datagram as a copied buffer.
    ASSERT_EQ(area.size(), 1364u);
    std::copy(ack.begin(), ack.end(), area.begin());
    d = copyOut(fec->send(area.first(ack.size()), 6000));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].size(), 60u);
    // The shard header is little-endian: id 12 in four bytes, type 0xf1 for data, and length 0x1a,
    // or 26, which counts its own two bytes plus the 24 of the ack.
    EXPECT_EQ(toHex(*cipher->open(d[0])), std::string("0c000000f1001a00") + kAckHex);
}

// The first group: ids 0..7 for data, 8..11 for parity when the eighth buffer
// follows the seventh within 500 ms; either way the next buffer gets id 12.
TEST(OutboundPath, FirstGroupParityAndTheNextGroupStart) {
    struct Case {
        std::uint64_t gap;
        std::size_t datagramsForTheEighth;
    };
    // The edge lies between 499 ms, which still gives the data datagram plus four of parity, and
    // 500 ms, which gives the data datagram alone.
    for (Case c : {Case{0, 5}, Case{499, 5}, Case{500, 1}, Case{2000, 1}}) {
        SCOPED_TRACE(c.gap);
        auto cipher = testCipher();
        auto out = OutboundPath::create(cipher, 8, 4);
        std::uint64_t now = 1000;
        for (std::uint32_t i = 0; i < 7; ++i) {
            auto d = copyOut(out->send(push(i, 10, 1), now += 100));
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(loadLe32(cipher->open(d[0])->data()), i);
        }
        // The gap is measured from the seventh buffer. The 100 ms steps before it add up to more
        // than 500 ms without costing the group its parity.
        auto eighth = copyOut(out->send(push(7, 10, 1), now += c.gap));
        ASSERT_EQ(eighth.size(), c.datagramsForTheEighth);
        EXPECT_EQ(loadLe32(cipher->open(eighth[0])->data()), 7u);
        for (std::size_t j = 1; j < eighth.size(); ++j) {
            auto plain = *cipher->open(eighth[j]);
            EXPECT_EQ(loadLe32(plain.data()), 7 + j);
            EXPECT_EQ(loadLe16(plain.data() + 4), kShardTypeParity);
        }
        // When parity is left out its ids 8 to 11 are skipped, not reused, so an id's place within
        // its group of 12 still tells data from parity.
        auto next = copyOut(out->send(push(8, 10, 1), now + 1));
        EXPECT_EQ(loadLe32(cipher->open(next[0])->data()), 12u);
    }
}

TEST(OutboundPath, ParityDatagramsAreSizedByTheLongestShard) {
    auto out = OutboundPath::create(testCipher(), 8, 4);
    // One buffer of 100 bytes and seven of 40, header included, so the longest shard is the first
    // one and not the one that completes the group.
    std::vector<Bytes> group{push(0, 100 - 24, 1)};
    for (int i = 0; i < 7; ++i) group.push_back(push(0, 40 - 24, 2));
    for (std::size_t i = 0; i < 7; ++i) ASSERT_EQ(out->send(group[i], 100 + i).size(), 1u);
    auto last = copyOut(out->send(group[7], 107));
    ASSERT_EQ(last.size(), 5u);
    // A data datagram keeps its own length: it is not padded to the longest shard on the wire.
    EXPECT_EQ(last[0].size(), 12u + 8u + 40u + 16u);
    // Parity covers the 2-byte length and the 100 bytes of the longest buffer; with 6 bytes of id
    // and type and the 28 of the envelope that makes 136.
    for (std::size_t j = 1; j < 5; ++j) EXPECT_EQ(last[j].size(), 136u);
}

TEST(DatagramPaths, LosingAnyFourOfTwelveLosesNothing) {
    auto cipher = testCipher();
    auto out = OutboundPath::create(cipher, 8, 4);
    std::vector<Bytes> buffers;
    // The buffers all differ in length, so recovery has to restore each one's own size and not
    // just the padded shard.
    for (std::uint32_t i = 0; i < 8; ++i) buffers.push_back(push(i, 30 + 97 * i, static_cast<std::uint8_t>(i)));
    auto datagrams = sendAll(*out, buffers);
    ASSERT_EQ(datagrams.size(), 12u);

    int combinations = 0;
    // Walks through the 12-bit masks and keeps those with four bits set, which are the 495 ways to
    // lose 4 of 12.
    for (unsigned lost = 0; lost < (1u << 12); ++lost) {
        if (__builtin_popcount(lost) != 4) continue;
        ++combinations;
        SCOPED_TRACE(testing::Message() << "lost mask " << std::hex << lost);
        // Each combination needs a new receiver, because the decoder remembers the shards it has
        // already seen.
        auto in = InboundPath::create(cipher, 8, 4);
        std::vector<KcpRun> runs;
        for (unsigned i = 0; i < 12; ++i) {
            if (lost & (1u << i)) continue;
            auto r = receive(*in, datagrams[i]);
            runs.insert(runs.end(), r.begin(), r.end());
        }
        // Surviving data shards come first, in order of arrival. Recovery has to wait for the
        // eighth shard, which is the last to arrive here, so recovered buffers follow in id order.
        // Losing ids 1, 3, 8 and 9 gives 0, 2, 4, 5, 6, 7 directly and then 1 and 3.
        std::vector<KcpRun> expected;
        for (unsigned i = 0; i < 8; ++i)
            if (!(lost & (1u << i))) expected.push_back(KcpRun{buffers[i], false});
        for (unsigned i = 0; i < 8; ++i)
            if (lost & (1u << i)) expected.push_back(KcpRun{buffers[i], true});
        ASSERT_EQ(runs, expected);
        const auto counts = in->takeCounts();
        // Lost parity shards are not rebuilt for anyone, so just the low eight bits, the data
        // shards, count as recovered.
        EXPECT_EQ(counts.recovered, static_cast<std::uint64_t>(__builtin_popcount(lost & 0xffu)));
        EXPECT_EQ(counts.forged + counts.malformed, 0u);
    }
    EXPECT_EQ(combinations, 495);
}

TEST(DatagramPaths, ReceiverWithoutFecTunesAtShard20AndThenRecovers) {
    auto cipher = testCipher();
    auto out = OutboundPath::create(cipher, 8, 4);
    std::vector<Bytes> buffers;
    // 40 buffers make five full groups, which is 40 data and 20 parity datagrams.
    for (std::uint32_t i = 0; i < 40; ++i) buffers.push_back(push(i, 50, static_cast<std::uint8_t>(i)));
    auto datagrams = sendAll(*out, buffers);
    ASSERT_EQ(datagrams.size(), 60u);

    auto in = InboundPath::create(cipher, 0, 0);
    // A receiver created without FEC has no decoder until a shard reaches it.
    EXPECT_EQ(in->decoder(), nullptr);
    std::size_t direct = 0;
    std::vector<KcpRun> recovered;
    for (std::size_t id = 0; id < 60; ++id) {
        if (id == 37 || id == 40) continue;  // two data shards of group 3
        for (auto& r : receive(*in, datagrams[id])) {
            if (r.recovered) recovered.push_back(r);
            else ++direct;
        }
        ASSERT_NE(in->decoder(), nullptr);
        // The first shard brings up a decoder of 1 + 1. Before id 20 the receiver has seen a whole
        // run of parity, ids 8 to 11, and a whole run of data, ids 12 to 19; from id 20 on the
        // decoder works with 8 + 4.
        EXPECT_EQ(in->decoder()->dataShards(), id < 20 ? 1 : 8) << id;
        EXPECT_EQ(in->decoder()->parityShards(), id < 20 ? 1 : 4) << id;
    }
    EXPECT_EQ(direct, 38u);
    ASSERT_EQ(recovered.size(), 2u);
    // Group 3 holds buffers 24..31 as ids 36..43.
    EXPECT_EQ(recovered[0].bytes, buffers[25]);
    // Group 3 starts at id 36 with buffer 24, so the skipped ids 37 and 40 were buffers 25 and 28.
    EXPECT_EQ(recovered[1].bytes, buffers[28]);
}

// The session's way: the engine gathers each buffer of segments straight into
// the packet of its datagram (kcpArea). Against an engine that gathers in its
// own memory and has the path copy, in the same steps (sends, retransmissions
// after losses, acks in and out of batches, an MTU cut below queued segments),
// every datagram opens to the same plaintext, parity included, in the same
// order; and every buffer that fits was written in place.
TEST(DatagramPaths, EngineWritingIntoTheDatagramSendsWhatTheCopyingPathSent) {
    for (int d : {0, 8}) {
        SCOPED_TRACE(d);
        auto cipher = testCipher();
        // One sender under comparison: its path, its engine, the plaintexts of its datagrams in
        // order, and how many buffers of fitting size lay in the path's area or outside it.
        struct Side {
            std::unique_ptr<OutboundPath> path;
            std::unique_ptr<KcpEngine> kcp;
            std::vector<Bytes> plaintexts;
            std::size_t inPlace = 0, elsewhere = 0;
        };
        Side copying{OutboundPath::create(cipher, d, d / 2), nullptr, {}, 0, 0};
        Side direct{OutboundPath::create(cipher, d, d / 2), nullptr, {}, 0, 0};
        std::uint64_t now = 1000;
        std::vector<Bytes> toPeer;
        // Stands in for the session's output callback on both sides. Buffers above the KCP MTU,
        // which can turn up after the MTU cut, are left out of the two counters because the path
        // refuses them.
        auto output = [&](Side& side, ByteSpan k) {
            if (k.size() <= side.path->kcpMtu())
                ++(k.data() == side.path->kcpArea().data() ? side.inPlace : side.elsewhere);
            if (&side == &copying) toPeer.emplace_back(k.begin(), k.end());
            for (auto& packet : side.path->send(k, now)) {
                auto plaintext = cipher->open(packet->datagram());
                ASSERT_TRUE(plaintext);
                side.plaintexts.push_back(*plaintext);
                // Gives the packet back to the pool once its plaintext has been copied, as the
                // packet is no longer needed.
                side.path->pool()->give(std::move(packet));
            }
        };
        for (Side* side : {&copying, &direct}) {
            // The side pointer is captured by value, since a reference would point at the loop
            // variable after the loop has ended.
            side->kcp = std::make_unique<KcpEngine>(9, [&output, side](ByteSpan k) { output(*side, k); });
            // The engine must gather no more than its path accepts, so its MTU is taken from the
            // path here and again after the cut.
            side->kcp->setMtu(static_cast<int>(side->path->kcpMtu()));
            side->kcp->setNoDelay(1, 10, 2, 1);
            side->kcp->setWindows(64, 64);
        }
        // This is the one difference in setup between the two engines. The area is asked for
        // through a callback, so the engine can be given a different one as packets are sent.
        direct.kcp->setOutputArea([&direct] { return direct.path->kcpArea(); });

        // The peer hears the copying side only, losing every fourth buffer;
        // its acks reach both sides alike.
        std::vector<Bytes> toBoth;
        KcpEngine peer(9, [&toBoth](ByteSpan k) { toBoth.emplace_back(k.begin(), k.end()); });
        peer.setNoDelay(1, 10, 2, 1);
        peer.setWindows(64, 64);
        // The fixed seed makes message sizes repeat from run to run, so a mismatch can be
        // reproduced.
        std::mt19937 rng(5);
        std::size_t heard = 0;
        for (int step = 0; step < 3000; ++step, ++now) {
            const auto t = static_cast<std::uint32_t>(now);
            // Cuts the MTU halfway through, while segments made for the larger size may still be
            // queued. Path and engine have to change together on both sides.
            if (step == 1500) {
                for (Side* side : {&copying, &direct}) {
                    ASSERT_TRUE(side->path->setMtu(600));
                    side->kcp->setMtu(static_cast<int>(side->path->kcpMtu()));
                }
            }
            // Offers a message every seventh step at most, and holds back while 64 segments are
            // waiting so that losses cannot make the queue grow without end.
            if (step % 7 == 0 && copying.kcp->waitSnd() < 64) {
                const std::size_t mss = static_cast<std::size_t>(copying.kcp->mss());
                // About a third of the messages fill a segment exactly, and the others have any
                // length from 0 to the mss. The message is drawn once and given to both engines,
                // which keeps their inputs equal.
                const std::size_t n = rng() % 3 == 0 ? mss : rng() % (mss + 1);
                const Bytes message(n, static_cast<std::uint8_t>(step));
                ASSERT_TRUE(copying.kcp->send(message));
                ASSERT_TRUE(direct.kcp->send(message));
            }
            copying.kcp->update(t);
            direct.kcp->update(t);
            for (auto& b : toPeer)
                if (++heard % 4 != 0) peer.input(b, false, t);
            toPeer.clear();
            while (peer.canRecv()) peer.recv();
            // Lets the peer send what it owes, so its acks are in toBoth before the senders take
            // their input below.
            peer.update(t);
            // Even steps wrap the input in a batch and odd steps do not, so both ways of handling
            // acks are compared.
            const bool batch = step % 2 == 0;
            for (Side* side : {&copying, &direct}) {
                if (batch) side->kcp->beginBatch();
                for (const auto& b : toBoth) side->kcp->input(b, false, t);
                if (batch) side->kcp->endBatch(t);
            }
            toBoth.clear();
        }
        // Without retransmissions the comparison would miss the path it is partly meant for, so
        // the losses must have had an effect.
        EXPECT_GT(copying.kcp->stats().retransmits, 0u);
        ASSERT_GT(direct.plaintexts.size(), 100u);
        EXPECT_EQ(direct.plaintexts, copying.plaintexts);
        EXPECT_EQ(direct.elsewhere, 0u);
        // The direct side must have written as many fitting buffers in place as the copying side
        // produced in total.
        EXPECT_EQ(direct.inPlace, copying.inPlace + copying.elsewhere);
        if (d != 0) {
            std::size_t parity = 0;
            // Bytes 4 and 5 hold the shard type. Finding parity shows that the equal plaintexts
            // above included it.
            for (const auto& p : direct.plaintexts) parity += loadLe16(p.data() + 4) == kShardTypeParity;
            EXPECT_GT(parity, 0u);
        }
    }
}

TEST(InboundPath, PlainAndOutOfBandForms) {
    auto cipher = testCipher();
    const Bytes ack = fromHex(kAckHex);
    // Runs with the receiver's FEC off and on, since how a plaintext is treated depends on its own
    // form.
    for (int d : {0, 8}) {
        SCOPED_TRACE(d);
        auto in = InboundPath::create(cipher, d, d / 2);
        // A plain datagram reaches KCP whole, whatever this side's FEC setting.
        EXPECT_EQ(receive(*in, cipher->seal(ack)), (std::vector<KcpRun>{{ack, false}}));
        EXPECT_EQ(receive(*in, cipher->seal(Bytes(12, 0x55))), (std::vector<KcpRun>{{Bytes(12, 0x55), false}}));
        // Out-of-band shards and plaintexts under 12 bytes are dropped.
        Bytes oob = cat(fromHex("05000000f3000000"), ack);
        EXPECT_TRUE(receive(*in, cipher->seal(oob)).empty());
        EXPECT_TRUE(receive(*in, cipher->seal(Bytes(11, 0x55))).empty());
        EXPECT_TRUE(receive(*in, cipher->seal({})).empty());
    }
    // An out-of-band shard must not bring up a decoder either, unlike a data shard.
    auto off = InboundPath::create(cipher, 0, 0);
    receive(*off, cipher->seal(cat(fromHex("05000000f3000000"), ack)));
    EXPECT_EQ(off->decoder(), nullptr);
}

TEST(InboundPath, DiscardsForeignDamagedAndShortDatagrams) {
    auto cipher = testCipher(1);
    auto foreign = testCipher(2);
    auto in = InboundPath::create(cipher, 8, 4);
    auto out = OutboundPath::create(cipher, 8, 4);
    // The ack as data shard 0: 24 bytes plus 8 of shard header and 28 of envelope.
    Bytes datagram = copyOut(out->send(fromHex(kAckHex), 0))[0];
    ASSERT_EQ(datagram.size(), 60u);
    EXPECT_TRUE(receive(*in, foreign->seal(fromHex(kAckHex))).empty());
    for (std::size_t bit = 0; bit < datagram.size() * 8; ++bit) {
        Bytes damaged = datagram;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(receive(*in, damaged).empty()) << "bit " << bit;
    }
    EXPECT_TRUE(receive(*in, Bytes(27)).empty());
    // 28 bytes are long enough for a nonce and a tag, but the bytes in the tag's place do not
    // match, so this too counts as forged.
    EXPECT_TRUE(receive(*in, Bytes(datagram.begin(), datagram.begin() + 28)).empty());
    // This one is authentic but has a plaintext below the 12-byte minimum, so it counts as
    // malformed and not as forged.
    EXPECT_TRUE(receive(*in, cipher->seal(Bytes(11, 3))).empty());
    // Nothing that was dropped may leave a trace in the decoder's groups.
    EXPECT_EQ(in->decoder()->bufferedGroups(), 0u);
    // Each drop counted once, by its reason; taking the counts clears them.
    const auto counts = in->takeCounts();
    // One datagram under the foreign key, 480 with a flipped bit, and the two of 27 and 28 bytes
    // make 483.
    EXPECT_EQ(counts.forged, 1 + datagram.size() * 8 + 2);
    EXPECT_EQ(counts.malformed, 1u);
    EXPECT_EQ(counts.recovered, 0u);
    EXPECT_EQ(in->takeCounts().forged, 0u);
    // The undamaged datagram still goes through.
    EXPECT_EQ(receive(*in, datagram).size(), 1u);
}

// Recovered shards are checked by their shardLen before KCP sees them.
TEST(InboundPath, RecoveredShardLenMustFit) {
    struct Case {
        std::uint16_t shardLen;
        std::size_t kcpBytes;  // expected length of the recovered run; 0 = dropped
    };
    // The lost shard's X_c is 2 + 40 bytes; the group's longest is 2 + 60.
    for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{42, 40}, Case{30, 28}, Case{62, 60}, Case{63, 0}}) {
        SCOPED_TRACE(c.shardLen);
        auto cipher = testCipher();
        auto rs = ReedSolomon::create(4, 2);
        std::vector<Bytes> contents;  // X_c, padded to 62
        for (int i = 0; i < 4; ++i) {
            Bytes x(62, 0);
            // The KCP parts are 24, 40, 24 and 60 bytes long; shard 1 will be the lost one and
            // shard 3 the longest.
            std::size_t kcp = i == 1 ? 40 : i == 3 ? 60 : 24;
            storeLe16(x.data(), static_cast<std::uint16_t>(2 + kcp));
            for (std::size_t k = 0; k < kcp; ++k) x[2 + k] = static_cast<std::uint8_t>(7 * i + k);
            contents.push_back(x);
        }
        // The length is replaced before the parity is computed, so recovery faithfully rebuilds
        // the wrong value and the receiver has to judge it.
        storeLe16(contents[1].data(), c.shardLen);
        Bytes p0(62), p1(62);
        std::vector<const std::uint8_t*> src{contents[0].data(), contents[1].data(), contents[2].data(), contents[3].data()};
        std::vector<std::uint8_t*> dst{p0.data(), p1.data()};
        rs->encode(src, dst, 62);

        auto in = InboundPath::create(cipher, 4, 2);
        // Builds a shard's plaintext from id, type and body. For data shards the body already
        // begins with the 2-byte length, for parity it is the coded block.
        auto plaintext = [](std::uint32_t id, std::uint16_t type, ByteSpan body) {
            Bytes b(6);
            storeLe32(b.data(), id);
            storeLe16(b.data() + 4, type);
            b.insert(b.end(), body.begin(), body.end());
            return b;
        };
        for (std::uint32_t i : {0u, 2u, 3u}) {
            // Data shards go out at their own length without the padding, so the decoder has to
            // pad them again before it can recover anything.
            const std::size_t len = loadLe16(contents[i].data());
            receive(*in, cipher->seal(plaintext(i, kShardTypeData, ByteSpan(contents[i]).first(len))));
        }
        // With shards 0, 2 and 3 present, this parity shard is the fourth of the four needed, and
        // shard 1 is rebuilt within this call.
        auto runs = receive(*in, cipher->seal(plaintext(4, kShardTypeParity, p0)));
        // Lengths 0 and 1 cannot even cover the length field, 2 leaves no KCP bytes, and 63
        // exceeds the 62-byte block. Lengths in between are accepted: 30 cuts the run to 28 bytes,
        // and 62 gives 60, of which the last 20 are padding zeros.
        if (c.kcpBytes == 0) {
            EXPECT_TRUE(runs.empty());
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_TRUE(runs[0].recovered);
            EXPECT_EQ(runs[0].bytes, Bytes(contents[1].begin() + 2, contents[1].begin() + 2 + static_cast<long>(c.kcpBytes)));
        }
    }
}

TEST(LookupConv, ReadsTheConversationFieldsOfEachForm) {
    const Bytes ack = fromHex(kAckHex);  // conv 513, sn 7
    struct Case {
        const char* name;
        Bytes plaintext;
        ConvLookup::Kind kind;
        std::uint32_t conv, sn;
    };
    // 8 bytes of shard header and 23 of segment make 31, one short of a complete segment header
    // behind the shard header.
    Bytes shortData = cat(fromHex("0c000000f1001a00"), Bytes(ack.begin(), ack.begin() + 23));
    std::vector<Case> cases{
        {"plain", ack, ConvLookup::found, 513, 7},
        {"plain with more segments", cat(ack, ack), ConvLookup::found, 513, 7},
        {"plain under 24 bytes", Bytes(ack.begin(), ack.begin() + 23), ConvLookup::discard, 0, 0},
        {"data shard", cat(fromHex("0c000000f1001a00"), ack), ConvLookup::found, 513, 7},
        {"data shard under 32 bytes", shortData, ConvLookup::none, 0, 0},
        {"parity shard", cat(fromHex("0d000000f200"), ack), ConvLookup::none, 0, 0},
        {"out-of-band shard", cat(fromHex("0e000000f3000000"), ack), ConvLookup::found, 513, 0},
        {"out-of-band shard of 12 bytes", fromHex("0e000000f3000000aabbccdd"), ConvLookup::found, 0xddccbbaa, 0},
        {"under 12 bytes", Bytes(11, 0), ConvLookup::discard, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lookupConv(c.plaintext);
        // Plain forms that are too short are discarded, while parity and too short data shards
        // give none, and conv and sn stay 0 in both cases. An out-of-band shard yields its conv
        // from the four bytes at offset 8, but its sn stays 0 even when a whole ack follows.
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.conv, c.conv);
        EXPECT_EQ(r.sn, c.sn);
    }
}

TEST(OpenDatagram, AppliesTheFirstThreeInboundSteps) {
    auto cipher = testCipher();
    // 12 bytes is the shortest plaintext that is let through.
    Bytes ok = cipher->seal(Bytes(12, 3));
    auto pt = openDatagram(*cipher, ok);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->size(), 12u);
    Bytes shortPlain = cipher->seal(Bytes(11, 3));
    auto shortOpened = openDatagram(*cipher, shortPlain);
    ASSERT_FALSE(shortOpened);
    // The datagram opened correctly and failed on its length afterwards, so the reason is
    // malformed and not authentication.
    EXPECT_EQ(shortOpened.error(), stats::DatagramDrop::malformed);
    // The length is fine here and the key is wrong, which singles out the authentication step.
    Bytes foreign = testCipher(9)->seal(Bytes(12, 3));
    auto foreignOpened = openDatagram(*cipher, foreign);
    ASSERT_FALSE(foreignOpened);
    EXPECT_EQ(foreignOpened.error(), stats::DatagramDrop::authentication);
}

}  // namespace
}  // namespace qel
