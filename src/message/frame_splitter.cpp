/*
 * Cuts length-prefixed messages out of a byte stream with a small state machine: collect two
 * prefix bytes, judge the length, then hand out the body from the fed input or gather it in a
 * buffer. Progress comes either from fed input, which next() copies, or from bytes the caller
 * writes into space() and reports with filled(); next() must then run again to act on them.
 */
#include "message/frame_splitter.h"

#include <algorithm>
#include <cstring>

namespace qel {

MessageCut MessageFrameSplitter::next() {
    using Kind = MessageCut::Kind;
    for (;;) {
        if (refused_) {
            MessageCut cut;
            cut.kind = Kind::refused;
            cut.length = length_;
            return cut;
        }
        if (gathering_) {
            // Tested ahead of the empty-input return, so a body completed through filled() is
            // released with nothing fed.
            if (have_ == length_) return take();
            if (input_.empty()) return {};
            const std::size_t n = std::min(input_.size(), length_ - have_);
            std::memcpy((external_ ? into_.data() : own_.data()) + have_, input_.data(), n);
            have_ += n;
            input_ = input_.subspan(n);
            continue;
        }
        if (prefixHave_ < prefix_.size()) {
            if (input_.empty()) return {};
            const std::size_t n = std::min(input_.size(), prefix_.size() - prefixHave_);
            std::memcpy(prefix_.data() + prefixHave_, input_.data(), n);
            prefixHave_ += n;
            input_ = input_.subspan(n);
            if (prefixHave_ < prefix_.size()) return {};
        }
        // Reset here so that betweenMessages() depends on gathering_ alone from now on. Prefix
        // bytes 01 00 give length 256.
        prefixHave_ = 0;
        const std::size_t length = loadBe16(prefix_.data());
        length_ = length;
        if (!detail::frameLengthAccepted(length, sealed_) || (external_ && length > into_.size())) {
            refused_ = true;
            continue;
        }
        if (input_.size() >= length) {
            // Wholly in the input: handed out where it lies.
            MessageCut cut;
            cut.kind = Kind::message;
            cut.message = input_.first(length);
            cut.inInput = true;
            input_ = input_.subspan(length);
            return cut;
        }
        gathering_ = true;
        have_ = 0;
        if (!external_) own_ = Bytes(length);
    }
}

MessageCut MessageFrameSplitter::take() {
    gathering_ = false;
    MessageCut cut;
    cut.kind = MessageCut::Kind::message;
    if (external_) {
        cut.message = into_.first(length_);
    } else {
        cut.gathered = std::move(own_);
        own_ = Bytes();
        // Taken from cut.gathered after the move, so the view lies in the buffer the caller now
        // owns.
        cut.message = std::span<std::uint8_t>(cut.gathered);
    }
    return cut;
}

std::span<std::uint8_t> MessageFrameSplitter::space() {
    if (refused_) return {};
    if (gathering_) {
        const std::span<std::uint8_t> buffer = external_ ? into_ : std::span<std::uint8_t>(own_);
        return buffer.subspan(have_, length_ - have_);
    }
    return std::span<std::uint8_t>(prefix_).subspan(prefixHave_);
}

// Adds to the counter behind the span that space() gave; an n above its size would make the
// remaining-length subtraction wrap.
void MessageFrameSplitter::filled(std::size_t n) { (gathering_ ? have_ : prefixHave_) += n; }

}  // namespace qel
