// The transport keys a server port accepts datagrams under: tKey, and the
// keys it replaced that some clients may still use (options.previousTKeys).
// Keys move one client at a time: a session keeps the key its first datagram
// was sealed under, and the sessions of a key the configuration no longer
// lists end when the listeners learn it.
//
// Opening a datagram without knowing its key: the key of the session of its
// source address first (when there is one), then the others, tKey first, each
// key at most once. A datagram that no session claims costs one open per key
// (one more than with tKey alone per previous key), and the datagrams of a
// session on a previous key open at the first try. With tKey alone there is
// one try, in place, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/datagram_cipher.h"
#include "util/stats.h"

namespace qel {

class TransportKeys {
public:
    // None when a key is not 32 bytes long.
    static std::shared_ptr<const TransportKeys> create(ByteSpan current, std::span<const Bytes> previous = {});
    // tKey alone, as a cipher made already.
    static std::shared_ptr<const TransportKeys> of(DatagramCipherPtr current);

    // tKey's cipher, then one for each previous key, in the configured order.
    const DatagramCipherPtr& current() const { return ciphers_.front(); }
    std::span<const DatagramCipherPtr> ciphers() const { return ciphers_; }
    // The cipher here made from the same key as `cipher`; null when none is.
    const DatagramCipherPtr* find(const DatagramCipher& cipher) const;

    struct Opened {
        std::span<std::uint8_t> plaintext;  // in the datagram, from offset 12
        const DatagramCipherPtr* cipher;    // the key it opened under (one of ciphers())
        std::size_t tries;                  // keys tried, that one included
    };
    // Inbound steps 1-3 under these keys: `first` (a cipher of the same key as
    // one here, or null) is tried first, then the others in order. Every try
    // but the last opens into `scratch`, so that the datagram is left for the
    // next; the one that opens is copied back. Else why it is dropped (the
    // caller counts it): no key authenticates it, or its plaintext is shorter
    // than 12 bytes.
    std::expected<Opened, stats::DatagramDrop> open(std::span<std::uint8_t> datagram, const DatagramCipher* first,
                               std::span<std::uint8_t, kMaxDatagramSize> scratch) const;

    explicit TransportKeys(std::vector<DatagramCipherPtr> ciphers) : ciphers_(std::move(ciphers)) {}

private:
    std::vector<DatagramCipherPtr> ciphers_;  // never empty, no key twice
};

using TransportKeysPtr = std::shared_ptr<const TransportKeys>;

// The keys of a server's ports as reloads change them. Every listener made
// with the ring reads the keys in force for each datagram, and is told of a
// change so that it closes its sessions on keys no longer held. I/O thread
// only.
class TransportKeyRing {
public:
    explicit TransportKeyRing(TransportKeysPtr keys) : keys_(std::move(keys)) {}

    const TransportKeysPtr& keys() const { return keys_; }
    // Puts `keys` in force and tells every watcher that is still alive.
    void replace(TransportKeysPtr keys);

    // Called after each replace() while `owner` lives.
    void watch(std::weak_ptr<void> owner, std::function<void()> changed);

private:
    struct Watcher {
        std::weak_ptr<void> owner;
        std::function<void()> changed;
    };
    TransportKeysPtr keys_;
    std::vector<Watcher> watchers_;
};

}  // namespace qel
