// Cutting a byte stream into sealed messages, each behind its length as two
// big-endian bytes, without I/O. The bytes come as they arrive, cut anywhere:
// fed from a buffer of the caller's (feed; a message lying whole there is
// handed out in place), or read by the caller straight into the splitter's
// space for the rest of the length or message being gathered (space, then
// filled). A message cut across inputs is gathered once, into a buffer given
// at construction or else one of its own that the caller takes with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/aes_gcm.h"
#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kMaxMessageSize = 65500;     // largest accepted frame length
inline constexpr std::size_t kMinMessageSizePlain = 2;    // without a cipher
inline constexpr std::size_t kMinMessageSizeSealed = kGcmNonceSize;  // with a cipher

namespace detail {
// A frame: the message's length (big-endian, 2 bytes), then the message.
inline constexpr std::size_t kFrameLengthSize = 2;
// Whether a frame may announce `length`: what a sealed (with a cipher) or plain
// message can be, at most kMaxMessageSize.
constexpr bool frameLengthAccepted(std::size_t length, bool sealed) {
    return length >= (sealed ? kMinMessageSizeSealed : kMinMessageSizePlain) && length <= kMaxMessageSize;
}
}  // namespace detail

// One step of the splitter.
struct MessageCut {
    enum class Kind {
        needMore,  // the input is used up (what a message needs is kept)
        message,   // a whole message
        refused,   // a length outside the limits: nothing after it is taken
    };
    Kind kind = Kind::needMore;
    // message: its bytes, valid until the next input; in the input when it
    // lay whole there (`inInput`), else in the gathering buffer.
    std::span<std::uint8_t> message;
    bool inInput = false;
    // message, gathered in a buffer of the splitter's own: that buffer, for
    // the caller to keep (`message` lies in it).
    Bytes gathered;
    std::size_t length = 0;  // refused: the length announced
};

class MessageFrameSplitter {
public:
    // `sealed`: messages are sealed with a cipher (the lower limit). With
    // `into`, messages cut across inputs are gathered there, and a length
    // beyond its size is refused too.
    explicit MessageFrameSplitter(bool sealed) : sealed_(sealed) {}
    MessageFrameSplitter(bool sealed, std::span<std::uint8_t> into) : sealed_(sealed), into_(into), external_(true) {}

    // The next bytes of the stream, taken in place: they must stay unchanged
    // until next() has said that it needs more.
    void feed(std::span<std::uint8_t> input) { input_ = input; }
    MessageCut next();
    // Fed input that next() has not taken yet.
    bool inputLeft() const { return !input_.empty(); }

    // Where the next bytes of the stream go to need no further copy: the rest
    // of the length or of the message being gathered (empty after a refusal).
    // Only while no fed input is left.
    std::span<std::uint8_t> space();
    // `n` bytes were written at the start of space().
    void filled(std::size_t n);

    // Between messages: no byte of a length or message held (an end of the
    // stream here is a clean one).
    bool betweenMessages() const { return prefixHave_ == 0 && !gathering_; }

private:
    MessageCut take();

    bool sealed_;
    std::span<std::uint8_t> into_;
    bool external_ = false;
    bool refused_ = false;
    std::span<std::uint8_t> input_;
    std::array<std::uint8_t, detail::kFrameLengthSize> prefix_{};
    std::size_t prefixHave_ = 0;
    bool gathering_ = false;
    std::size_t length_ = 0;  // of the message being gathered
    std::size_t have_ = 0;
    Bytes own_;  // its buffer, without `into`
};

}  // namespace qel
