#include "broker/broker_net.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "json/b64.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/codec.h"
#include "proto/transport.h"
#include "store/perch.h"

// Two brokers in two processes over a real link: each in a network namespace
// of its own, joined by one veth pair (192.168.77.1 and .2, which sort after
// the loopback address every broker also reports; some fixtures give the
// link IPv6 addresses, more addresses to B or a smaller MTU), each with its
// own data folder and its network host on a fixed port, driven over their
// control sockets by brain clients of this process, as a user would. Loss
// and partitions come from nftables rules on the link inside B's namespace.
// Everything here needs root; without it, or without the tools, the tests
// fail and say so.

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

constexpr const char* NS_VAR = "KIV_LINK_TEST_NETNS";
constexpr const char* SOCKET_VAR = "KIV_LINK_TEST_SOCKET";
constexpr const char* PORT_VAR = "KIV_LINK_TEST_PORT";
constexpr const char* BOUND_VAR = "KIV_LINK_TEST_DIAL_BOUND_MS";

constexpr const char* NS_PREFIX = "kivlink-";
constexpr std::uint16_t A_PORT = 7701;
constexpr std::uint16_t B_PORT = 7702;
constexpr const char* A_IP = "192.168.77.1";
constexpr const char* B_IP = "192.168.77.2";
constexpr const char* B_IP_SECOND = "192.168.77.3";
constexpr const char* A_IP6 = "fd00:77::1";
constexpr const char* B_IP6 = "fd00:77::2";
constexpr const char* B_IP6_SECOND = "fd00:77::3";
// A's dial bound: past the handshake library's own default of 10 s.
constexpr auto A_BOUND = 15s;
// The guard of every wait on a broker's answer.
constexpr auto GUARD = testing::WAIT_LIMIT;

// Runs only as a broker of the link tests: enters its namespace, serves
// until its standard input ends.
TEST(LinkBroker, Child) {
    const char* ns = std::getenv(NS_VAR);
    if (ns == nullptr) GTEST_SKIP() << "runs as a child only";
    // Before any thread starts: each thread stays in the namespace it began in.
    const std::string ns_path = std::string("/run/netns/") + ns;
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns_path << ": " << std::strerror(errno);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << "setns " << ns_path << ": " << std::strerror(errno);
    ::close(fd);
    set_ntp_enabled(false);
    NetHostConfig config = NetHostConfig::make(generate_identity());
    config.bind_mode = BindMode::fixed_port(static_cast<std::uint16_t>(std::atoi(std::getenv(PORT_VAR))));
    auto host = NetHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().text;
    if (const char* bound = std::getenv(BOUND_VAR)) (*host)->set_dial_timeout(std::chrono::milliseconds(std::atol(bound)));
    auto broker = Broker::bind(std::getenv(SOCKET_VAR), home_dir() / "effects.log", *host);
    ASSERT_TRUE(broker) << broker.error().text;
    ASSERT_TRUE(spawn_thread("serve", [b = *broker] { (void)Broker::serve(b); }));
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::fflush(stderr);
    ::_exit(0);
}

// The path of a system tool, from PATH or the system folders.
std::optional<std::string> find_tool(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string path = dirs.substr(at, end - at) + "/" + name;
        if (end > at && ::access(path.c_str(), X_OK) == 0) return path;
        at = end + 1;
    }
    return std::nullopt;
}

struct ToolRun {
    int exit_code = -1;
    std::string out;  // standard output and error
};

// Runs `argv` (argv[0] a path) to its end, within the guard.
ToolRun run_tool(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const testing::ChildOutput out = testing::capture_child(STDERR_FILENO, [&] {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    });
    return ToolRun{out.exit_code(), out.out};
}

// Brain: a brain client whose every read has the test's guard: the queued
// form, fed by a reader thread of its own on the connection.
class Brain {
public:
    static std::unique_ptr<Brain> open(const std::string& socket) {
        std::optional<LocalStream> stream;
        (void)testing::wait_until([&] {
            auto s = connect_local(socket);
            if (s && send_hello(*s, Role::Brain)) stream = std::move(*s);
            return stream.has_value();
        });
        if (!stream) return nullptr;
        auto read_side = stream->try_clone();
        if (!read_side) return nullptr;
        return std::unique_ptr<Brain>(new Brain(std::move(*stream), std::move(*read_side)));
    }
    ~Brain() {
        read_side_.shutdown();
        reader_.join();
    }
    Brain(const Brain&) = delete;
    Brain& operator=(const Brain&) = delete;

    IoResult<void> request(std::string_view kind, Value payload) { return client_.request(kind, std::move(payload)); }

    // The next event; an "error" fails with its message, and so does the guard.
    IoResult<BrainEvent> next() {
        auto ev = client_.next_event(std::chrono::steady_clock::now() + GUARD);
        if (!ev) return std::unexpected(ev.error());
        if (auto* err = std::get_if<BrainError>(&*ev)) return io_fail(IoKind::Other, err->message);
        return ev;
    }
    // The next event of type T for which `pick` holds, other events skipped.
    template <class T, class Pick>
    IoResult<T> await(Pick pick) {
        for (;;) {
            auto ev = next();
            if (!ev) return std::unexpected(ev.error());
            if (auto* got = std::get_if<T>(&*ev); got != nullptr && pick(*got)) return std::move(*got);
        }
    }
    template <class T>
    IoResult<T> await() {
        return await<T>([](const T&) { return true; });
    }

private:
    Brain(LocalStream stream, LocalStream read_side)
        : read_side_(std::move(read_side)),
          queue_(std::make_shared<BrainQueue>()),
          client_(BrainClient::queued(queue_, std::move(stream))) {
        reader_ = std::thread([this] {
            BufferedFrameReader frames;
            for (;;) {
                auto env = frames.read(read_side_);
                const bool ok = env.has_value();
                queue_->push(std::move(env));
                if (!ok) break;
            }
            queue_->close();
        });
    }

    LocalStream read_side_;
    std::shared_ptr<BrainQueue> queue_;
    BrainClient client_;
    std::thread reader_;
};

// LinkBroker: a broker child in a namespace, and its first brain client.
struct LinkBroker {
    std::unique_ptr<testing::SelfTestChild> child;
    fs::path stderr_path;
    std::unique_ptr<Brain> brain;
    NetStatusReply status;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// How SetUp addresses the veth pair.
struct LinkPlan {
    bool v4 = true;                   // A_IP and B_IP
    bool v6 = false;                  // A_IP6 and B_IP6
    std::vector<std::string> b_more;  // B's further addresses on it
    int mtu = 0;                      // none: the veth's own (1500)
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            FAIL() << "these tests make network namespaces and need root (CI runs as root); running as uid "
                   << ::geteuid();
        ip_ = find_tool("ip").value_or("");
        nft_ = find_tool("nft").value_or("");
        if (ip_.empty()) FAIL() << "no `ip` program (Debian package iproute2): scripts/setup.sh installs it";
        if (nft_.empty()) FAIL() << "no `nft` program (Debian package nftables): scripts/setup.sh installs it";
        remove_stale_namespaces();
        static std::atomic<int> made{0};
        const int n = made++;
        ns_a_ = fmt::format("{}{}-{}-a", NS_PREFIX, ::getpid(), n);
        ns_b_ = fmt::format("{}{}-{}-b", NS_PREFIX, ::getpid(), n);
        for (const std::string& ns : {ns_a_, ns_b_}) {
            (void)run_tool({ip_, "netns", "del", ns});  // a killed run's, should one have had this name
            ASSERT_TRUE(ip({"netns", "add", ns}));
            made_.push_back(ns);
            ASSERT_TRUE(ip({"-n", ns, "link", "set", "lo", "up"}));
        }
        ASSERT_TRUE(ip({"-n", ns_a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", ns_b_}));
        std::vector<std::pair<std::string, std::string>> addrs;  // namespace, address
        if (plan_.v4) addrs.insert(addrs.end(), {{ns_a_, A_IP}, {ns_b_, B_IP}});
        if (plan_.v6) addrs.insert(addrs.end(), {{ns_a_, A_IP6}, {ns_b_, B_IP6}});
        for (const std::string& more : plan_.b_more) addrs.emplace_back(ns_b_, more);
        for (const auto& [ns, addr] : addrs) {
            const std::string dev = ns == ns_a_ ? "va" : "vb";
            // Without duplicate detection an IPv6 address is usable at once.
            if (addr.find(':') != std::string::npos)
                ASSERT_TRUE(ip({"-n", ns, "addr", "add", addr + "/64", "dev", dev, "nodad"}));
            else
                ASSERT_TRUE(ip({"-n", ns, "addr", "add", addr + "/24", "dev", dev}));
        }
        if (plan_.mtu != 0) {
            for (const auto& [ns, dev] : {std::pair(ns_a_, "va"), std::pair(ns_b_, "vb")})
                ASSERT_TRUE(ip({"-n", ns, "link", "set", dev, "mtu", std::to_string(plan_.mtu)}));
        }
        ASSERT_TRUE(ip({"-n", ns_a_, "link", "set", "va", "up"}));
        ASSERT_TRUE(ip({"-n", ns_b_, "link", "set", "vb", "up"}));
        a_ = start_broker("a", ns_a_, A_PORT, A_BOUND);
        ASSERT_NE(a_, nullptr);
        b_ = start_broker("b", ns_b_, B_PORT, std::nullopt);
        ASSERT_NE(b_, nullptr);
    }

    void TearDown() override {
        // The brokers first: a namespace goes once nothing is in it.
        brokers_.clear();
        for (const std::string& ns : made_) {
            ToolRun r = run_tool({ip_, "netns", "del", ns});
            EXPECT_EQ(r.exit_code, 0) << "ip netns del " << ns << ": " << r.out;
        }
    }

    // `ip` with these arguments; false (and a failure saying why) when it fails.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), ip_);
        std::string line;
        for (const auto& a : args) line += a + " ";
        ToolRun r = run_tool(std::move(args));
        if (r.exit_code != 0) ADD_FAILURE() << line << "failed (" << r.exit_code << "): " << r.out;
        return r.exit_code == 0;
    }

    // The namespaces of earlier runs whose process is gone (killed before its
    // teardown) go first.
    void remove_stale_namespaces() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with(NS_PREFIX)) continue;
            const long pid = std::atol(name.c_str() + std::strlen(NS_PREFIX));
            if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                (void)run_tool({ip_, "netns", "del", name});
        }
    }

    // B's link rules: the nftables ruleset `rule` on both directions of vb,
    // or none.
    bool link_rule(const std::string& rule) {
        (void)run_tool({ip_, "netns", "exec", ns_b_, nft_, "delete", "table", "inet", "kivlink"});
        if (rule.empty()) return true;
        const fs::path file = dir_.path() / "rules.nft";
        testing::put_file(file, fmt::format("table inet kivlink {{\n"
                                            "  chain in {{\n"
                                            "    type filter hook input priority 0; policy accept;\n"
                                            "    iifname \"vb\" {}\n"
                                            "  }}\n"
                                            "  chain out {{\n"
                                            "    type filter hook output priority 0; policy accept;\n"
                                            "    oifname \"vb\" {}\n"
                                            "  }}\n"
                                            "}}\n",
                                            rule, rule));
        ToolRun r = run_tool({ip_, "netns", "exec", ns_b_, nft_, "-f", file.string()});
        EXPECT_EQ(r.exit_code, 0) << "nft -f: " << r.out;
        return r.exit_code == 0;
    }
    bool loss(int percent) { return link_rule(fmt::format("numgen random mod 100 < {} drop", percent)); }
    bool partition() { return link_rule("drop"); }
    bool heal() { return link_rule(""); }

    LinkBroker* start_broker(const std::string& who, const std::string& ns, std::uint16_t port,
                             std::optional<std::chrono::milliseconds> bound) {
        auto broker = std::make_unique<LinkBroker>();
        const fs::path home = dir_.path() / who;
        fs::create_directories(home);
        broker->stderr_path = dir_.path() / (who + "-stderr");
        const std::string socket = fmt::format("kiv-link-{}-{}-{}.sock", who, ::getpid(), ns);
        const std::string port_text = std::to_string(port);
        const std::string bound_text = bound ? std::to_string(bound->count()) : "";
        if (bound) {
            broker->child = testing::start_self_test("LinkBroker.Child",
                                                     {{"KIV_HOME", home.c_str()},
                                                      {"KIV_NTP_SERVER", "off"},
                                                      {NS_VAR, ns.c_str()},
                                                      {SOCKET_VAR, socket.c_str()},
                                                      {PORT_VAR, port_text.c_str()},
                                                      {BOUND_VAR, bound_text.c_str()}},
                                                     broker->stderr_path.string());
        } else {
            broker->child = testing::start_self_test("LinkBroker.Child",
                                                     {{"KIV_HOME", home.c_str()},
                                                      {"KIV_NTP_SERVER", "off"},
                                                      {NS_VAR, ns.c_str()},
                                                      {SOCKET_VAR, socket.c_str()},
                                                      {PORT_VAR, port_text.c_str()}},
                                                     broker->stderr_path.string());
        }
        broker->brain = Brain::open(socket);
        if (!broker->brain) {
            ADD_FAILURE() << "broker " << who << " never listened:\n" << testing::slurp(broker->stderr_path);
            return nullptr;
        }
        auto status = net_status(*broker->brain);
        if (!status || !status->node_id_hex) {
            ADD_FAILURE() << "broker " << who << " gave no status: "
                          << (status ? std::string("no node id") : status.error().text);
            return nullptr;
        }
        broker->status = *status;
        brokers_.push_back(std::move(broker));
        return brokers_.back().get();
    }

    static IoResult<NetStatusReply> net_status(Brain& brain) {
        if (auto sent = brain.request("net-status", nullptr); !sent) return std::unexpected(sent.error());
        return brain.await<NetStatusReply>();
    }

    static IoResult<NetDialed> dial(Brain& brain, const Value& addr) {
        if (auto sent = brain.request("net-dial", Value{{"addr", addr}}); !sent) return std::unexpected(sent.error());
        return brain.await<NetDialed>();
    }

    // Sends `data` on a new stream of A's connection `conn_id` in chunks of
    // 16 KiB, the last with the end; `between` runs after chunk `at`.
    static IoResult<void> send_stream(Brain& brain, std::uint64_t conn_id, const std::vector<std::uint8_t>& data,
                                      std::size_t at = SIZE_MAX, const std::function<void()>& between = {}) {
        static std::atomic<std::uint64_t> op{1};
        if (auto sent = brain.request("net-stream-open", Value{{"conn_id", conn_id}, {"op_id", op++}}); !sent)
            return std::unexpected(sent.error());
        auto opened = brain.await<NetStreamOpened>();
        if (!opened) return std::unexpected(opened.error());
        constexpr std::size_t CHUNK = 16 * 1024;
        std::size_t chunk = 0;
        for (std::size_t off = 0; off < data.size(); off += CHUNK, ++chunk) {
            const std::size_t n = std::min(CHUNK, data.size() - off);
            const std::uint64_t id = op++;
            Value req{{"stream_id", opened->stream_id},
                      {"data_b64", json::encode_b64(std::span(data.data() + off, n))},
                      {"op_id", id},
                      {"finish", off + n == data.size()}};
            if (auto sent = brain.request("net-stream-send", std::move(req)); !sent) return std::unexpected(sent.error());
            auto done = brain.await<NetSent>([id](const NetSent& s) { return s.op_id == id; });
            if (!done) return std::unexpected(done.error());
            if (chunk == at && between) between();
        }
        return {};
    }

    // Everything B received on its next stream from A not in `seen`, to
    // its end.
    static IoResult<std::vector<std::uint8_t>> receive_stream(Brain& brain, std::vector<std::uint64_t>& seen) {
        std::optional<std::uint64_t> stream_id;
        const auto deadline = std::chrono::steady_clock::now() + GUARD;
        while (!stream_id && std::chrono::steady_clock::now() < deadline) {
            if (auto sent = brain.request("net-streams", nullptr); !sent) return std::unexpected(sent.error());
            auto listed = brain.await<NetStreamsReply>();
            if (!listed) return std::unexpected(listed.error());
            for (const NetStreamInfo& s : listed->streams)
                if (!s.initiated_locally && std::find(seen.begin(), seen.end(), s.stream_id) == seen.end())
                    stream_id = s.stream_id;
            if (!stream_id) std::this_thread::sleep_for(20ms);
        }
        if (!stream_id) return io_fail(IoKind::TimedOut, "no stream from A reached B within the guard");
        seen.push_back(*stream_id);
        if (auto sent = brain.request("net-stream-subscribe", Value{{"stream_id", *stream_id}, {"from_seq", 0}}); !sent)
            return std::unexpected(sent.error());
        std::vector<std::uint8_t> got;
        for (;;) {
            auto ev = brain.next();
            if (!ev) return std::unexpected(ev.error());
            if (auto* data = std::get_if<BrainStreamData>(&*ev); data && data->stream_id == *stream_id)
                got.insert(got.end(), data->data.begin(), data->data.end());
            if (auto* eof = std::get_if<NetStreamEof>(&*ev); eof && eof->stream_id == *stream_id) return got;
        }
    }

    // How many fragments the IP layers of namespace `ns` have made, both
    // families (the counters are the namespace's own); none when `nstat`
    // cannot tell.
    std::optional<long> fragments_made(const std::string& ns) {
        const std::optional<std::string> nstat = find_tool("nstat");  // iproute2's, as `ip`
        if (!nstat) {
            ADD_FAILURE() << "no `nstat` program (Debian package iproute2): scripts/setup.sh installs it";
            return std::nullopt;
        }
        // Absolute values, and no history file written.
        ToolRun r = run_tool({ip_, "netns", "exec", ns, *nstat, "-asz", "IpFragCreates", "Ip6FragCreates"});
        long total = 0;
        int found = 0;
        for (const char* name : {"\nIpFragCreates ", "\nIp6FragCreates "}) {
            const std::size_t at = r.out.find(name);
            if (at == std::string::npos) continue;
            total += std::atol(r.out.c_str() + at + std::strlen(name));
            ++found;
        }
        if (r.exit_code != 0 || found != 2) {
            ADD_FAILURE() << "nstat in " << ns << " (" << r.exit_code << ") gave no fragment counters:\n" << r.out;
            return std::nullopt;
        }
        return total;
    }

    // Dials B from A at each of `cases` (an address of B's with B's id) and
    // checks that it connects to B, at the address given.
    struct DialCase {
        std::string what;
        Value addr;
        std::string reached;  // the address the connection must have
    };
    void expect_dials(const std::vector<DialCase>& cases) {
        for (const DialCase& k : cases) {
            SCOPED_TRACE(k.what);
            auto dialed = dial(*a_->brain, k.addr);
            if (!dialed) {
                ADD_FAILURE() << dialed.error().text;
                continue;
            }
            EXPECT_EQ(dialed->remote_id_hex, *b_->status.node_id_hex);
            const std::string remote = json::to_compact(dialed->remote_addr).value_or("");
            EXPECT_NE(remote.find("\"" + k.reached + "\""), std::string::npos) << remote;
        }
    }
    // B's reported address with only `ip` (at B's port) in it.
    Value b_at(const std::string& ip) const {
        Value addr = b_->status.addr;
        addr["addrs"] = Value::array({Value{{"Ip", with_port(ip)}}});
        return addr;
    }
    static std::string with_port(const std::string& ip) {
        const bool v6 = ip.find(':') != std::string::npos;
        return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(B_PORT);
    }

    LinkPlan plan_;  // a fixture's constructor may change it
    testing::TempDir dir_{"kiv-links"};
    std::string ip_;
    std::string nft_;
    std::string ns_a_;
    std::string ns_b_;
    std::vector<std::string> made_;
    std::vector<std::unique_ptr<LinkBroker>> brokers_;
    LinkBroker* a_ = nullptr;
    LinkBroker* b_ = nullptr;
};

// B reports its loopback, link and IPv6 loopback addresses; a dial from A
// with exactly that address reaches B over the link, also with an address
// first that has no route, and so does a dial from a broker that has B's
// port itself (its 127.0.0.1 leads back to itself).
TEST_F(LinkTest, ADialWithTheReportedAddressReachesThePeer) {
    const Value& reported = b_->status.addr;
    const std::string text = json::to_compact(reported).value_or("");
    for (const std::string ip : {"127.0.0.1", B_IP, "[::1]"})
        EXPECT_NE(text.find("\"" + ip + ":" + std::to_string(B_PORT) + "\""), std::string::npos) << text;

    Value with_no_route = reported;
    with_no_route["addrs"].push_back(Value{{"Ip", "10.77.0.2:" + std::to_string(B_PORT)}});
    struct Case {
        const char* what;
        bool on_b_port;  // from a broker of A's namespace on B's port, started for it
        Value addr;
    };
    const Case cases[] = {
        {"the reported address", false, reported},
        {"an address without a route besides", false, with_no_route},
        {"from a broker on B's port", true, reported},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LinkBroker* from = k.on_b_port ? start_broker("a2", ns_a_, B_PORT, std::nullopt) : a_;
        ASSERT_NE(from, nullptr);
        auto dialed = dial(*from->brain, k.addr);
        if (!dialed) {
            ADD_FAILURE() << dialed.error().text;
            continue;
        }
        EXPECT_EQ(dialed->remote_id_hex, *b_->status.node_id_hex);
        EXPECT_TRUE(dialed->applied_now);
        const std::string remote = json::to_compact(dialed->remote_addr).value_or("");
        EXPECT_NE(remote.find(std::string(B_IP) + ":" + std::to_string(B_PORT)), std::string::npos) << remote;
    }
}

// B with a second address of each family on its veth. The system would
// answer from the one it prefers; B answers from the one it was dialed at.
class TwoAddressLinkTest : public LinkTest {
protected:
    TwoAddressLinkTest() { plan_ = LinkPlan{true, true, {B_IP_SECOND, B_IP6_SECOND}, 0}; }
};

// A dial to each of B's addresses alone, and to B's reported address (the
// first of B's link addresses is reached), connects to B at that address.
TEST_F(TwoAddressLinkTest, ADialToEachOfThePeersAddressesConnects) {
    std::vector<DialCase> cases;
    for (const char* ip : {B_IP, B_IP_SECOND, B_IP6, B_IP6_SECOND})
        cases.push_back({std::string(ip) + " alone", b_at(ip), with_port(ip)});
    cases.push_back({"the reported address", b_->status.addr, with_port(B_IP)});
    expect_dials(cases);
}

// An IPv6-only link of the least MTU IPv6 allows (1280), B with two
// addresses on it.
class Ipv6OnlyLinkTest : public LinkTest {
protected:
    Ipv6OnlyLinkTest() { plan_ = LinkPlan{false, true, {B_IP6_SECOND}, 1280}; }
};

TEST_F(Ipv6OnlyLinkTest, ADialToEachOfThePeersAddressesConnects) {
    expect_dials({{"the first alone", b_at(B_IP6), with_port(B_IP6)},
                  {"the second alone", b_at(B_IP6_SECOND), with_port(B_IP6_SECOND)},
                  {"the reported address", b_->status.addr, with_port(B_IP6)}});
}

// Streams through loss on a path smaller than the usual 1500 arrive whole,
// and no datagram is fragmented on the way: the datagrams grow only as far
// as the path takes them whole.
TEST_F(Ipv6OnlyLinkTest, StreamsThroughLossOnASmallMtuArriveWholeAndUnfragmented) {
    const std::optional<long> before_a = fragments_made(ns_a_);
    const std::optional<long> before_b = fragments_made(ns_b_);
    ASSERT_TRUE(before_a && before_b);
    auto dialed = dial(*a_->brain, b_at(B_IP6));
    ASSERT_TRUE(dialed) << dialed.error().text;
    ASSERT_TRUE(loss(5));
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::uint8_t> data = pattern(512 * 1024, 100 + i);
        auto sent = send_stream(*a_->brain, dialed->conn_id, data);
        ASSERT_TRUE(sent) << "stream " << i << ": " << sent.error().text;
        auto got = receive_stream(*b_->brain, seen);
        ASSERT_TRUE(got) << "stream " << i << ": " << got.error().text;
        ASSERT_EQ(got->size(), data.size()) << "stream " << i;
        EXPECT_TRUE(*got == data) << "stream " << i << " differs";
    }
    EXPECT_TRUE(heal());
    EXPECT_EQ(fragments_made(ns_a_), before_a);
    EXPECT_EQ(fragments_made(ns_b_), before_b);
}

// With B cut off, a dial from A with a bound of 15 s fails by that bound,
// with its text, and not before it.
TEST_F(LinkTest, ADialToAPartitionedPeerFailsAtItsBound) {
    ASSERT_TRUE(partition());
    const auto start = std::chrono::steady_clock::now();
    auto dialed = dial(*a_->brain, b_->status.addr);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(dialed) << "connected through a partition";
    EXPECT_EQ(dialed.error().text,
              "broker QUIC op exceeded the 15s bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
    EXPECT_GE(took, 14s) << "failed early";
}

// Streams through random loss arrive whole and byte for byte.
TEST_F(LinkTest, StreamsArriveWholeThroughRandomLoss) {
    auto dialed = dial(*a_->brain, b_->status.addr);
    ASSERT_TRUE(dialed) << dialed.error().text;
    std::vector<std::uint64_t> seen;
    std::uint32_t seed = 1;
    for (int percent : {5, 20}) {
        SCOPED_TRACE(fmt::format("{} % loss", percent));
        ASSERT_TRUE(loss(percent));
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::uint8_t> data = pattern(256 * 1024, seed++);
            auto sent = send_stream(*a_->brain, dialed->conn_id, data);
            ASSERT_TRUE(sent) << "stream " << i << ": " << sent.error().text;
            auto got = receive_stream(*b_->brain, seen);
            ASSERT_TRUE(got) << "stream " << i << ": " << got.error().text;
            ASSERT_EQ(got->size(), data.size()) << "stream " << i;
            EXPECT_TRUE(*got == data) << "stream " << i << " differs";
        }
    }
    EXPECT_TRUE(heal());
}

// A partition of 3 s in the middle of a stream holds it up; then it goes on
// and ends whole.
TEST_F(LinkTest, AStreamResumesAfterAPartition) {
    auto dialed = dial(*a_->brain, b_->status.addr);
    ASSERT_TRUE(dialed) << dialed.error().text;
    const std::vector<std::uint8_t> data = pattern(512 * 1024, 77);
    std::thread lift;
    auto sent = send_stream(*a_->brain, dialed->conn_id, data, 15, [&] {
        ASSERT_TRUE(partition());
        lift = std::thread([this] {
            std::this_thread::sleep_for(3s);
            EXPECT_TRUE(heal());
        });
    });
    if (lift.joinable()) lift.join();
    ASSERT_TRUE(sent) << sent.error().text;
    std::vector<std::uint64_t> seen;
    auto got = receive_stream(*b_->brain, seen);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data) << "the stream differs";
}

}  // namespace
}  // namespace kiv
