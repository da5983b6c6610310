// Which reloads change the keys the server's ports take datagrams under, and
// what the server logs of them (fingerprints, never a key).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "transport/transport_keys.h"
#include "util/base64.h"
#include "util/log.h"

namespace qel {
namespace {

// Keys differ only in their fill byte, so the steps below can name each one by a small number.
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

Settings withKeys(const Bytes& tKey, std::vector<Bytes> previous) {
    Settings s;
    s.tKey = tKey;
    s.previousTKeys = std::move(previous);
    return s;
}

std::string print(std::uint8_t fill) { return transportKeyFingerprint(key(fill)); }

// One ring lives through all the steps, so their order matters: each row's expectation builds on
// the keys the row before it left in force.
TEST(ServerKeys, ReloadsPutTheFilesKeysInForceUnlessTKeyAloneChanged) {
    struct Step {
        const char* name;
        Settings settings;
        std::optional<std::string> line;  // logged when the keys change; none: nothing changes
        std::vector<std::uint8_t> inForce;  // after the step, tKey first
    };
    // An empty previous list has two outcomes. In the first row key 2 is not in force, so the ring
    // stays at {1}; in the fifth, key 3 already leads {3, 2, 1}, so the reload applies and drops 2
    // and 1.
    const std::vector<Step> steps = {
        {"tKey alone, changed", withKeys(key(2), {}), std::nullopt, {1}},
        {"the new key with the old one as previous", withKeys(key(2), {key(1)}),
         "transport keys: tKey " + print(2) + ", previous " + print(1), {2, 1}},
        {"the same keys again", withKeys(key(2), {key(1)}), std::nullopt, {2, 1}},
        {"one more previous key", withKeys(key(3), {key(2), key(1)}),
         "transport keys: tKey " + print(3) + ", previous " + print(2) + " " + print(1), {3, 2, 1}},
        {"the old ones removed", withKeys(key(3), {}),
         "transport keys: tKey " + print(3) + "; sessions under " + print(2) + " end; sessions under " + print(1) +
             " end",
         {3}},
        {"tKey alone again", withKeys(key(4), {}), std::nullopt, {3}},
    };
    std::mutex lock;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
    });
    TransportKeyRing ring(serverKeys(withKeys(key(1), {})));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Counted afresh for each step, so only lines logged by this reload are compared.
        const std::size_t before = lines.size();
        EXPECT_EQ(replaceServerKeys(ring, step.settings), step.line.has_value());
        if (step.line) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_NE(lines.back().find(*step.line), std::string::npos) << lines.back();
            // The closing newline pins the end of the message: a further key or ended session
            // after the expected text would fail here, though the find above would pass.
            EXPECT_TRUE(lines.back().ends_with(*step.line + "\n")) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), before);
        }
        const auto& ciphers = ring.keys()->ciphers();
        // Fatal on mismatch, since the loop indexes inForce by the ring's size.
        ASSERT_EQ(ciphers.size(), step.inForce.size());
        for (std::size_t i = 0; i < ciphers.size(); ++i)
            EXPECT_TRUE(ciphers[i]->sameKey(*DatagramCipher::create(key(step.inForce[i])))) << i;
    }
    // Detaches the sink, which holds lock and lines by reference, before lines is walked.
    setLogSink({});
    for (const auto& line : lines)
        for (std::uint8_t fill = 1; fill <= 4; ++fill) {
            // Fills 1 to 4 cover every key used above, including 4, which was refused.
            EXPECT_EQ(line.find(base64Encode(key(fill))), std::string::npos) << line;
            EXPECT_EQ(line.find(toHex(key(fill))), std::string::npos) << line;
        }
}

}  // namespace
}  // namespace qel
