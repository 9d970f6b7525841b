#include <netinet/in.h>

#include <cstring>

#include "quic/detail/conn.h"

namespace kiv::quic::detail {

namespace {

// Whether a datagram's source is the address an attempt dialed.
bool same_address(const sockaddr* from, socklen_t fromlen, const RawAddr& dialed) {
    const sockaddr* d = dialed.get();
    if (fromlen == 0 || dialed.len == 0 || from->sa_family != d->sa_family) return false;
    if (from->sa_family == AF_INET && fromlen >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(from);
        const auto* b = reinterpret_cast<const sockaddr_in*>(d);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (from->sa_family == AF_INET6 && fromlen >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(d);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

}  // namespace

std::shared_ptr<DialGroup> make_dial_group() { return std::make_shared<DialGroup>(); }

bool ConnImpl::join_dial(std::shared_ptr<DialGroup> group) {
    if (!group) return true;
    if (auto w = group->winner.lock(); w && !w->dead_) {
        supersede();
        return false;
    }
    group->attempts.push_back(weak_from_this());
    group_ = std::move(group);
    return true;
}

// A peer completes, and announces, every handshake whose Finished reaches
// it: so of one dial's attempts only one may send its Finished, whatever
// the round trips of their paths. The attempts share the loop thread, so
// what one settles here holds before any of them writes again.
void ConnImpl::after_client_read(const sockaddr* from, socklen_t fromlen) {
    if (dead_) return;
    const bool first_answer = !answered() && crypto_in_ && same_address(from, fromlen, remote_raw_);
    if (first_answer) answered_.store(true, std::memory_order_relaxed);
    if (!group_ || (!first_answer && !hs_completed_)) return;
    // At the first answer the attempts that heard nothing go; once the
    // peer's key is proven every other one does, and the dial is settled.
    const std::shared_ptr<DialGroup> group = group_;
    const bool settled = hs_completed_;
    if (settled) {
        group->winner = weak_from_this();
        group_.reset();
    }
    for (const auto& w : group->attempts) {
        auto other = w.lock();
        if (!other || other.get() == this || other->dead_) continue;
        if (settled || !other->answered()) other->supersede();
    }
}

void ConnImpl::supersede() {
    superseded_.store(true, std::memory_order_relaxed);
    group_.reset();
    if (answered()) {
        close_app(0, "");
    } else {
        mark_closed(CloseInfo{CloseInfo::Kind::Local, 0, "dropped for another attempt of its dial"},
                    Error{Error::Kind::Closed, "dropped for another attempt of its dial"});
        run_wakes(wakes_);
    }
}

}  // namespace kiv::quic::detail
