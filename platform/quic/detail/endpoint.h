#pragma once
// EndpointImpl: the core's endpoint: its loop thread, UDP sockets, the
// connection-id table that routes datagrams to connections, and the queue of
// incoming attempts. Private to platform/quic.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/detail/core.h"
#include "quic/detail/lookup.h"
#include "quic/detail/tls_gnutls.h"
#include "quic/detail/udp.h"
#include "rt/asio.h"
#include "rt/buffer_pool.h"

namespace kiv::quic::detail {

class ConnImpl;

// Loop: one endpoint's event loop; it runs until the endpoint goes.
struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

class EndpointImpl final : public EndpointCore, public std::enable_shared_from_this<EndpointImpl> {
public:
    struct Sock {
        explicit Sock(asio::io_context& io) : sock(io) {}
        asio::ip::udp::socket sock;
        SocketAddr local;
        RawAddr local_raw;
    };

    EndpointImpl(std::shared_ptr<Loop> loop, EndpointConfig cfg, std::shared_ptr<TlsCredentials> tls);
    ~EndpointImpl() override;

    // Binds every configured address. Errors: the first socket that failed.
    std::expected<void, Error> open_sockets();
    // Publishes the bound addresses and starts waiting for datagrams. Called
    // once by bind, on its own thread, when the loop thread already runs but
    // before the endpoint is shared: nothing on the loop refers to it until
    // the waits armed here complete there.
    void start();

    // EndpointCore
    const PeerId& id() const override { return id_; }
    std::vector<SocketAddr> local_addrs() const override;
    ConnRef connect(const PeerId& peer, SocketAddr addr, std::string alpn, std::shared_ptr<DialGroup> group) override;
    void lookup(const PeerId& peer, std::function<void(std::vector<SocketAddr>)> done) override;
    Poll<ConnRef> poll_accept(Wake wake) override;
    void stop_accepting() override;
    std::size_t handshakes_in_progress() const override { return handshakes_.load(std::memory_order_relaxed); }

    // Loop side.
    asio::io_context& io() { return loop_->io; }
    const std::shared_ptr<Loop>& loop() const { return loop_; }
    const EndpointConfig& config() const { return cfg_; }
    const TlsCredentials& tls() const { return *tls_; }
    Sock& sock(std::size_t i) { return *socks_[i]; }
    // The socket to reach `remote` from: its family, and loopback for loopback.
    std::optional<std::size_t> sock_for(const SocketAddr& remote) const;
    // The buffers of this endpoint's streams.
    const std::shared_ptr<rt::BufferPool>& pool() const { return pool_; }
    // The send batch every connection fills in its turn; it is empty again
    // whenever a connection's turn ends.
    TxBatch& tx() { return tx_; }
    void add_cid(const std::string& key, const std::shared_ptr<ConnImpl>& c) { cids_[key] = c; }
    void remove_cid(const std::string& key) { cids_.erase(key); }
    // Keeps the ids of a dial that ended before its handshake did from
    // starting anything until the peer's half-open state for it has ended
    // (its handshake bound): the peer's late answers, and its Initials sent
    // again, are dropped instead of being taken for an incoming attempt.
    void retire_cids(const std::vector<std::string>& keys);
    // Queues an attempt for accept; false once the endpoint stopped accepting.
    bool push_incoming(const std::shared_ptr<ConnImpl>& c);
    // Counts an accepted handshake from `source` (source_key) as in
    // progress; false, counting nothing, when either cap is reached. Each
    // true is matched by one end_handshake.
    bool begin_handshake(const std::string& source);
    void end_handshake(const std::string& source);

private:
    void arm_read(std::size_t i);
    void arm_trim();
    void on_readable(std::size_t i);
    // `local`: the address the datagram was sent to, which an attempt it
    // starts is reached at from then on.
    void on_datagram(std::size_t sock_index, const RawAddr& local, std::uint8_t* data, std::size_t len,
                     const sockaddr* from, socklen_t fromlen, std::uint64_t ts);

    // Looks a connection id up by its bytes, without making a key of them
    // (a datagram's worth of work should allocate nothing).
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::shared_ptr<Loop> loop_;
    EndpointConfig cfg_;
    std::shared_ptr<TlsCredentials> tls_;
    PeerId id_;
    std::vector<std::unique_ptr<Sock>> socks_;
    std::unordered_map<std::string, std::shared_ptr<ConnImpl>, CidHash, std::equal_to<>> cids_;  // loop-only
    // Retired ids (retire_cids) and when each may be taken again; loop-only.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point, CidHash, std::equal_to<>> retired_;
    RxBatch rx_;                                                      // loop-only
    TxBatch tx_;                                                      // loop-only
    // The connections a receive batch reached, each once; loop-only, kept
    // between batches for its room.
    std::vector<std::shared_ptr<ConnImpl>> touched_;
    std::shared_ptr<rt::BufferPool> pool_;
    // Accepted handshakes in progress, by source address (loop-only), and
    // their sum (read by any thread).
    std::unordered_map<std::string, std::size_t> handshakes_by_source_;
    std::atomic<std::size_t> handshakes_{0};
    asio::steady_timer trim_timer_;
    bool trim_armed_ = false;  // loop-only
    std::unique_ptr<LookupEntry> lookup_;

    std::mutex mu_;
    bool accepting_ = true;
    std::deque<std::shared_ptr<ConnImpl>> incoming_;
    std::vector<Wake> accept_waiters_;
};

// The length of the connection ids this core issues.
inline constexpr std::size_t SCID_LEN = 16;

// A connection id's bytes as its routing key reads them, to look it up
// without making a key.
std::string_view cid_view(const std::uint8_t* data, std::size_t len);
// The key a connection id is routed by.
std::string cid_key(const std::uint8_t* data, std::size_t len);
// The key of a datagram's source host: its address bytes without the port.
std::string source_key(const sockaddr* from);

// The loop's clock in ngtcp2's terms: nanoseconds of the steady clock.
std::uint64_t now_ts();

}  // namespace kiv::quic::detail
