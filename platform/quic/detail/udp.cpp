/*
 * Turns endpoint addresses into the kernel's socket form and back, opens and binds the endpoint's
 * UDP sockets, and asks the route table which source a destination would use. RxBatch reads up to
 * 16 datagrams per recvmmsg call into fixed 64 KiB slots and recovers each one's destination from
 * its packet-info control message. Outgoing datagrams are either gathered by a TxBatch or passed
 * in directly, then go out through send_datagrams, which uses one segmented sendmsg or a sendmmsg
 * loop. gso_usable is shared by every socket in the process: once any send finds segmentation
 * refused, later sends never try it again.
 */
#include "quic/detail/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv::quic::detail {

namespace {

// Asked for both kernel buffers; the result is not checked, so a smaller grant from the kernel
// does not fail the bind.
constexpr int SOCKET_BUFFER = 4 << 20;

// Cleared the first time the kernel refuses segmentation offload.
std::atomic<bool> gso_usable{true};

// Any family other than AF_INET6 is read as IPv4.
std::uint16_t port_of(const RawAddr& a) {
    if (a.get()->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

void set_port(RawAddr& a, std::uint16_t port) {
    if (a.get()->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
}

// The control messages of one send: the source address it leaves from,
// unless the system is to choose, and the segment size of an offloaded one.
class SendControl {
public:
    // For an unspecified `from`, no packet info is added, len_ stays 0 and attach leaves the
    // system to pick the source. For IPv6 the scope id becomes the interface index, so a
    // link-local source leaves by its own interface.
    explicit SendControl(const RawAddr& from) {
        if (is_unspecified(from)) return;
        if (from.get()->sa_family == AF_INET6) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&from.storage);
            in6_pktinfo pi{};
            pi.ipi6_addr = s6->sin6_addr;
            pi.ipi6_ifindex = s6->sin6_scope_id;
            put(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
        } else {
            in_pktinfo pi{};
            pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from.storage)->sin_addr;
            put(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
        }
    }
    // With UDP_SEGMENT, the kernel splits one send's payload into datagrams of `size` bytes each,
    // with the last possibly shorter.
    void segment(std::uint16_t size) { put(SOL_UDP, UDP_SEGMENT, &size, sizeof size); }
    void attach(msghdr& mh) {
        mh.msg_control = len_ ? buf_ : nullptr;
        mh.msg_controllen = len_;
    }

private:
    // CMSG_LEN is the header's own length and CMSG_SPACE adds padding to the next header. buf_
    // holds exactly one packet info plus one segment size, so at most those two calls may be made.
    void put(int level, int type, const void* data, std::size_t n) {
        auto* cm = reinterpret_cast<cmsghdr*>(buf_ + len_);
        cm->cmsg_level = level;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN(n);
        std::memcpy(CMSG_DATA(cm), data, n);
        len_ += CMSG_SPACE(n);
    }

    alignas(cmsghdr) unsigned char buf_[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
    std::size_t len_ = 0;
};

}  // namespace

RawAddr to_raw(const SocketAddr& a) {
    RawAddr r;
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&r.storage);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
        r.len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&r.storage);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(a.port);
        std::memcpy(&s4->sin_addr, a.ip.data(), 4);
        r.len = sizeof(sockaddr_in);
    }
    return r;
}

// A scope id is dropped, as SocketAddr has no field for it.
std::optional<SocketAddr> from_raw(const sockaddr* sa) {
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &s6->sin6_addr, 16);
        return SocketAddr::v6_addr(ip, ntohs(s6->sin6_port));
    }
    if (sa->sa_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &s4->sin_addr, 4);
        return SocketAddr::v4_addr(ip, ntohs(s4->sin_port));
    }
    return std::nullopt;
}

bool is_unspecified(const RawAddr& a) {
    if (a.len == 0) return true;
    if (a.get()->sa_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        return IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr);
    }
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
}

std::optional<SocketAddr> unmapped(const SocketAddr& a) {
    static constexpr std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.v6 || std::memcmp(a.ip.data(), PREFIX, sizeof PREFIX) != 0) return std::nullopt;
    return SocketAddr::v4_addr({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
}

// The options are set before bind. On each failure errno is saved before close, since close may
// overwrite it.
IoResult<BoundUdp> bind_udp(const SocketAddr& a) {
    int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return io_errno(errno, "socket " + a.to_string());
    // Chained with &&, the first failing option stops the chain, so errno belongs to that option.
    auto set = [fd](int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value) == 0; };
    int sz = SOCKET_BUFFER;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    // Don't-fragment without the system's path MTU cache (probe mode): the
    // connection's own probing finds the size a path takes, and an ICMP
    // message, which anyone can forge, cannot shrink it below QUIC's least.
    bool ok = a.v6 ? set(IPPROTO_IPV6, IPV6_V6ONLY, 1) && set(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) &&
                         set(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) &&
                         set(IPPROTO_IPV6, IPV6_DONTFRAG, 1)
                   : set(IPPROTO_IP, IP_PKTINFO, 1) && set(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (!ok) {
        int err = errno;
        ::close(fd);
        return io_errno(err, "setsockopt " + a.to_string());
    }
    BoundUdp b;
    b.fd = fd;
    b.local_raw = to_raw(a);
    if (::bind(fd, b.local_raw.get(), b.local_raw.len) != 0) {
        int err = errno;
        ::close(fd);
        return io_errno(err, "bind " + a.to_string());
    }
    // The length is in/out for getsockname, so it is reset to the whole storage first. This is how
    // a bind at port 0 learns the port the system chose.
    b.local_raw.len = sizeof b.local_raw.storage;
    ::getsockname(fd, b.local_raw.get(), &b.local_raw.len);
    // Falls back to `a` when the reported family is neither IPv4 nor IPv6.
    b.local = from_raw(b.local_raw.get()).value_or(a);
    return b;
}

void close_udp(int fd) { ::close(fd); }

// Uses a blocking probe socket that is closed before returning. Connect errors other than the four
// listed leave the answer as `local`.
std::optional<RawAddr> route_source(const RawAddr& local, const SocketAddr& remote) {
    const bool v6 = remote.v6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return local;
    std::optional<RawAddr> source = local;
    int on = 1;
    // As the endpoint's own IPv6 sockets: an IPv4-mapped address has no route.
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (!is_unspecified(local)) {
        RawAddr from = local;
        // Port 0, so the probe never collides with the endpoint's own socket bound at that port.
        // EADDRNOTAVAIL means the address is not one of the host's.
        set_port(from, 0);
        if (::bind(fd, from.get(), from.len) != 0 && errno == EADDRNOTAVAIL) source.reset();
    }
    if (source) {
        // A connect of a datagram socket only looks the route up.
        RawAddr to = to_raw(remote);
        if (::connect(fd, to.get(), to.len) == 0) {
            RawAddr chosen;
            chosen.len = sizeof chosen.storage;
            // The route's choice is used only when `local` leaves the source open, and only if it
            // has local's family. Its port is then replaced with local's.
            if (is_unspecified(local) && ::getsockname(fd, chosen.get(), &chosen.len) == 0 &&
                chosen.get()->sa_family == local.get()->sa_family) {
                set_port(chosen, port_of(local));
                source = chosen;
            }
        } else if (errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EINVAL || errno == EADDRNOTAVAIL) {
            source.reset();
        }
    }
    ::close(fd);
    return source;
}

// Room for the one control message a receive asks for (the destination).
constexpr std::size_t RX_CONTROL = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Heap-allocated once per batch; each array is indexed by slot.
struct RxBatch::Headers {
    mmsghdr msgs[COUNT];
    iovec iov[COUNT];
    sockaddr_storage from[COUNT];
    alignas(cmsghdr) unsigned char control[COUNT][RX_CONTROL];
};

// A handshake flight fits one datagram, in slot 0 of either batch: that slot
// is touched when the endpoint is made rather than in its first dial (a first
// touch of a page costs tens of microseconds on some virtual machines).
constexpr std::size_t TOUCHED_AT_START = 16 * 1024;

// Of the 1 MiB buffer (16 × 65536), only the first 16 KiB is written here. The rest stays
// uninitialized until a receive fills it.
RxBatch::RxBatch()
    : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(COUNT * SLOT)), h_(std::make_unique<Headers>()) {
    std::memset(buf_.get(), 0, TOUCHED_AT_START);
}
RxBatch::~RxBatch() = default;

// Every header is rebuilt on each call, because recvmmsg overwrites name and control lengths,
// flags and msg_len. Errors, EAGAIN included, give 0, and errno is not passed on.
std::size_t RxBatch::receive(int fd) {
    std::memset(h_->msgs, 0, sizeof h_->msgs);
    for (std::size_t k = 0; k < COUNT; ++k) {
        h_->iov[k].iov_base = buf_.get() + k * SLOT;
        h_->iov[k].iov_len = SLOT;
        h_->msgs[k].msg_hdr.msg_name = &h_->from[k];
        h_->msgs[k].msg_hdr.msg_namelen = sizeof h_->from[k];
        h_->msgs[k].msg_hdr.msg_iov = &h_->iov[k];
        h_->msgs[k].msg_hdr.msg_iovlen = 1;
        h_->msgs[k].msg_hdr.msg_control = h_->control[k];
        h_->msgs[k].msg_hdr.msg_controllen = RX_CONTROL;
    }
    int r = ::recvmmsg(fd, h_->msgs, COUNT, MSG_DONTWAIT, nullptr);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

// Valid only for k below the last receive's count. A truncated datagram shows at most SLOT bytes.
std::span<std::uint8_t> RxBatch::data(std::size_t k) { return {buf_.get() + k * SLOT, h_->msgs[k].msg_len}; }
bool RxBatch::truncated(std::size_t k) const { return (h_->msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
const sockaddr* RxBatch::from(std::size_t k) const { return reinterpret_cast<const sockaddr*>(&h_->from[k]); }
socklen_t RxBatch::from_len(std::size_t k) const { return h_->msgs[k].msg_hdr.msg_namelen; }

// const_cast is needed because the CMSG macros take a non-const msghdr. A packet info counts only
// when its family matches `bound`; the port always stays bound's.
RawAddr RxBatch::to(std::size_t k, const RawAddr& bound) const {
    RawAddr out = bound;
    auto* mh = const_cast<msghdr*>(&h_->msgs[k].msg_hdr);
    for (cmsghdr* cm = CMSG_FIRSTHDR(mh); cm; cm = CMSG_NXTHDR(mh, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && bound.get()->sa_family == AF_INET) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
            reinterpret_cast<sockaddr_in*>(&out.storage)->sin_addr = pi.ipi_addr;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                   bound.get()->sa_family == AF_INET6) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
            s6->sin6_addr = pi.ipi6_addr;
            // A link-local address means nothing without its interface.
            s6->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr) ? pi.ipi6_ifindex : 0;
        }
    }
    return out;
}

// Example: lens {1200, 1200, 800} are uniform and 3 × 1200 ≤ 65000, so they go as one sendmsg with
// segment 1200, which the kernel splits into three datagrams. Lens {1200, 800, 1200} are not
// uniform and take the sendmmsg loop.
SendOutcome send_datagrams(int fd, const RawAddr& to, const RawAddr& from, const std::uint8_t* base,
                           std::size_t stride, std::span<const std::size_t> lens, bool offload) {
    const std::size_t count = std::min(lens.size(), MAX_SEND_BATCH);
    if (count == 0) return {};
    mmsghdr msgs[MAX_SEND_BATCH];
    iovec iov[MAX_SEND_BATCH];
    std::memset(msgs, 0, sizeof msgs);
    // The casts only satisfy the non-const msghdr fields; the kernel reads through them.
    auto* name = const_cast<sockaddr*>(to.get());
    // Every datagram of the batch carries the same source; the system only
    // reads the control messages, so they share one.
    SendControl source(from);
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<std::uint8_t*>(base + i * stride);
        iov[i].iov_len = lens[i];
        msgs[i].msg_hdr.msg_name = name;
        msgs[i].msg_hdr.msg_namelen = to.len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        source.attach(msgs[i].msg_hdr);
    }
    SendOutcome out;
    // The 65000 bound keeps one segmented send under UDP's 64 KiB payload limit.
    if (offload && gso_usable.load(std::memory_order_relaxed) && count > 1 && count * lens[0] <= 65000) {
        std::size_t seg = lens[0];
        bool uniform = true;
        for (std::size_t i = 1; i < count && uniform; ++i)
            uniform = lens[i] == seg || (i + 1 == count && lens[i] < seg);
        if (uniform) {
            msghdr mh{};
            mh.msg_name = name;
            mh.msg_namelen = to.len;
            mh.msg_iov = iov;
            mh.msg_iovlen = count;
            // A separate control buffer is used because only this send carries the segment size;
            // the per-message headers share `source`, which has none.
            SendControl control(from);
            control.segment(static_cast<std::uint16_t>(seg));
            control.attach(mh);
            ssize_t r;
            do {
                r = ::sendmsg(fd, &mh, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            // A would-block reports nothing sent. One of the listed errors clears gso_usable for
            // the whole process and falls through to one datagram each. Any other error counts the
            // whole batch as lost.
            if (r >= 0) return {count, false};
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
            if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
                gso_usable.store(false, std::memory_order_relaxed);  // no offload here: one datagram each
            else
                return {count, false};  // lost like any datagram
        }
    }
    while (out.done < count) {
        // Resumes after what is already done. sendmmsg fails outright only when the first
        // remaining message fails, so skipping that one lets the rest go.
        int r = ::sendmmsg(fd, msgs + out.done, static_cast<unsigned>(count - out.done), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out.would_block = true;
                break;
            }
            // Unroutable or too large for the path: lost like any other; the rest go on.
            ++out.done;
            continue;
        }
        out.done += static_cast<std::size_t>(r);
    }
    return out;
}

// Of the 512 KiB buffer (32 × 16384), only the first 16 KiB is zeroed.
TxBatch::TxBatch() : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(SLOTS * MAX_TX_PAYLOAD)) {
    std::memset(buf_.get(), 0, TOUCHED_AT_START);
}
TxBatch::~TxBatch() = default;

// For example, start(20000) gives a stride of 16384. Lengths left from an earlier batch are
// ignored because count_ restarts at 0.
void TxBatch::start(std::size_t stride) {
    stride_ = std::min(stride, MAX_TX_PAYLOAD);
    count_ = 0;
}

// Only the first count_ lengths are passed on. The datagrams stay in their slots until clear, so
// unsent ones can be retried.
SendOutcome TxBatch::send(int fd, const RawAddr& to, const RawAddr& from, bool offload) const {
    return send_datagrams(fd, to, from, buf_.get(), stride_, {lens_.data(), count_}, offload);
}

}  // namespace kiv::quic::detail
