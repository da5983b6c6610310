// The validated configuration. A Settings record is immutable once published;
// loadConfig builds a new one and publishes it as a whole. Readers take one
// snapshot per operation (`auto s = currentSettings();`) and read every field
// they need from it, so a reload never shows them a mix of two records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/profile.h"
#include "util/bytes.h"

namespace qel {

struct Settings {
    std::string mode;
    Bytes tKey;
    Bytes publicKey;
    Bytes privateKey;  // 32-byte seed followed by the 32-byte public key
    std::map<std::string, std::string> dsts;
    bool noPad = false;
    int MTU = 1400;
    int dataShards = 8;
    int parityShards = 4;
    std::string dnsServer = "1.1.1.1:53";
    int dialersCount = 1;
    Bytes remotePublicKey;
    std::vector<std::string> raddr;
    std::string profile = "normal";
    kcpProfile serverProfile = *lookupProfile("normal");
    std::string laddr;
    std::vector<Bytes> clients;
    // Client key to the names it may use; none when no allow list was ever loaded.
    std::optional<std::map<Bytes, std::vector<std::string>>> allowList;
};

// The record in force (the defaults before the first load). Never null.
std::shared_ptr<const Settings> currentSettings();
void publishSettings(std::shared_ptr<const Settings> settings);

}  // namespace qel
