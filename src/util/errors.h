// One error vocabulary for the transport, the multiplexer and the byte streams
// built on them. Callers test the kind (timeout, closed, ...) with ==.
#pragma once

#include <system_error>

namespace qel {

enum class Errc {
    timeout = 1,
    closed,
    endOfStream,
    protocol,
    idsExhausted,
    consumedMoreThanSent,
};

const std::error_category& qelCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), qelCategory()};
}

}  // namespace qel

template <>
struct std::is_error_code_enum<qel::Errc> : std::true_type {};
