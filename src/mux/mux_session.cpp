/*
 * Forwards the session handle's calls to a shared MuxDriver, which holds the state and runs the
 * coroutines. create() builds and starts that driver, and the destructor closes it if nothing has
 * done so before.
 */
#include "mux/mux_session.h"

#include "mux/mux_driver.h"

namespace qel {

std::expected<std::unique_ptr<MuxSession>, std::error_code> MuxSession::create(asio::any_io_executor executor,
                                                                               MuxRole role,
                                                                               std::shared_ptr<ByteStream> transport,
                                                                               const MuxConfig& config) {
    if (auto ec = validateMuxConfig(config)) return std::unexpected(ec);
    // Both refusals come before the driver exists, so there is no running coroutine to stop.
    if (!transport) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto core = std::make_shared<detail::MuxDriver>(std::move(executor), role, std::move(transport), config);
    // Kept apart from construction because shared_from_this works only once a shared_ptr owns the
    // driver, and its loops take such a pointer.
    core->start();
    return std::unique_ptr<MuxSession>(new MuxSession(std::move(core)));
}

MuxSession::~MuxSession() {
    if (!core_->isClosed()) core_->close();
}

asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> MuxSession::open() { return core_->open(); }

asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> MuxSession::accept() {
    return core_->accept();
}

bool MuxSession::isClosed() const { return core_->isClosed(); }
bool MuxSession::closedIdle() const { return core_->closedIdle(); }

OneShotSignal& MuxSession::closedSignal() { return core_->closedSignal(); }

std::error_code MuxSession::close() { return core_->close(); }

std::uint32_t MuxSession::streamIdsLeft() const { return core_->streamIdsLeft(); }
std::size_t MuxSession::streamCount() const { return core_->streamCount(); }
asio::awaitable<void> MuxSession::streamsEnded() { return core_->streamsEnded(); }

// For example, after 4294967291 streamIdsLeft() gives (4294967295 - 4294967291) / 2 = 2, unless
// the ids were already marked exhausted.
void MuxSession::setNextStreamId(std::uint32_t id) { core_->setNextStreamId(id); }

}  // namespace qel
