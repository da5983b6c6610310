// Internal to the multiplexer: the state and tasks of one session, shared by
// the MuxSession handle, its streams and its own coroutines (which keep it
// alive until they end after the session is closed).
#pragma once

#include <algorithm>

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>

#include "mux/mux_frame.h"
#include "mux/mux_frame_reader.h"
#include "mux/mux_keep_alive.h"
#include "mux/mux_session.h"
#include "mux/mux_writer_queue.h"

namespace qel::detail {

class MuxDriver : public std::enable_shared_from_this<MuxDriver> {
public:
    MuxDriver(asio::any_io_executor executor, MuxRole role, std::shared_ptr<ByteStream> transport, const MuxConfig& config);
    void start();

    asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> open();
    asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> accept();
    std::error_code close();
    bool isClosed() const { return closed_; }
    bool closedIdle() const { return closedIdle_; }
    OneShotSignal& closedSignal() { return closedSignal_; }
    void setNextStreamId(std::uint32_t id) { nextId_ = id; }
    // Opens that can still succeed: the ids of this side's series after the last one taken.
    std::uint32_t streamIdsLeft() const { return idsExhausted_ ? 0 : (UINT32_MAX - nextId_) / 2; }
    std::size_t streamCount() const { return streams_.size(); }
    // Until the stream table is empty or the session is closed.
    asio::awaitable<void> streamsEnded();

    // For streams.
    const MuxConfig& config() const { return config_; }
    // Queues a frame (waiting for room if both bounds are full) and waits until
    // it is written. Waits end on `deadline` (read anew after every wake-up of
    // `wake`), the session's close or its write error. A frame whose submitter
    // gives up stays queued and still goes out (its payload copied first); a
    // frame already being written is waited for. `dataOf`: a data frame of this
    // stream, not queued once the stream is closed (or closed for writing).
    asio::awaitable<std::error_code> submit(const std::shared_ptr<OutFrame>& frame, AsyncEvent& wake,
                                            const Deadline& deadline, const MuxStream* dataOf);
    // Queues a StreamClose without waiting for it to be written.
    std::error_code queueStreamClose(std::uint32_t streamId);
    // Queues a frame without waiting for it to be written: at once when there
    // is room, else by a task of its own that waits in line for room until
    // `deadline`. Fails as closed, or with the write error, when it cannot
    // join (the frame is then done with that error).
    std::error_code queueWithoutWaiting(std::shared_ptr<OutFrame> frame, Deadline deadline);
    void releaseBudget(std::size_t bytes);
    // Self-sizing windows: on when the config names a cap.
    bool adaptiveWindows() const { return config_.streamWindowCap > 0; }
    Clock::duration roundTripTime() const { return io_->roundTripTime(); }
    std::size_t transportWriteLimit() const { return io_->preferredWriteLimit(); }
    // Credit for a stream's growth, up to `wanted` bytes (what the pool has
    // left when that is less): it raises the session budget by as much.
    std::int64_t takeCredit(std::int64_t wanted);
    // A stream's credit back, when it ends: the budget falls by as much.
    void giveCredit(std::int64_t bytes);
    // Self-sizing windows: the largest window a stream of this session grew
    // to, where later streams' growth heads at once.
    std::uint32_t grownWindow() const { return grownWindow_; }
    void noteGrownWindow(std::uint32_t window) { grownWindow_ = std::max(grownWindow_, window); }
    void forgetStream(const MuxStream& stream);
    std::error_code receiveError() const { return protocolError_ ? protocolError_ : readError_; }
    std::error_code writeError() const { return writeError_; }

private:
    static asio::awaitable<void> receiveLoop(std::shared_ptr<MuxDriver> self);
    static asio::awaitable<void> writerLoop(std::shared_ptr<MuxDriver> self);
    static asio::awaitable<void> pingLoop(std::shared_ptr<MuxDriver> self);
    static asio::awaitable<void> idleLoop(std::shared_ptr<MuxDriver> self);
    static asio::awaitable<void> submitDetached(std::shared_ptr<MuxDriver> self, std::shared_ptr<OutFrame> frame,
                                                Deadline deadline);
    asio::awaitable<void> receive();
    // The rules of one received frame other than StreamOpen (which may wait
    // for room in the accept queue and so is receive()'s own).
    void applyFrame(MuxFrame& frame);
    asio::awaitable<void> write();

    // Why a frame may not join the writer's queue now (none when it may).
    std::error_code refusal(const MuxStream* dataOf) const;
    static void wake(const MuxQueueWakes& wakes, AsyncEvent& writer);
    void wakeRoomWaiters();
    void failQueued(std::error_code ec);
    void recordReceiveFailure(std::error_code& slot, std::error_code ec);
    void removeOpened(std::uint32_t id, const std::shared_ptr<MuxStream>& stream);

    asio::any_io_executor executor_;
    std::shared_ptr<ByteStream> io_;
    MuxConfig config_;
    MuxKeepAlive keepAlive_;

    std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
    std::uint32_t nextId_;
    bool idsExhausted_ = false;
    std::int64_t receiveBudget_;
    std::shared_ptr<MuxCreditPool> creditPool_;  // adaptive windows only
    std::int64_t credit_ = 0;                    // what this session's streams hold
    std::uint32_t grownWindow_ = 0;
    std::deque<std::shared_ptr<MuxStream>> acceptQueue_;
    std::error_code readError_, writeError_, protocolError_;
    bool closed_ = false;
    bool closedIdle_ = false;  // closed by the idle check
    OneShotSignal closedSignal_;

    // The writer's queue; its waiters are AsyncEvents.
    MuxWriterQueue queue_;

    AsyncEvent writerEvent_;      // frames to write, close
    AsyncEvent acceptEvent_;      // accept queue, receive failure, close
    AsyncEvent acceptRoomEvent_;  // room in the accept queue, close
    AsyncEvent budgetEvent_;      // budget above 0, close
    AsyncEvent streamsEvent_;     // a stream left the table, close
};

}  // namespace qel::detail
