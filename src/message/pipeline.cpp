#include "message/pipeline.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstring>

#include "message/frame_splitter.h"
#include "message/framing.h"
#include "message/seal.h"
#include "message/zstd_codec.h"
#include "util/errors.h"
#include "util/stats.h"
#include "util/worker_pool.h"

namespace qel {

// ---- Sealing ----

struct SealPipeline::Slot {
    std::shared_ptr<const void> owner;  // keeps `payload` until it is sealed
    ByteSpan payload;
    std::optional<Bytes> frame;  // length and sealed message, once done
    bool done = false;
};

SealPipeline::SealPipeline(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream, SealParams seal,
                           MessageNonce nonce, std::uint64_t firstSeq, CipherPtr cipher, std::size_t depth)
    : executor_(std::move(executor)),
      stream_(std::move(stream)),
      seal_(std::make_shared<const SealParams>(std::move(seal))),
      nonce_(nonce),
      nextSeq_(firstSeq),
      cipher_(std::move(cipher)),
      depth_(std::max<std::size_t>(depth, 1)) {}

std::shared_ptr<SealPipeline> SealPipeline::start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                                  SealParams seal, MessageNonce nonce, std::uint64_t firstSeq,
                                                  CipherPtr cipher, std::size_t depth) {
    std::shared_ptr<SealPipeline> self(new SealPipeline(executor, std::move(stream), std::move(seal), nonce, firstSeq,
                                                        std::move(cipher), depth));
    asio::co_spawn(executor, writeLoop(self), asio::detached);
    return self;
}

asio::awaitable<bool> SealPipeline::push(ByteSpan payload) {
    auto copy = std::make_shared<const Bytes>(payload.begin(), payload.end());
    const ByteSpan bytes(*copy);
    return push(std::move(copy), bytes);
}

asio::awaitable<bool> SealPipeline::push(std::shared_ptr<const void> owner, ByteSpan payload) {
    auto self = shared_from_this();
    while (!failedOrStopped() && slots_.size() >= depth_) co_await changed_.wait(std::nullopt);
    if (failedOrStopped()) co_return false;

    auto slot = std::make_shared<Slot>();
    slot->owner = std::move(owner);
    slot->payload = payload;
    slots_.push_back(slot);
    seqPair pair{nextSeq_++, 0};
    auto seal = [slot, pair, params = seal_, nonce = nonce_, cipher = cipher_]() mutable {
        return detail::sealFrame(*params, slot->payload, ByteSpan(nonce), pair, cipher.get());
    };
    auto done = [self, slot](std::optional<Bytes> frame) {
        if (frame) stats::add(stats::counters().messagesSealed);
        slot->frame = std::move(frame);
        slot->done = true;
        slot->owner.reset();
        slot->payload = {};
        self->changed_.notifyAll();
    };
    const bool alone = slots_.size() == 1 && !writing_;
    offloadThen(executor_, std::move(seal), std::move(done), alone);
    co_return true;
}

asio::awaitable<bool> SealPipeline::drain() {
    auto self = shared_from_this();
    while (!failedOrStopped() && (!slots_.empty() || writing_)) co_await changed_.wait(std::nullopt);
    co_return !failed_ && slots_.empty() && !writing_;
}

void SealPipeline::stop() {
    stopped_ = true;
    changed_.notifyAll();
}

asio::awaitable<void> SealPipeline::writeLoop(std::shared_ptr<SealPipeline> self) {
    for (;;) {
        while (!self->failedOrStopped() && (self->slots_.empty() || !self->slots_.front()->done))
            co_await self->changed_.wait(std::nullopt);
        if (self->failedOrStopped()) break;

        // Every frame that is ready, in order, as one write (frames taken up to
        // kPipelineWriteBytes), handed to the stream in place as a gathered write.
        self->frames_.clear();
        std::size_t total = 0;
        while (!self->slots_.empty() && self->slots_.front()->done && (total == 0 || total < kPipelineWriteBytes)) {
            const std::shared_ptr<Slot> slot = std::move(self->slots_.front());
            self->slots_.pop_front();
            if (!slot->frame) {
                self->failed_ = true;
                break;
            }
            total += slot->frame->size();
            self->frames_.push_back(std::move(*slot->frame));
        }
        if (self->failed_) break;
        self->writing_ = true;
        self->changed_.notifyAll();  // room for more pushes while this is written
        std::error_code ec;
        // The frames' bytes one after the other, each write ending where the
        // stream prefers: the parts of each write in `parts_`.
        std::size_t at = 0, offset = 0;
        for (std::size_t left = total; left > 0 && !ec;) {
            std::size_t n = left;
            if (const std::size_t limit = self->stream_->preferredWriteLimit(); limit > 0) n = std::min(n, limit);
            self->parts_.clear();
            for (std::size_t want = n; want > 0;) {
                const Bytes& frame = self->frames_[at];
                const std::size_t m = std::min(want, frame.size() - offset);
                self->parts_.push_back(ByteSpan(frame).subspan(offset, m));
                want -= m;
                offset += m;
                if (offset == frame.size()) {
                    ++at;
                    offset = 0;
                }
            }
            ec = co_await self->stream_->writeGathered(self->parts_);
            if (!ec) ++self->writes_;
            left -= n;
        }
        self->writing_ = false;
        if (ec) {
            self->failed_ = true;
            break;
        }
        self->changed_.notifyAll();
    }
    self->slots_.clear();
    self->changed_.notifyAll();
}

// ---- Opening ----

struct OpenPipeline::Slot {
    // The message as read: in place in a buffer of the stream's that `owner`
    // keeps, or (for one that arrived in two or more) put together in `joined`.
    // Once opened, the payload lies in the message if it came uncompressed,
    // else in a buffer of `record`; the slot keeps it there until it is
    // handed out (as the owner of the OpenedPayload).
    std::span<std::uint8_t> message;
    std::shared_ptr<void> owner;
    std::size_t ownerSize = 0;  // bytes of the received buffer `owner` keeps
    Bytes joined;
    std::size_t size = 0;    // of the message as read
    std::size_t charge = 0;  // counted in heldBytes_: the most it opens to, then its payload
    bool counted = false;    // in slots_ and so in heldBytes_
    detail::OpenedRecord record;
    bool opened = false;  // envelope, signature and record passed
    bool done = false;

    bool payloadInMessage() const {
        const ByteSpan payload = *record.payload;
        return !message.empty() && payload.data() >= message.data() &&
               payload.data() + payload.size() <= message.data() + message.size();
    }
};

OpenPipeline::OpenPipeline(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream, MessageNonce nonce,
                           std::uint64_t lastSeq, CipherPtr cipher, PeerKey verifyKey, std::size_t depth,
                           std::size_t readAhead)
    : executor_(std::move(executor)),
      stream_(std::move(stream)),
      nonce_(nonce),
      pair_{0, lastSeq},
      cipher_(std::move(cipher)),
      verifyKey_(verifyKey),
      depth_(std::max<std::size_t>(depth, 1)),
      readAhead_(readAhead) {}

std::shared_ptr<OpenPipeline> OpenPipeline::start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                                  MessageNonce nonce, std::uint64_t lastSeq, CipherPtr cipher,
                                                  PeerKey verifyKey, std::size_t depth, std::size_t readAhead) {
    std::shared_ptr<OpenPipeline> self(new OpenPipeline(executor, std::move(stream), nonce, lastSeq, std::move(cipher),
                                                        verifyKey, depth, readAhead));
    asio::co_spawn(executor, readLoop(self), asio::detached);
    return self;
}

void OpenPipeline::stop() {
    stopped_ = true;
    changed_.notifyAll();
}

asio::awaitable<void> OpenPipeline::readLoop(std::shared_ptr<OpenPipeline> self) {
    // The buffer last received from the stream, whose bytes not yet cut into
    // messages the splitter holds (with a message that goes on past it, being
    // put together). Each exists only while data flows: an idle stream waits
    // in readHeld without holding a buffer here (nor in a MuxStream).
    ByteStream::Held held;
    MessageFrameSplitter splitter(self->cipher_ != nullptr);
    auto full = [&] { return self->slots_.size() >= self->depth_ || self->heldBytes_ >= self->readAhead_; };
    for (;;) {
        while (!self->stopped_ && !self->refused_ && full()) co_await self->changed_.wait(std::nullopt);
        if (self->stopped_ || self->refused_) break;

        // Cut every message in what was received, as far as there is room.
        bool bad = false;
        while (splitter.inputLeft() && !full()) {
            MessageCut cut = splitter.next();
            if (cut.kind == MessageCut::Kind::needMore) break;
            auto slot = std::make_shared<Slot>();
            if (cut.kind == MessageCut::Kind::refused) {
                slot->done = true;  // refused, as it stands
                self->slots_.push_back(slot);
                bad = true;
                break;
            }
            slot->size = cut.message.size();
            slot->message = cut.message;
            if (cut.inInput) {
                // Wholly in this buffer: opened where it lies.
                slot->owner = held.owner;
                slot->ownerSize = held.bytes.size();
            } else {
                slot->joined = std::move(cut.gathered);
            }
            self->startOpening(std::move(slot));
        }
        if (bad) break;
        if (!splitter.inputLeft()) held = {};  // the messages in it keep it while they are opened
        if (full()) continue;

        auto [next, ec] = co_await self->stream_->readHeld();
        if (ec == Errc::endOfStream && splitter.betweenMessages()) self->endOfStream_ = true;
        if (ec || self->stopped_) break;
        held = std::move(next);
        splitter.feed(held.bytes);
    }
    self->ended_ = true;
    self->changed_.notifyAll();
}

void OpenPipeline::startOpening(std::shared_ptr<Slot> slot) {
    // Until it is opened, a message counts as the most it can open to.
    slot->charge = std::max(slot->size, kZstdMaxOutput);
    slot->counted = true;
    heldBytes_ += slot->charge;
    slots_.push_back(slot);
    auto open = [slot, cipher = cipher_, key = verifyKey_] {
        auto plain = detail::openEnvelopeInPlace(slot->message, cipher.get());
        if (!plain || !detail::openRecordInPlace(*plain, slot->record, ByteSpan(key))) return false;
        // A payload left in a received buffer keeps all of it alive until it
        // is handed out; one that is small beside that buffer is copied out,
        // so what is kept stays within four times what heldBytes counts.
        if (slot->record.payload && slot->owner && slot->payloadInMessage() &&
            slot->record.payload->size() * 4 < slot->ownerSize) {
            slot->record.joined.assign(slot->record.payload->begin(), slot->record.payload->end());
            slot->record.payload = ByteSpan(slot->record.joined);
        }
        return true;
    };
    auto done = [self = shared_from_this(), slot](bool opened) {
        slot->opened = opened;
        slot->done = true;
        if (!opened || !slot->record.payload || !slot->payloadInMessage()) {
            slot->message = {};
            slot->owner.reset();
            slot->joined = Bytes();
        }
        if (slot->counted) {
            const std::size_t payload = opened && slot->record.payload ? slot->record.payload->size() : 0;
            self->heldBytes_ = self->heldBytes_ - slot->charge + payload;
            slot->charge = payload;
        }
        self->changed_.notifyAll();
    };
    const bool alone = slots_.size() == 1;
    offloadThen(executor_, std::move(open), std::move(done), alone);
}

asio::awaitable<std::optional<std::vector<OpenedPayload>>> OpenPipeline::next() {
    auto self = shared_from_this();
    std::vector<OpenedPayload> payloads;
    for (;;) {
        while (!refused_ && !slots_.empty() && slots_.front()->done) {
            std::shared_ptr<Slot> slot = std::move(slots_.front());
            slots_.pop_front();
            heldBytes_ -= slot->charge;
            slot->counted = false;
            if (!slot->opened || !detail::acceptRecord(slot->record, ByteSpan(nonce_), pair_)) {
                refused_ = true;
                for (auto& rest : slots_) rest->counted = false;
                slots_.clear();
                heldBytes_ = 0;
                changed_.notifyAll();
                break;
            }
            stats::add(stats::counters().messagesOpened);
            const ByteSpan payload = *slot->record.payload;
            payloads.push_back(OpenedPayload{std::move(slot), payload});
        }
        if (!payloads.empty()) {
            changed_.notifyAll();  // room for the reader
            co_return payloads;
        }
        if (refused_ || stopped_ || (ended_ && slots_.empty())) co_return std::nullopt;
        co_await changed_.wait(std::nullopt);
    }
}

}  // namespace qel
