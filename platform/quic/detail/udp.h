#pragma once
// UDP input and output of the QUIC core: bound non-blocking sockets, batched
// receive that tells each datagram's destination, and batched send from a
// chosen source address, with segmentation offload. Private to
// platform/quic; every call here is made on an endpoint's loop thread.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/io_error.h"
#include "quic/addr.h"

namespace kiv::quic::detail {

// RawAddr: a socket address in the operating system's form. A link-local
// IPv6 address carries its interface as the scope id.
struct RawAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

RawAddr to_raw(const SocketAddr& a);
// None for an address family other than IPv4 and IPv6.
std::optional<SocketAddr> from_raw(const sockaddr* sa);
// Whether `a` is empty or an unspecified address (0.0.0.0, ::).
bool is_unspecified(const RawAddr& a);
// The IPv4 address an IPv4-mapped IPv6 one (::ffff:a.b.c.d) stands for;
// none for any other address.
std::optional<SocketAddr> unmapped(const SocketAddr& a);

// BoundUdp: a socket bound by bind_udp; the caller owns the descriptor.
struct BoundUdp {
    int fd = -1;
    RawAddr local_raw;
    SocketAddr local;  // with the port the system chose
};

// Opens a non-blocking, close-on-exec UDP socket (IPv6 sockets take no IPv4
// traffic) with large kernel buffers and binds it at `a`. Its datagrams are
// never fragmented: one larger than the path takes is refused by the send
// (EMSGSIZE) or dropped on the way. Each datagram received tells the
// address it was sent to (RxBatch::to). Errors: the system's, with the
// context "socket <addr>", "setsockopt <addr>" or "bind <addr>" and the
// error number kept (a host without IPv6 gives EAFNOSUPPORT or
// EADDRNOTAVAIL).
IoResult<BoundUdp> bind_udp(const SocketAddr& a);

// Closes a descriptor bind_udp returned that nobody else took over.
void close_udp(int fd);

// The address datagrams from a socket bound at `local` leave from for
// `remote`, by the system's route (sends nothing): `local` itself when it
// names an address, else the source address the route gives, with local's
// port. None when the system has no route, or `local` cannot reach `remote`
// (an IPv4-mapped `remote` included, as the endpoint's IPv6 sockets take no
// IPv4). Asks with a socket of its own, so a shortage of descriptors or
// memory answers `local` as it is, and the system chooses at each send.
std::optional<RawAddr> route_source(const RawAddr& local, const SocketAddr& remote);

// RxBatch: up to COUNT datagrams read in one call into buffers allocated once.
class RxBatch {
public:
    static constexpr std::size_t SLOT = 65536;  // larger than any datagram
    static constexpr std::size_t COUNT = 16;

    RxBatch();
    ~RxBatch();
    RxBatch(const RxBatch&) = delete;
    RxBatch& operator=(const RxBatch&) = delete;

    // Reads what is ready without waiting; 0 when nothing is or on failure.
    std::size_t receive(int fd);

    // Datagram k of the last receive. A truncated one was longer than a slot.
    std::span<std::uint8_t> data(std::size_t k);
    bool truncated(std::size_t k) const;
    const sockaddr* from(std::size_t k) const;
    socklen_t from_len(std::size_t k) const;
    // The address datagram k was sent to: `bound` (the receiving socket's
    // address) with the destination the system reported for it, which on a
    // socket bound to the unspecified address is one of the host's own;
    // `bound` as it is when the system reported none.
    RawAddr to(std::size_t k, const RawAddr& bound) const;

private:
    struct Headers;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::unique_ptr<Headers> h_;
};

// SendOutcome: how far send_datagrams got. `done` datagrams left the
// socket or were lost like any datagram; the rest wait when `would_block`.
struct SendOutcome {
    std::size_t done = 0;
    bool would_block = false;
};

// The most datagrams send_datagrams takes in one call.
inline constexpr std::size_t MAX_SEND_BATCH = 32;
// The largest datagram payload the core sends (on loopback paths).
inline constexpr std::size_t MAX_TX_PAYLOAD = 16384;

// Sends datagrams i < lens.size() (at most MAX_SEND_BATCH), datagram i at
// base + i * stride, all to `to` from the address of `from` (the port is
// the socket's; an unspecified address lets the system choose), in order.
// With `offload`, equal-sized datagrams (the last may be shorter) leave in
// one call with segmentation offload where the kernel has it: the host then
// queues, filters and drops them as one, so only a path without loss
// (loopback) should ask for it. A datagram the system refuses for any
// reason but a full socket (too large for the path, no route) counts as
// done: it is lost like any datagram, and the rest go on.
SendOutcome send_datagrams(int fd, const RawAddr& to, const RawAddr& from, const std::uint8_t* base,
                           std::size_t stride, std::span<const std::size_t> lens, bool offload = true);

// TxBatch: datagrams gathered for one send call, in slots of a stride the
// writer chooses, in one buffer allocated once and never zero-filled.
class TxBatch {
public:
    static constexpr std::size_t SLOTS = MAX_SEND_BATCH;

    TxBatch();
    ~TxBatch();
    TxBatch(const TxBatch&) = delete;
    TxBatch& operator=(const TxBatch&) = delete;

    // Starts a batch of slots of `stride` bytes (at most MAX_TX_PAYLOAD).
    void start(std::size_t stride);
    std::size_t stride() const { return stride_; }
    std::size_t count() const { return count_; }
    bool full() const { return count_ == SLOTS; }
    // The next free slot; commit records the datagram written there.
    std::uint8_t* slot() { return buf_.get() + count_ * stride_; }
    void commit(std::size_t len) { lens_[count_++] = len; }
    std::span<const std::uint8_t> datagram(std::size_t i) const { return {buf_.get() + i * stride_, lens_[i]}; }
    // Sends the batch (`from` and `offload` as for send_datagrams); the
    // datagrams from out.done on are still here (readable with datagram)
    // until clear.
    SendOutcome send(int fd, const RawAddr& to, const RawAddr& from, bool offload) const;
    void clear() { count_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::array<std::size_t, SLOTS> lens_{};
    std::size_t stride_ = MAX_TX_PAYLOAD;
    std::size_t count_ = 0;
};

}  // namespace kiv::quic::detail
