#include "quic/quic.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "quic/detail/core.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace kiv::quic {

namespace {

using detail::ConnRef;
using detail::StreamCore;
using detail::Wake;

// Polls until the core has a value, sleeping on a Completion in between.
// Each round looks once without a wake first: a value that is already there
// (the common case on a busy stream) costs no Completion.
template <class F>
auto wait_for(F poll) -> rt::Task<typename std::invoke_result_t<F&, Wake>::value_type> {
    for (;;) {
        if (auto r = poll(Wake())) co_return std::move(*r);
        rt::Completion<bool> woke;
        if (auto r = poll(Wake(woke))) co_return std::move(*r);
        co_await woke.wait();
    }
}

// One task frame per read: the poll, with what it holds, lives in wait_for's.
rt::Task<IoResult<std::size_t>> read_some_impl(std::shared_ptr<ConnRef> c, std::shared_ptr<StreamCore> s,
                                               std::span<std::byte> buf) {
    return wait_for(
        [c = std::move(c), s = std::move(s), buf](Wake w) { return (*c)->poll_read(*s, buf, std::move(w)); });
}

rt::Task<IoResult<void>> write_all_impl(std::shared_ptr<ConnRef> c, std::shared_ptr<StreamCore> s,
                                        std::span<const std::byte> data) {
    if (data.empty()) {
        // Still report a finished or failed stream.
        auto r = (*c)->poll_write(*s, data, Wake());
        if (r && !*r) co_return std::unexpected(r->error());
        co_return IoResult<void>{};
    }
    while (!data.empty()) {
        auto r = co_await wait_for([&](Wake w) { return (*c)->poll_write(*s, data, std::move(w)); });
        if (!r) co_return std::unexpected(r.error());
        data = data.subspan(*r);
    }
    co_return IoResult<void>{};
}

rt::Task<IoResult<BiStream>> open_impl(std::shared_ptr<ConnRef> c) {
    rt::Completion<IoResult<detail::StreamPtr>> done;
    // The waiter may go away (its bound passed) before the posted open has
    // run: the stream opened then is let go again. The rollback holds the
    // core, not a handle, so a pending open never keeps the connection open.
    done.on_unclaimed([core = c->core()](IoResult<detail::StreamPtr>&& r) {
        if (r) {
            core->release_send(**r);
            core->release_recv(**r);
        }
    });
    (*c)->open_bi([done](IoResult<detail::StreamPtr> r) { done.set(std::move(r)); });
    auto r = co_await done.wait();
    if (!r) co_return std::unexpected(r.error());
    co_return BiStream{SendStream(c, *r), RecvStream(c, *r)};
}

rt::Task<IoResult<BiStream>> accept_bi_impl(std::shared_ptr<ConnRef> c) {
    auto r = co_await wait_for([&](Wake w) { return (*c)->poll_accept_bi(std::move(w)); });
    if (!r) co_return std::unexpected(r.error());
    co_return BiStream{SendStream(c, *r), RecvStream(c, *r)};
}

rt::Task<CloseInfo> closed_impl(std::shared_ptr<ConnRef> c) {
    co_return co_await wait_for([&](Wake w) { return (*c)->poll_closed(std::move(w)); });
}

rt::Task<std::expected<Connection, Error>> established_impl(std::shared_ptr<ConnRef> c) {
    auto r = co_await wait_for([&](Wake w) { return (*c)->poll_established(std::move(w)); });
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(c);
}

// How long a dial waits for an answer at its newest address before it
// starts the next one beside it: long enough that a path of an ordinary
// round trip answers first, so a dial seldom sends to more addresses than
// it needs. It is not what keeps a dial to one connection: the attempts
// settle that among themselves whatever their round trips (the first to
// hear the peer drops the ones still unanswered, the first to prove its
// key drops the rest, each before its Finished goes out).
constexpr auto NEXT_ADDRESS_DELAY = std::chrono::milliseconds(250);

// Which of two failed attempts says more about the dial, higher first: an
// answer that went wrong (another key, a refusal, a close), then a path with
// no route or no local socket, then one that reached this endpoint itself
// (the peer's old address, now this endpoint's), then one that heard
// nothing until it timed out.
int failure_weight(const Error& e, const detail::ConnCore& c) {
    if (e.kind == Error::Kind::TimedOut && !c.answered()) return 0;
    if (c.reached_self()) return 1;
    if (e.kind == Error::Kind::NoAddress) return 2;
    return 3;
}

rt::Task<bool> woken(rt::Completion<bool> woke) { co_return co_await woke.wait(); }

// One dial: attempts at the addresses in their order, each next one once
// the ones before have failed, or have stayed unanswered for
// NEXT_ADDRESS_DELAY. The first handshake that proves `peer` is the
// connection; the other attempts are dropped as it proves it (an attempt
// dropped so gives its address back, for when the one that heard fails
// after all). It has no time limit of its own: an attempt that never
// hears back waits as long as the caller lets the dial run.
rt::Task<std::expected<Connection, Error>> dial_impl(std::shared_ptr<detail::EndpointCore> core, PeerId peer,
                                                     std::vector<SocketAddr> addrs, std::string alpn) {
    if (alpn.empty() || alpn.size() > 31) co_return std::unexpected(Error{Error::Kind::Config, "bad ALPN identifier"});
    if (addrs.empty()) {
        rt::Completion<std::vector<SocketAddr>> found;
        core->lookup(peer, [found](std::vector<SocketAddr> a) { found.set(std::move(a)); });
        addrs = co_await found.wait();
        if (addrs.empty())
            co_return std::unexpected(Error{Error::Kind::NoAddress, "no address known for endpoint " + peer_id_hex(peer)});
    }
    std::vector<SocketAddr> order;
    for (const auto& a : addrs)
        if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);

    struct Attempt {
        std::shared_ptr<ConnRef> conn;
        std::size_t index;  // into order
    };
    const auto group = detail::make_dial_group();
    std::vector<Attempt> running;
    std::vector<bool> tried(order.size(), false);
    const auto next_untried = [&] { return std::find(tried.begin(), tried.end(), false) - tried.begin(); };
    std::optional<Error> failure;
    int failure_rank = 0;
    auto newest_at = std::chrono::steady_clock::now();
    for (;;) {
        for (auto it = running.begin(); it != running.end();) {
            auto r = (*it->conn)->poll_established(Wake());
            if (!r) {
                ++it;
                continue;
            }
            if (*r) co_return Connection(it->conn);
            const detail::ConnCore& c = **it->conn;
            if (c.superseded()) {
                tried[it->index] = false;
            } else if (const int w = failure_weight(r->error(), c); !failure || w > failure_rank) {
                failure = r->error();
                failure_rank = w;
            }
            it = running.erase(it);
        }
        const bool unanswered =
            std::none_of(running.begin(), running.end(), [](const Attempt& a) { return (*a.conn)->answered(); });
        const auto now = std::chrono::steady_clock::now();
        const auto next = static_cast<std::size_t>(next_untried());
        if (next < order.size() && (running.empty() || (unanswered && now - newest_at >= NEXT_ADDRESS_DELAY))) {
            tried[next] = true;
            running.push_back({std::make_shared<ConnRef>(core->connect(peer, order[next], alpn, group)), next});
            newest_at = now;
            continue;
        }
        if (running.empty()) co_return std::unexpected(std::move(*failure));
        rt::Completion<bool> woke;
        bool changed = false;
        for (const auto& a : running)
            if ((*a.conn)->poll_established(Wake(woke))) changed = true;
        if (changed) continue;
        if (next < order.size() && unanswered)
            (void)co_await rt::timeout(newest_at + NEXT_ADDRESS_DELAY - now, woken(woke));
        else
            (void)co_await woke.wait();
    }
}

}  // namespace

// ---- streams ----

SendStream::SendStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}
SendStream::SendStream(SendStream&& o) noexcept : conn_(std::move(o.conn_)), s_(std::move(o.s_)) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        s_ = std::move(o.s_);
    }
    return *this;
}
SendStream::~SendStream() { release(); }
void SendStream::release() {
    if (conn_ && s_) (*conn_)->release_send(*s_);
    conn_.reset();
    s_.reset();
}

rt::Task<IoResult<void>> SendStream::write_all(std::span<const std::byte> data) {
    return write_all_impl(conn_, s_, data);
}

rt::Task<IoResult<void>> SendStream::finish() {
    return [](std::shared_ptr<ConnRef> c, std::shared_ptr<StreamCore> s) -> rt::Task<IoResult<void>> {
        co_return (*c)->finish(*s);
    }(conn_, s_);
}

std::int64_t SendStream::id() const { return s_ ? (*conn_)->stream_id(*s_) : -1; }

RecvStream::RecvStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&& o) noexcept : conn_(std::move(o.conn_)), s_(std::move(o.s_)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        s_ = std::move(o.s_);
    }
    return *this;
}
RecvStream::~RecvStream() { release(); }
void RecvStream::release() {
    if (conn_ && s_) (*conn_)->release_recv(*s_);
    conn_.reset();
    s_.reset();
}

rt::Task<IoResult<std::size_t>> RecvStream::read_some(std::span<std::byte> buf) {
    return read_some_impl(conn_, s_, buf);
}

rt::Task<IoResult<void>> RecvStream::read_exact(std::span<std::byte> buf) {
    return [](std::shared_ptr<ConnRef> c, std::shared_ptr<StreamCore> s,
              std::span<std::byte> rest) -> rt::Task<IoResult<void>> {
        while (!rest.empty()) {
            auto r = co_await read_some_impl(c, s, rest);
            if (!r) co_return std::unexpected(r.error());
            if (*r == 0) co_return io_fail(IoKind::UnexpectedEof, "unexpected end of stream");
            rest = rest.subspan(*r);
        }
        co_return IoResult<void>{};
    }(conn_, s_, buf);
}

rt::Task<IoResult<std::optional<std::vector<std::uint8_t>>>> RecvStream::read_chunk(std::size_t max) {
    return wait_for([c = conn_, s = s_, max](Wake w) { return (*c)->poll_read_chunk(*s, max, std::move(w)); });
}

rt::Task<IoResult<std::vector<std::byte>>> RecvStream::read_to_end(std::size_t limit) {
    return [](std::shared_ptr<ConnRef> c, std::shared_ptr<StreamCore> s,
              std::size_t most) -> rt::Task<IoResult<std::vector<std::byte>>> {
        std::vector<std::byte> out;
        std::vector<std::byte> buf(MAX_CHUNK);
        for (;;) {
            auto r = co_await read_some_impl(c, s, buf);
            if (!r) co_return std::unexpected(r.error());
            if (*r == 0) co_return out;
            if (out.size() + *r > most)
                co_return io_fail(IoKind::InvalidData, "stream longer than " + std::to_string(most) + " bytes");
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
    }(conn_, s_, limit);
}

std::size_t RecvStream::buffered() const { return s_ ? (*conn_)->buffered(*s_) : 0; }

std::int64_t RecvStream::id() const { return s_ ? (*conn_)->stream_id(*s_) : -1; }

// ---- connections ----

Connection::Connection(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
PeerId Connection::remote_id() const { return (*ref_)->remote_id(); }
std::string Connection::alpn() const { return (*ref_)->alpn(); }
std::vector<SocketAddr> Connection::remote_addrs() const { return (*ref_)->remote_addrs(); }
rt::Task<IoResult<BiStream>> Connection::open_bi() const { return open_impl(ref_); }
rt::Task<IoResult<BiStream>> Connection::accept_bi() const { return accept_bi_impl(ref_); }
void Connection::close(std::uint64_t code, std::string_view reason) const {
    (*ref_)->close(code, std::string(reason));
}
rt::Task<CloseInfo> Connection::closed() const { return closed_impl(ref_); }

Incoming::Incoming(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
rt::Task<std::expected<Connection, Error>> Incoming::accept() { return established_impl(std::move(ref_)); }
std::vector<SocketAddr> Incoming::remote_addrs() const { return ref_ ? (*ref_)->remote_addrs() : std::vector<SocketAddr>{}; }
void Incoming::close(std::uint64_t code, std::string_view reason) const {
    if (ref_) (*ref_)->close(code, std::string(reason));
}

// ---- endpoints ----

// The endpoint handles' shared part: when the last goes, accepting stops.
struct Endpoint::Shared {
    std::shared_ptr<detail::EndpointCore> core;
    ~Shared() { core->stop_accepting(); }
};

std::expected<Endpoint, Error> Endpoint::bind(const EndpointConfig& cfg) {
    auto core = detail::EndpointCore::bind(cfg);
    if (!core) return std::unexpected(core.error());
    auto shared = std::make_shared<Shared>();
    shared->core = std::move(*core);
    return Endpoint(std::move(shared));
}

const PeerId& Endpoint::id() const { return s_->core->id(); }
std::vector<SocketAddr> Endpoint::local_addrs() const { return s_->core->local_addrs(); }

rt::Task<std::expected<Connection, Error>> Endpoint::connect(const PeerId& peer, std::vector<SocketAddr> addrs,
                                                             std::string alpn) const {
    return dial_impl(s_->core, peer, std::move(addrs), std::move(alpn));
}

std::size_t Endpoint::handshakes_in_progress() const { return s_->core->handshakes_in_progress(); }

rt::Task<std::optional<Incoming>> Endpoint::accept() const {
    // The task holds the core only: a pending accept does not keep the
    // endpoint accepting once its handles are gone.
    return [](std::shared_ptr<detail::EndpointCore> core) -> rt::Task<std::optional<Incoming>> {
        auto r = co_await wait_for([&](Wake w) { return core->poll_accept(std::move(w)); });
        if (!r) co_return std::nullopt;
        co_return Incoming(std::make_shared<ConnRef>(std::move(r)));
    }(s_->core);
}

}  // namespace kiv::quic
