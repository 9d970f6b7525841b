#include "quic/detail/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv::quic::detail {

namespace {

constexpr int SOCKET_BUFFER = 4 << 20;

// Cleared the first time the kernel refuses segmentation offload.
std::atomic<bool> gso_usable{true};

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

IoResult<BoundUdp> bind_udp(const SocketAddr& a) {
    int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return io_errno(errno, "socket " + a.to_string());
    if (a.v6) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    int sz = SOCKET_BUFFER;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    BoundUdp b;
    b.fd = fd;
    b.local_raw = to_raw(a);
    if (::bind(fd, b.local_raw.get(), b.local_raw.len) != 0) {
        int err = errno;
        ::close(fd);
        return io_errno(err, "bind " + a.to_string());
    }
    b.local_raw.len = sizeof b.local_raw.storage;
    ::getsockname(fd, b.local_raw.get(), &b.local_raw.len);
    b.local = from_raw(b.local_raw.get()).value_or(a);
    return b;
}

void close_udp(int fd) { ::close(fd); }

bool has_route(const SocketAddr& local, const SocketAddr& remote) {
    int fd = ::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    bool routed = true;
    if (!local.is_unspecified()) {
        SocketAddr from = local;
        from.port = 0;
        RawAddr raw = to_raw(from);
        if (::bind(fd, raw.get(), raw.len) != 0) routed = errno != EADDRNOTAVAIL;
    }
    if (routed) {
        // A connect of a datagram socket only looks the route up.
        RawAddr to = to_raw(remote);
        if (::connect(fd, to.get(), to.len) != 0)
            routed = !(errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EINVAL || errno == EADDRNOTAVAIL);
    }
    ::close(fd);
    return routed;
}

struct RxBatch::Headers {
    mmsghdr msgs[COUNT];
    iovec iov[COUNT];
    sockaddr_storage from[COUNT];
};

// A handshake flight fits one datagram, in slot 0 of either batch: that slot
// is touched when the endpoint is made rather than in its first dial (a first
// touch of a page costs tens of microseconds on some virtual machines).
constexpr std::size_t TOUCHED_AT_START = 16 * 1024;

RxBatch::RxBatch()
    : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(COUNT * SLOT)), h_(std::make_unique<Headers>()) {
    std::memset(buf_.get(), 0, TOUCHED_AT_START);
}
RxBatch::~RxBatch() = default;

std::size_t RxBatch::receive(int fd) {
    std::memset(h_->msgs, 0, sizeof h_->msgs);
    for (std::size_t k = 0; k < COUNT; ++k) {
        h_->iov[k].iov_base = buf_.get() + k * SLOT;
        h_->iov[k].iov_len = SLOT;
        h_->msgs[k].msg_hdr.msg_name = &h_->from[k];
        h_->msgs[k].msg_hdr.msg_namelen = sizeof h_->from[k];
        h_->msgs[k].msg_hdr.msg_iov = &h_->iov[k];
        h_->msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = ::recvmmsg(fd, h_->msgs, COUNT, MSG_DONTWAIT, nullptr);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

std::span<std::uint8_t> RxBatch::data(std::size_t k) { return {buf_.get() + k * SLOT, h_->msgs[k].msg_len}; }
bool RxBatch::truncated(std::size_t k) const { return (h_->msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
const sockaddr* RxBatch::from(std::size_t k) const { return reinterpret_cast<const sockaddr*>(&h_->from[k]); }
socklen_t RxBatch::from_len(std::size_t k) const { return h_->msgs[k].msg_hdr.msg_namelen; }

SendOutcome send_datagrams(int fd, const RawAddr& to, const std::uint8_t* base, std::size_t stride,
                           std::span<const std::size_t> lens, bool offload) {
    const std::size_t count = std::min(lens.size(), MAX_SEND_BATCH);
    if (count == 0) return {};
    mmsghdr msgs[MAX_SEND_BATCH];
    iovec iov[MAX_SEND_BATCH];
    std::memset(msgs, 0, sizeof msgs);
    auto* name = const_cast<sockaddr*>(to.get());
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<std::uint8_t*>(base + i * stride);
        iov[i].iov_len = lens[i];
        msgs[i].msg_hdr.msg_name = name;
        msgs[i].msg_hdr.msg_namelen = to.len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    SendOutcome out;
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
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t seg16 = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
            ssize_t r;
            do {
                r = ::sendmsg(fd, &mh, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            if (r >= 0) return {count, false};
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
            if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
                gso_usable.store(false, std::memory_order_relaxed);  // no offload here: one datagram each
            else
                return {count, false};  // lost like any datagram
        }
    }
    while (out.done < count) {
        int r = ::sendmmsg(fd, msgs + out.done, static_cast<unsigned>(count - out.done), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out.would_block = true;
                break;
            }
            ++out.done;  // an unroutable datagram is lost like any other; the rest go on
            continue;
        }
        out.done += static_cast<std::size_t>(r);
    }
    return out;
}

TxBatch::TxBatch() : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(SLOTS * MAX_TX_PAYLOAD)) {
    std::memset(buf_.get(), 0, TOUCHED_AT_START);
}
TxBatch::~TxBatch() = default;

void TxBatch::start(std::size_t stride) {
    stride_ = std::min(stride, MAX_TX_PAYLOAD);
    count_ = 0;
}

SendOutcome TxBatch::send(int fd, const RawAddr& to, bool offload) const {
    return send_datagrams(fd, to, buf_.get(), stride_, {lens_.data(), count_}, offload);
}

}  // namespace kiv::quic::detail
