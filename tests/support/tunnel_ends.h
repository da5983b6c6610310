// Settings for the two ends of a tunnel in one process, each end with a
// record of its own that it takes its snapshots from, as a program takes them
// from the record in force.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "config/settings.h"
#include "crypto/ed25519.h"

namespace qel::test {

// One end's record, which the test may replace (on the thread that runs the
// end), and the source that hands out the record of the moment.
class EndSettings {
public:
    explicit EndSettings(Settings settings)
        : current_(std::make_shared<std::shared_ptr<const Settings>>(
              std::make_shared<const Settings>(std::move(settings)))) {}

    std::shared_ptr<const Settings> get() const { return *current_; }
    void edit(const std::function<void(Settings&)>& change) {
        auto next = std::make_shared<Settings>(**current_);
        change(*next);
        *current_ = std::move(next);
    }
    SettingsSource source() const {
        return [current = current_] { return *current; };
    }

private:
    std::shared_ptr<std::shared_ptr<const Settings>> current_;
};

// A client and a server from `base`, each with a fresh key pair of its own:
// the client trusts the server's key (remotePublicKey) and the server lists
// the client's as its one client.
struct TunnelEnds {
    EndSettings client;
    EndSettings server;
};

inline TunnelEnds tunnelEnds(const Settings& base = {}) {
    auto clientKeys = generateEd25519KeyPair();
    auto serverKeys = generateEd25519KeyPair();
    EXPECT_TRUE(clientKeys && serverKeys);
    Settings client = base, server = base;
    client.mode = "client";
    client.publicKey.assign(clientKeys->publicKey.begin(), clientKeys->publicKey.end());
    client.privateKey.assign(clientKeys->privateKey.begin(), clientKeys->privateKey.end());
    server.mode = "server";
    server.publicKey.assign(serverKeys->publicKey.begin(), serverKeys->publicKey.end());
    server.privateKey.assign(serverKeys->privateKey.begin(), serverKeys->privateKey.end());
    client.remotePublicKey = server.publicKey;
    server.clients = {client.publicKey};
    return TunnelEnds{EndSettings(std::move(client)), EndSettings(std::move(server))};
}

}  // namespace qel::test
