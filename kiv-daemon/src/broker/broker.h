#pragma once
// Broker: the reference-counted broker state. It owns the local socket that
// brain clients connect to, the terminal session table, the effect journal
// and, optionally, a network host. `serve` accepts control
// connections and gives each a thread running `handle_conn`, which checks the
// client's Hello, dispatches request frames one at a time on their kind, and
// cleans up when the client goes away. There is no stop: a broker lives as
// long as any reference, and its serve thread holds one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "broker/broker_writer.h"
#include "broker/effect.h"
#include "broker/outputlog.h"
#include "broker/session.h"
#include "net/nethost.h"
#include "proto/frame.h"
#include "proto/transport.h"

namespace kiv {

struct SessionTable;  // the terminal sessions of a broker (broker_sessions.h)

// What a request handler returns: success with an optional value the
// connection records for its clean-up (a session id from "spawn" and
// "subscribe", a stream id from "net-stream-subscribe"), or the error text
// that goes back to the client as one "error" frame.
using HandlerResult = std::expected<std::optional<std::uint64_t>, std::string>;

class Broker {
public:
    static constexpr std::size_t DEFAULT_RING_CAP = 4096;

    // Binds the listener on the socket name and opens the journal at the path.
    // Errors: the listener's creation or the journal's open or replay.
    static IoResult<std::shared_ptr<Broker>> bind(std::string_view socket_name,
                                                  const std::filesystem::path& journal_path,
                                                  std::shared_ptr<NetHost> net);
    // `bind` without a network host: "net-status" answers enabled false and
    // every other network request a "net disabled" error.
    static IoResult<std::shared_ptr<Broker>> bind_netless(std::string_view socket_name,
                                                          const std::filesystem::path& journal_path);
    // `bind` with the ring capacity of every session and the time a session's
    // controller may take nothing before it is detached (OutputLog), which
    // tests shorten.
    static IoResult<std::shared_ptr<Broker>> bind_with_ring_cap(
        std::string_view socket_name, const std::filesystem::path& journal_path, std::shared_ptr<NetHost> net,
        std::size_t ring_cap, std::chrono::milliseconds controller_stall = OutputLog::CONTROLLER_STALL);

    // Accepts connections forever, one detached thread each; returns only with
    // the error of a failed accept. A shortage of descriptors or memory is no
    // failure: accepting pauses briefly and goes on, and each such episode
    // writes one "ACCEPT_PAUSED:" line to standard error. A connection that
    // gets no thread is closed at once with one "CONNECTION_DROPPED:" line;
    // accepting goes on.
    static IoError serve(const std::shared_ptr<Broker>& broker);
    // How many pauses for a shortage accepting has waited out so far.
    std::uint64_t accept_pauses() const { return accept_pauses_.load(std::memory_order_relaxed); }

    const std::shared_ptr<EffectJournal>& journal() const { return journal_; }
    // The network host, or null for a netless broker. Set at bind, never changed.
    NetHost* net() const { return net_.get(); }
    const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }
    std::size_t ring_cap() const { return ring_cap_; }
    std::chrono::milliseconds controller_stall() const { return controller_stall_; }
    // Next session id (the first is 1; 0 keys network effects).
    std::uint64_t take_session_id() { return next_session_id_.fetch_add(1, std::memory_order_relaxed); }
    // Set-once restart flag; no code path sets it yet.
    const std::shared_ptr<std::atomic<bool>>& restart_flag() const { return restart_flag_; }

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

private:
    Broker(LocalListener listener, std::shared_ptr<EffectJournal> journal, std::shared_ptr<NetHost> net,
           std::size_t ring_cap, std::chrono::milliseconds controller_stall);

    LocalListener listener_;
    std::shared_ptr<SessionTable> sessions_;
    std::atomic<std::uint64_t> next_session_id_{1};
    std::atomic<std::uint64_t> accept_pauses_{0};
    std::size_t ring_cap_;
    std::chrono::milliseconds controller_stall_;
    std::shared_ptr<EffectJournal> journal_;
    std::shared_ptr<NetHost> net_;
    std::shared_ptr<std::atomic<bool>> restart_flag_;
};

// Serves one control connection until its stream ends. Errors: the failed
// Hello (the connection is closed without any frame to the client).
IoResult<void> handle_conn(const std::shared_ptr<Broker>& broker, LocalStream stream);

// The payload of a request decoded as T; error: "bad {kind} payload: {}".
template <class T>
std::expected<T, std::string> decode_payload(const Envelope& request) {
    auto decoded = json::decode<T>(request.payload);
    if (!decoded) return std::unexpected("bad " + request.kind + " payload: " + decoded.error().fmt());
    return std::move(*decoded);
}

}  // namespace kiv
