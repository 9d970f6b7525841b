#pragma once
// The QUIC core: an endpoint's event loop, its connections and streams.
// Private to platform/quic. Operations called from other threads either poll
// (returning a value, or nothing after registering a wake that is set once
// when the state changes; an empty wake registers nothing, so a caller may
// look first and pay for a wake only when it must wait) or post work to the
// loop with a completion callback that runs on the loop thread. Completion
// callbacks must be cheap and must not call back into the core under the
// caller's locks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "quic/types.h"
#include "rt/sync.h"

namespace kiv::quic::detail {

// How many times the timer of a connection has been armed in this process,
// for tests (each arm costs the loop a system call).
std::uint64_t timer_arms();

// Wake: what a poll that found nothing keeps to tell its waiter that the
// state changed: the waiter's Completion, set when woken. An empty wake only
// asks. (A Completion rather than any callable: keeping one costs no
// allocation of its own.)
class Wake {
public:
    Wake() = default;
    explicit Wake(rt::Completion<bool> woke) : woke_(std::move(woke)) {}
    explicit operator bool() const { return woke_.has_value(); }
    void operator()() const {
        if (woke_) woke_->set(true);
    }

private:
    std::optional<rt::Completion<bool>> woke_;
};

class EndpointCore;
class ConnCore;
class StreamCore;
// DialGroup: the attempts of one dial, which settle among themselves on the
// loop thread which of them may complete its handshake. Loop-only inside.
class DialGroup;
std::shared_ptr<DialGroup> make_dial_group();

template <class T>
using Poll = std::optional<T>;

// Runs the wakes collected in `wakes` and empties it.
void run_wakes(std::vector<Wake>& wakes);
// Moves every waiter of `from` to the end of `into`.
void take_waiters(std::vector<Wake>& from, std::vector<Wake>& into);

// ConnRef: one application handle on a connection. When the last one goes
// the connection is closed (code 0, empty reason).
class ConnRef {
public:
    ConnRef() = default;
    explicit ConnRef(std::shared_ptr<ConnCore> c);
    ConnRef(const ConnRef& o);
    ConnRef(ConnRef&& o) noexcept = default;
    ConnRef& operator=(const ConnRef& o);
    ConnRef& operator=(ConnRef&& o) noexcept;
    ~ConnRef();
    ConnCore* operator->() const { return c_.get(); }
    ConnCore& operator*() const { return *c_; }
    explicit operator bool() const { return static_cast<bool>(c_); }
    const std::shared_ptr<ConnCore>& core() const { return c_; }

private:
    void drop();
    std::shared_ptr<ConnCore> c_;
};

using StreamPtr = std::shared_ptr<StreamCore>;

class EndpointCore {
public:
    // Errors: as Endpoint::bind.
    static std::expected<std::shared_ptr<EndpointCore>, Error> bind(const EndpointConfig& cfg);
    virtual ~EndpointCore() = default;

    virtual const PeerId& id() const = 0;
    virtual std::vector<SocketAddr> local_addrs() const = 0;
    // Starts one dial attempt at `addr`, one of `group`'s. The connection
    // exists at once (so dropping its ConnRef abandons the attempt);
    // poll_established on it reports the outcome.
    virtual ConnRef connect(const PeerId& peer, SocketAddr addr, std::string alpn,
                            std::shared_ptr<DialGroup> group) = 0;
    // The address lookup for `peer` (endpoints of this process, then the
    // machine-local directory); `done` runs on the loop thread with what was
    // found, which may be nothing.
    virtual void lookup(const PeerId& peer, std::function<void(std::vector<SocketAddr>)> done) = 0;
    // The next incoming attempt, or a null ConnRef once the endpoint stopped
    // accepting.
    virtual Poll<ConnRef> poll_accept(Wake wake) = 0;
    // Stops accepting: pending and future accepts get the null ConnRef and
    // waiting attempts are refused. Existing connections go on.
    virtual void stop_accepting() = 0;
    // As Endpoint::handshakes_in_progress; any thread.
    virtual std::size_t handshakes_in_progress() const = 0;
};

class ConnCore {
public:
    virtual ~ConnCore() = default;

    // Handshake outcome: the dialing side is done at handshake confirmed, the
    // accepting side once the client's key is verified. Errors: as
    // Endpoint::connect and Incoming::accept.
    virtual Poll<std::expected<void, Error>> poll_established(Wake wake) = 0;
    virtual PeerId remote_id() const = 0;         // valid once established
    virtual std::string alpn() const = 0;         // valid once established
    virtual std::vector<SocketAddr> remote_addrs() const = 0;  // empty once closed
    // True once a dial attempt has taken handshake data in a packet from the
    // address it dialed.
    virtual bool answered() const = 0;
    // True when a dial attempt was dropped for another attempt of its dial
    // (which heard the peer first): its failure says nothing of its address.
    virtual bool superseded() const = 0;
    // True when a dial attempt failed because it reached this endpoint itself.
    virtual bool reached_self() const = 0;
    virtual bool is_server() const = 0;

    // Opens a bidirectional stream without waiting; `done` runs on the loop
    // thread. Errors: "the peer allows at most N open streams on this
    // connection", a closed connection.
    virtual void open_bi(std::function<void(IoResult<StreamPtr>)> done) = 0;
    virtual Poll<IoResult<StreamPtr>> poll_accept_bi(Wake wake) = 0;

    virtual void close(std::uint64_t code, std::string reason) = 0;
    virtual Poll<CloseInfo> poll_closed(Wake wake) = 0;

    // Streams. A read of 0 bytes into a non-empty buffer is the end of the
    // stream; a write joins the send buffer whole, once its bytes fit beside
    // those held (a write larger than the buffer once it is empty), and
    // waits with nothing taken until then.
    virtual Poll<IoResult<std::size_t>> poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) = 0;
    // The bytes waiting, at most `max` (0 is taken as 1), in a vector of
    // exactly their length; none at the end of the stream. Errors: as poll_read.
    virtual Poll<IoResult<std::optional<std::vector<std::uint8_t>>>> poll_read_chunk(StreamCore& s, std::size_t max,
                                                                                    Wake wake) = 0;
    virtual Poll<IoResult<std::size_t>> poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) = 0;
    // Errors: "stream already finished", a stopped stream, a closed connection.
    virtual IoResult<void> finish(StreamCore& s) = 0;
    // The application dropped its half: an unfinished send half is reset,
    // an unread receive half tells the peer to stop sending.
    virtual void release_send(StreamCore& s) = 0;
    virtual void release_recv(StreamCore& s) = 0;
    virtual std::int64_t stream_id(const StreamCore& s) const = 0;
    // The bytes received on the stream and not yet read.
    virtual std::size_t buffered(const StreamCore& s) const = 0;

    // Application handle count (ConnRef).
    virtual void acquire() = 0;
    virtual void release() = 0;
};

}  // namespace kiv::quic::detail
