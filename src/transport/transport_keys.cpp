/*
 * Holds the list of distinct keys a datagram may be sealed under, finds the one that opens it, and
 * passes key changes on to listeners. A key set is built once and then shared as const; a reload
 * swaps in a whole new set through the ring, which then calls its watchers.
 */
#include "transport/transport_keys.h"

#include <algorithm>
#include <cstring>

#include "transport/datagram_path.h"

namespace qel {
namespace {

constexpr std::size_t kMinPlaintext = 12;  // as openDatagram

}  // namespace

std::shared_ptr<const TransportKeys> TransportKeys::create(ByteSpan current, std::span<const Bytes> previous) {
    std::vector<DatagramCipherPtr> ciphers;
    ciphers.reserve(1 + previous.size());
    // Fails only when no cipher can be made from the key; a repeated key is skipped and still
    // succeeds. Current A with previous B, A gives the list A, B.
    auto add = [&](ByteSpan key) {
        auto cipher = DatagramCipher::create(key);
        if (!cipher) return false;
        const bool listed = std::any_of(ciphers.begin(), ciphers.end(),
                                        [&](const DatagramCipherPtr& c) { return c->sameKey(*cipher); });
        if (!listed) ciphers.push_back(std::move(cipher));
        return true;
    };
    if (!add(current)) return nullptr;
    for (const Bytes& key : previous)
        if (!add(key)) return nullptr;
    return std::make_shared<const TransportKeys>(std::move(ciphers));
}

std::shared_ptr<const TransportKeys> TransportKeys::of(DatagramCipherPtr current) {
    if (!current) return nullptr;
    return std::make_shared<const TransportKeys>(std::vector<DatagramCipherPtr>{std::move(current)});
}

// The pointer leads into this object's own list, so it is valid only while this key set lives.
const DatagramCipherPtr* TransportKeys::find(const DatagramCipher& cipher) const {
    for (const auto& c : ciphers_)
        if (c->sameKey(cipher)) return &c;
    return nullptr;
}

std::expected<TransportKeys::Opened, stats::DatagramDrop> TransportKeys::open(std::span<std::uint8_t> datagram,
                                                         const DatagramCipher* first,
                                                         std::span<std::uint8_t, kMaxDatagramSize> scratch) const {
    if (ciphers_.size() == 1) {
        auto plaintext = openDatagram(*ciphers_.front(), datagram);
        if (!plaintext) return std::unexpected(plaintext.error());
        return Opened{*plaintext, &ciphers_.front(), 1};
    }
    // The session's key first, then the rest as listed; each once.
    const DatagramCipherPtr* lead = first ? find(*first) : nullptr;
    const DatagramCipherPtr* opener = nullptr;
    std::optional<std::span<std::uint8_t>> plaintext;
    std::size_t left = ciphers_.size();
    auto tryKey = [&](const DatagramCipherPtr& cipher) {
        // With three keys, left goes 2, 1, 0: the first two tries use scratch, and the third may
        // overwrite the datagram since no key remains to need it.
        if (--left > 0) {
            // Opened elsewhere, so that a failure leaves the datagram for the next key.
            auto opened = cipher->openTo(datagram, scratch);
            if (!opened) return false;
            // Placed just after the nonce, so callers find the plaintext at the same offset
            // whichever way it was opened.
            auto inPlace = datagram.subspan(kDatagramNonceSize, opened->size());
            std::memcpy(inPlace.data(), opened->data(), opened->size());
            plaintext = inPlace;
        } else {
            plaintext = cipher->openInPlace(datagram);
            if (!plaintext) return false;
        }
        opener = &cipher;
        return true;
    };
    bool opened = lead && tryKey(*lead);
    for (auto it = ciphers_.begin(); !opened && it != ciphers_.end(); ++it)
        if (&*it != lead) opened = tryKey(*it);
    if (!opened) return std::unexpected(stats::DatagramDrop::authentication);
    if (plaintext->size() < kMinPlaintext) return std::unexpected(stats::DatagramDrop::malformed);
    // If the second of three keys opens it, left is 1 and tries is 2.
    return Opened{*plaintext, opener, ciphers_.size() - left};
}

void TransportKeyRing::replace(TransportKeysPtr keys) {
    // The new keys go in first, so a watcher that reads keys() in its callback sees them.
    keys_ = std::move(keys);
    std::erase_if(watchers_, [](const Watcher& w) { return w.owner.expired(); });
    // Copied: a watcher may add watchers (a listener opened anew).
    auto watchers = watchers_;
    for (const auto& w : watchers)
        if (!w.owner.expired()) w.changed();
}

void TransportKeyRing::watch(std::weak_ptr<void> owner, std::function<void()> changed) {
    std::erase_if(watchers_, [](const Watcher& w) { return w.owner.expired(); });
    watchers_.push_back({std::move(owner), std::move(changed)});
}

}  // namespace qel
