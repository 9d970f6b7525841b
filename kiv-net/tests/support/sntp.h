#pragma once
// Test support: SNTP replies of a chosen time and a time server on loopback
// that answers one request with one, so that no test asks a real server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/pairing/clock.h"
#include "udp/udp.h"

namespace kiv::testing {

using SntpBytes = std::vector<std::uint8_t>;

// An SNTP reply whose transmit seconds say `unix_secs`, cut or padded to `len`.
inline SntpBytes reply_at(std::uint64_t unix_secs, std::size_t len = SNTP_PACKET_LEN) {
    SntpBytes b(std::max<std::size_t>(len, SNTP_PACKET_LEN), 0);
    b[0] = 0x24;  // version 4, mode 4 (server)
    const std::uint64_t ntp = unix_secs + NTP_TO_UNIX_SECS;
    for (int i = 0; i < 4; ++i) b[40 + i] = static_cast<std::uint8_t>(ntp >> (24 - 8 * i));
    b.resize(len);
    return b;
}

inline udp::Socket loopback_socket() {
    auto s = udp::Socket::bind(udp::Addr4::loopback());
    EXPECT_TRUE(s && s->set_timeouts(std::chrono::seconds(10)));
    return std::move(*s);
}

inline std::string entry_of(const udp::Socket& s) { return s.local_addr().value().to_string(); }

// FakeSntp: a time server on 127.0.0.1 that answers the first request it
// gets, from a thread of its own: after `delay` (a slow server), with what
// `reply` gives at that moment.
class FakeSntp {
public:
    explicit FakeSntp(SntpBytes reply) : FakeSntp([reply] { return reply; }, std::chrono::milliseconds(0)) {}
    FakeSntp(std::function<SntpBytes()> reply, std::chrono::milliseconds delay)
        : sock_(loopback_socket()), entry_(entry_of(sock_)) {
        thread_ = std::jthread([this, reply = std::move(reply), delay] {
            SntpBytes buf(128);
            auto got = sock_.recv_from(buf);
            if (!got) return;
            buf.resize(got->first);
            request_ = std::move(buf);
            std::this_thread::sleep_for(delay);
            (void)sock_.send_to(reply(), got->second);
        });
    }

    const std::string& entry() const { return entry_; }

    // What the server was asked, once it has answered (or given up).
    std::optional<SntpBytes> request() {
        thread_.join();
        return request_;
    }

private:
    udp::Socket sock_;
    std::string entry_;
    std::optional<SntpBytes> request_;
    std::jthread thread_;
};

}  // namespace kiv::testing
