/*
 * Supplies the std::error_category behind Errc, giving each code its text. Error codes compare
 * equal only when value and category object both match, so everything goes through the one
 * instance that qelCategory() returns.
 */
#include "util/errors.h"

#include <string>

namespace qel {
namespace {

class QelCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qel"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
        case Errc::timeout: return "i/o timeout";
        case Errc::closed: return "closed";
        case Errc::endOfStream: return "end of stream";
        case Errc::protocol: return "protocol error";
        case Errc::idsExhausted: return "stream ids exhausted";
        case Errc::consumedMoreThanSent: return "peer consumed more than sent";
        }
        // Reached by any number that is no enumerator, 0 included.
        return "unknown error";
    }
};

}  // namespace

const std::error_category& qelCategory() noexcept {
    static const QelCategory category;
    return category;
}

}  // namespace qel
