/*
 * Tests the local-socket transport and the hello handshake. Each test gets a fresh temporary
 * directory, which is set as XDG_RUNTIME_DIR before a uniquely named listener is opened, and
 * pair() hands it connected client and broker ends. The tests check the exact bytes send_hello
 * writes and recv_hello's acceptance and error texts for hand-built frames. They also check the
 * errors for end of file and for a missing listener, and that frames on several connections at
 * once stay on their own connection.
 */
#include "proto/transport.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "proto/codec.h"

namespace {

using kiv::IoKind;
using kiv::Role;

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so after a successful call tmpl holds the
        // created directory's path.
        char tmpl[] = "/tmp/kiv-tr-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        // The static counter gives every test in the process a distinct socket name, so one test's
        // listener never shares a name with another's.
        static std::atomic<int> counter{0};
        name_ = "kiv-daemon-test-" + std::to_string(counter++) + ".sock";
        auto l = kiv::listen_local(name_);
        ASSERT_TRUE(l) << l.error().text;
        listener_.emplace(std::move(*l));
    }
    void TearDown() override {
        // The listener is dropped before its directory tree is removed, and remove_all reports
        // through ec rather than throwing, so teardown cannot fail a test.
        listener_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // A connected pair: the client end and the broker's accepted end.
    std::pair<kiv::LocalStream, kiv::LocalStream> pair() {
        // Connecting first leaves a connection pending, so the accept_local call on this same
        // thread has something to take.
        auto c = kiv::connect_local(name_);
        EXPECT_TRUE(c);
        auto s = kiv::accept_local(*listener_);
        EXPECT_TRUE(s);
        return {std::move(*c), std::move(*s)};
    }
    std::string root_, name_;
    std::optional<kiv::LocalListener> listener_;
};

TEST_F(Transport, SendHelloPutsExactlyOneFrame) {
    auto [client, broker] = pair();
    ASSERT_TRUE(kiv::send_hello(client, Role::Brain));
    // Shutting down the client's side makes the broker's reads end with 0 once everything sent has
    // been consumed, so the loop collects everything send_hello wrote and nothing else.
    client.shutdown();
    std::string got;
    std::uint8_t buf[256];
    for (;;) {
        auto r = broker.read(buf);
        ASSERT_TRUE(r);
        if (*r == 0) break;
        got.append(reinterpret_cast<char*>(buf), *r);
    }
    // A four-byte length prefix followed by the envelope JSON, whose payload nests the hello with
    // its own protocol_version and role.
    EXPECT_EQ(got, std::string("\x00\x00\x00\x55", 4) +
                       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

TEST_F(Transport, RecvHelloAcceptsABrain) {
    auto [client, broker] = pair();
    ASSERT_TRUE(kiv::send_hello(client, Role::Brain));
    auto h = kiv::recv_hello(broker, Role::Brain);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->role, Role::Brain);
}

TEST_F(Transport, RecvHelloTable) {
    struct Case {
        const char* body;
        const char* result;  // error text, or "ok"
    };
    // Only the payload's protocol_version is held to the minimum: an envelope version of 99 still
    // passes. A missing payload reads as null, and an array payload is accepted like the object
    // form.
    const Case cases[] = {
        {R"({"protocol_version":1,"kind":"spawn","payload":null})", R"(expected hello frame, got kind "spawn")"},
        {R"({"protocol_version":1,"kind":"he\"llo\n"})", R"(expected hello frame, got kind "he\"llo\n")"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
         "expected peer role Brain, got Broker"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
         "peer protocol version 0 below minimum supported 1"},
        {R"({"protocol_version":99,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", "ok"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
        {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
        {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", "ok"},
    };
    for (const auto& c : cases) {
        auto [client, broker] = pair();
        std::string body = c.body;
        // Only the prefix's last byte carries the length, so every body in the table must stay
        // under 256 bytes.
        std::string frame = std::string{static_cast<char>(0), 0, 0, static_cast<char>(body.size())} + body;
        ASSERT_TRUE(client.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                                              frame.size())));
        auto h = kiv::recv_hello(broker, Role::Brain);
        EXPECT_EQ(h ? std::string("ok") : h.error().text, c.result) << c.body;
        if (!h) {
            // Every rejection in the table is reported as InvalidData, whatever its text.
            EXPECT_EQ(h.error().kind, IoKind::InvalidData);
        }
        // nothing is ever answered
        client.shutdown();
        std::uint8_t b;
        auto r = client.read(std::span<std::uint8_t>(&b, 1));
        EXPECT_TRUE(r && *r == 0);
    }
}

TEST_F(Transport, ClientThatClosesAtOnceIsEndOfFile) {
    auto [client, broker] = pair();
    // Assigning a default-constructed LocalStream replaces the connected client end before any
    // byte is sent, so recv_hello meets end of file instead of a frame.
    client = kiv::LocalStream();
    auto h = kiv::recv_hello(broker, Role::Brain);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, IoKind::UnexpectedEof);
}

TEST_F(Transport, ConnectWithoutListenerIsNotFound) {
    // No listener has this name in the fresh runtime directory, so connecting gives NotFound; a
    // name with an embedded NUL gives InvalidInput.
    auto c = kiv::connect_local("nobody-listens.sock");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, IoKind::NotFound);
    auto bad = kiv::connect_local(std::string("a\0b", 3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IoKind::InvalidInput);
}

TEST_F(Transport, SeveralClientsAtOnce) {
    auto [c1, s1] = pair();
    auto [c2, s2] = pair();
    // c2 writes before c1, so each accepted end reading its own kind shows that frames follow
    // their connection rather than their arrival order; the last step checks the broker-to-client
    // direction.
    ASSERT_TRUE(kiv::write_frame(c2, kiv::Envelope::make("b")));
    ASSERT_TRUE(kiv::write_frame(c1, kiv::Envelope::make("a")));
    EXPECT_EQ(kiv::read_frame(s1)->kind, "a");
    EXPECT_EQ(kiv::read_frame(s2)->kind, "b");
    ASSERT_TRUE(kiv::write_frame(s2, kiv::Envelope::make("back")));
    EXPECT_EQ(kiv::read_frame(c2)->kind, "back");
}

}  // namespace
