// Tests that change the resolver's limits put them back. Each test names the
// DNS server its lookups go to (useDnsServer; the setting's default before).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/settings.h"
#include "net/dns_client.h"
#include "net/resolver.h"

namespace qel {

class NetTest : public ::testing::Test {
protected:
    void TearDown() override {
        dns::setConnectLimit(kDnsConnectLimit);
        dns::setQueryLimits(dns::kDefaultQueryTry, dns::kDefaultQueryTries);
    }
    void useDnsServer(const std::string& hostPort) { dnsServer_ = hostPort; }

    std::string dnsServer_ = Settings{}.dnsServer;
};

}  // namespace qel
