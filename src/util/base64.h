// Standard Base64 with padding (RFC 4648), as written in configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace qel {

std::string base64Encode(ByteSpan data);
// Strict decoding: standard alphabet, correct padding; line breaks and other
// ASCII white space between characters are skipped. None when invalid.
std::optional<Bytes> base64Decode(std::string_view text);

// A key's short form in log lines: the first kKeyShortFormSize characters of
// its Base64, as the configuration file writes it after !!binary, so that it
// can be found there.
inline constexpr std::size_t kKeyShortFormSize = 8;
std::string keyShortForm(ByteSpan key);

}  // namespace qel
