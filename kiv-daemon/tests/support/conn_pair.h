#pragma once
// Test support: one control connection as the broker side sees it (the
// writer) and as its client reads it (the other end of a socket pair).
#include <sys/socket.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/testing/wait.h"
#include "broker/broker_writer.h"
#include "localsock/localsock.h"

namespace kiv::testing {

struct ConnPair {
    ConnWriterRef writer;
    localsock::Stream client;

    ConnPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
        client = localsock::Stream(fds[1]);
        // A frame that never comes fails the test instead of hanging it.
        EXPECT_TRUE(guard_reads(client.fd()));
    }
};

}  // namespace kiv::testing
