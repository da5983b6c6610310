// Tests that change the DNS server setting or the resolver's limits put them back.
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
    void SetUp() override { saved_ = currentSettings(); }
    void TearDown() override {
        publishSettings(saved_);
        dns::setConnectLimit(kDnsConnectLimit);
        dns::setQueryLimits(dns::kDefaultQueryTry, dns::kDefaultQueryTries);
    }
    static void useDnsServer(const std::string& hostPort) {
        auto s = std::make_shared<Settings>(*currentSettings());
        s->dnsServer = hostPort;
        publishSettings(std::move(s));
    }

private:
    std::shared_ptr<const Settings> saved_;
};

}  // namespace qel
