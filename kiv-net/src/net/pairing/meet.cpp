#include "net/pairing/meet.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/file.h"
#include "base/thread.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "json/value.h"
#include "net/pairing/clock.h"
#include "rt/blocking.h"
#include "rt/task_set.h"
#include "rt/time.h"

namespace kiv {

namespace {

// The text of a failure of the QUIC layer's handshake.
std::string quic_text(const quic::Error& error) { return error.text; }

std::unexpected<MeetError> protocol_failure(std::string_view context, const std::string& cause) {
    return std::unexpected(MeetError::protocol(fmt::format("{}: {}", context, cause)));
}

bool is_met_close(const quic::CloseInfo& why) {
    return why.kind == quic::CloseInfo::Kind::PeerApplication && why.code == 0 && why.reason == MEET_CLOSE_REASON;
}

MeetError meet_endpoint_closed() { return MeetError::endpoint(EndpointError::bind("meet endpoint closed")); }

rt::Task<void> sleep_secs(std::uint64_t secs) { co_await rt::sleep(std::chrono::seconds(secs)); }

std::vector<std::string> data_folder_subnets() {
    AttachmentStore attachments = load_attachment();
    return attached_subnet_names(attachments, load_subnets());
}

}  // namespace

std::string MeetError::fmt() const {
    if (const auto* e = std::get_if<EndpointError>(&cause_)) return "rendezvous meet: " + e->fmt();
    return "rendezvous meet protocol error: " + std::get<std::string>(cause_);
}

Identity meet_identity(const RendezvousSecret& secret) {
    SecretArray<MEET_KEY_LABEL.size() + std::tuple_size_v<RendezvousSecret>> input;
    auto in = input.mutable_span();
    std::copy(MEET_KEY_LABEL.begin(), MEET_KEY_LABEL.end(), in.begin());
    std::copy(secret.begin(), secret.end(), in.begin() + MEET_KEY_LABEL.size());
    SecretArray<SHA256_LEN> key;
    sha256(input.span(), key.mutable_span());
    return identity_from_secret(key.span());
}

rt::Task<std::expected<NetEndpoint, EndpointError>> bind_meet_endpoint(const RelayChoice& relay,
                                                                       std::string_view subnet, std::uint64_t step,
                                                                       bool disable_local_discovery, BindMode mode) {
    // The bind happens within this call, so the key pair can go right after.
    Identity identity = meet_identity(rendezvous_secret(subnet, step));
    return NetEndpoint::bind(identity, relay, disable_local_discovery, {std::string(ALPN_PAIR_MEET)}, mode);
}

namespace {

// The exchange of one probe up to the end of the answer; the connection, for
// the wait for its close.
rt::Task<std::expected<quic::Connection, MeetError>> answer_probe(quic::Incoming incoming, PeerAddr answer) {
    // This layer completes the attempt and its handshake in one step.
    auto conn = co_await incoming.accept();
    if (!conn) co_return protocol_failure("connecting", quic_text(conn.error()));
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return protocol_failure("accept_bi", stream.error().text);
    auto probe = co_await stream->recv.read_to_end(MEET_PROBE_MAX);
    if (!probe) co_return protocol_failure("read probe", probe.error().text);

    auto text = json::to_compact(peer_addr_to_json(answer));
    if (!text) co_return protocol_failure("encode addr", text.error());
    const auto len = static_cast<std::uint32_t>(text->size());
    std::vector<std::byte> reply;
    reply.reserve(4 + text->size());
    for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(std::byte(static_cast<std::uint8_t>(len >> shift)));
    for (char c : *text) reply.push_back(std::byte(c));
    if (auto written = co_await stream->send.write_all(reply); !written)
        co_return protocol_failure("write addr", written.error().text);
    if (auto finished = co_await stream->send.finish(); !finished) {
        // The prober closes as soon as it holds the whole answer, and that
        // close may overtake our end of stream: the probe was answered then.
        auto gone = co_await rt::timeout(std::chrono::nanoseconds(0), conn->closed());
        if (!gone || !is_met_close(*gone)) co_return protocol_failure("finish", finished.error().text);
    }
    co_return std::move(*conn);
}

}  // namespace

rt::Task<std::expected<void, MeetError>> meet_serve(quic::Incoming incoming, PeerAddr answer,
                                                    std::chrono::nanoseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto answered = co_await rt::timeout(bound, answer_probe(std::move(incoming), std::move(answer)));
    if (!answered) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
    if (!*answered) co_return std::unexpected(std::move(answered->error()));
    // The answer is out: a prober that does not close within the bound is
    // dropped, and the probe still counts as answered.
    (void)co_await rt::timeout(until - std::chrono::steady_clock::now(), (*answered)->closed());
    co_return std::expected<void, MeetError>{};
}

rt::Task<std::expected<void, MeetError>> meet_respond(NetEndpoint meet, PeerAddr answer,
                                                      std::chrono::nanoseconds bound) {
    auto incoming = co_await endpoint_accept(meet);
    if (!incoming) co_return std::unexpected(meet_endpoint_closed());
    co_return co_await meet_serve(std::move(*incoming), std::move(answer), bound);
}

rt::Task<std::expected<PeerAddr, MeetError>> meet_probe(NetEndpoint endpoint, PeerAddr meet) {
    auto conn = co_await connect(endpoint, meet, ALPN_PAIR_MEET);
    if (!conn) co_return std::unexpected(MeetError::endpoint(std::move(conn.error())));
    auto stream = co_await conn->open_bi();
    if (!stream) co_return protocol_failure("open_bi", stream.error().text);
    const std::array<std::byte, 1> probe{std::byte{MEET_PROBE_BYTE}};
    if (auto written = co_await stream->send.write_all(probe); !written)
        co_return protocol_failure("write probe", written.error().text);
    if (auto finished = co_await stream->send.finish(); !finished)
        co_return protocol_failure("finish probe", finished.error().text);

    std::array<std::byte, 4> len_bytes{};
    if (auto got = co_await stream->recv.read_exact(len_bytes); !got)
        co_return protocol_failure("read len", got.error().text);
    std::uint32_t len = 0;
    for (std::byte b : len_bytes) len = (len << 8) | std::to_integer<std::uint32_t>(b);
    if (len > MEET_REPLY_MAX)
        co_return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", len)));
    std::vector<std::byte> body(len);
    if (auto got = co_await stream->recv.read_exact(body); !got)
        co_return protocol_failure("read addr", got.error().text);
    auto addr = peer_addr_from_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!addr) co_return protocol_failure("decode addr", addr.error().fmt());

    conn->close(0, MEET_CLOSE_REASON);
    co_return std::move(*addr);
}

rt::Task<std::expected<PeerAddr, MeetError>> meet_probe_task(NetEndpoint endpoint, IdentityPublicKey meet_id,
                                                             std::chrono::nanoseconds bound) {
    auto probed = co_await rt::timeout(bound, meet_probe(std::move(endpoint), PeerAddr{meet_id, {}}));
    if (!probed) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
    co_return std::move(*probed);
}

rt::Task<std::expected<quic::Connection, MeetError>> rendezvous_lookup(NetEndpoint endpoint, std::string subnet,
                                                                       std::uint64_t step,
                                                                       std::chrono::nanoseconds probe_bound) {
    // Released on every way out, which aborts the probes still running.
    rt::TaskSet<std::expected<PeerAddr, MeetError>> probes;
    for (const RendezvousSecret& secret : rendezvous_window(subnet, step))
        probes.spawn(meet_probe_task(endpoint, public_key(meet_identity(secret)), probe_bound));

    MeetError last = MeetError::protocol("rendezvous window empty");
    while (auto done = co_await probes.next()) {
        if (!*done) {
            last = MeetError::protocol("probe task: " + done->error().fmt());
            continue;
        }
        if (!**done) {
            last = std::move((*done)->error());
            continue;
        }
        probes.abort_all();
        auto conn = co_await connect(endpoint, ***done, ALPN_PAIR);
        if (!conn) co_return std::unexpected(MeetError::endpoint(std::move(conn.error())));
        co_return std::move(*conn);
    }
    co_return std::unexpected(std::move(last));
}

namespace {

// Copies of the task's values: an abort of the meet task does not wait for
// a probe's step that is running at that moment.
rt::Task<void> serve_and_report(quic::Incoming incoming, PeerAddr answer, std::string subnet, std::uint64_t step,
                                std::chrono::nanoseconds bound) {
    auto served = co_await meet_serve(std::move(incoming), std::move(answer), bound);
    if (served) {
        write_diag_line("PAIR_MEET_ANSWERED:{} step={}", subnet, step);
    } else {
        // The prober's close reason may show in the error.
        write_diag_line("PAIR_MEET_SERVE_ERR:{}: {}", subnet, served.error().fmt());
    }
}

// The probes a meet task serves at one time, at most `cap`; the ones still
// running are aborted when the task goes.
class ProbeTasks {
public:
    explicit ProbeTasks(std::size_t cap) : cap_(cap) {}
    ProbeTasks(const ProbeTasks&) = delete;
    ProbeTasks& operator=(const ProbeTasks&) = delete;
    ~ProbeTasks() {
        for (const auto& h : running_) h.abort();
    }

    // Whether `cap` probes are still running.
    bool full() {
        std::erase_if(running_, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
        return running_.size() >= cap_;
    }
    void spawn(rt::Task<void> task) { running_.push_back(rt::spawn(std::move(task))); }
    std::size_t running() const { return running_.size(); }

private:
    std::size_t cap_;
    std::vector<rt::JoinHandle<void>> running_;
};

}  // namespace

rt::Task<void> run_meet_task(MeetTaskArgs args) {
    auto meet = co_await bind_meet_endpoint(args.relay, args.subnet, args.step, args.disable_local_discovery,
                                            args.bind_mode);
    if (!meet) {
        write_diag_line("PAIR_MEET_BIND_FAIL:{}: {}", args.subnet, meet.error().fmt());
        co_return;
    }
    write_diag_line("PAIR_MEET_UP:{} step={} id={} addr={}", args.subnet, args.step, meet->id_hex(),
                    peer_addr_display(meet->addr()));
    // Each probe is served in a task of its own, under its bound, so a prober
    // that stalls holds up nobody else; the cap keeps what a flood of
    // attempts costs from growing with their rate.
    ProbeTasks probes(args.probes_at_once);
    bool turning_away = false;
    for (;;) {
        auto incoming = co_await endpoint_accept(*meet);
        if (!incoming) {
            write_diag_line("PAIR_MEET_SERVE_ERR:{}: {}", args.subnet, meet_endpoint_closed().fmt());
            co_await rt::sleep(MEET_SERVE_PAUSE);
            continue;
        }
        if (!probes.full()) {
            probes.spawn(
                serve_and_report(std::move(*incoming), args.answer, args.subnet, args.step, args.probe_bound));
            turning_away = false;
            continue;
        }
        incoming->close(MEET_BUSY_CODE, MEET_BUSY_REASON);
        if (!std::exchange(turning_away, true)) {
            const MeetError busy = MeetError::protocol(
                fmt::format("{}: {} probes being served, turning further ones away", MEET_BUSY_REASON,
                            probes.running()));
            write_diag_line("PAIR_MEET_SERVE_ERR:{}: {}", args.subnet, busy.fmt());
        }
    }
}

std::vector<std::string> attached_subnet_names(const AttachmentStore& attachments, SubnetStore subnets) {
    retain_attached(attachments, subnets);
    std::vector<std::string> names;
    names.reserve(subnets.subnets.size());
    for (const SubnetRecord& record : subnets.subnets) names.push_back(record.name);
    return names;
}

MeetHostEnv default_meet_host_env() {
    return MeetHostEnv{[] { return ceremony_clock(); }, sleep_secs, data_folder_subnets};
}

namespace {

// What a meet host knows of the step it is in, for the line of a step that fails.
struct StepSeen {
    std::optional<CeremonyClock> clock;
    std::optional<std::uint64_t> step;
};

// The seconds left in the step, 1 to 30, read on `clock` again.
std::uint64_t secs_left_in_step(const CeremonyClock& clock) { return TOTP_STEP_SECS - clock() % TOTP_STEP_SECS; }

// One step of the meet host: its meet tasks, from shortly after the step
// begins until it ends.
rt::Task<void> meet_step(const RelayChoice& relay, const NetEndpoint& host, bool disable_local_discovery,
                         BindMode mode, const MeetHostEnv& env, StepSeen& seen) {
    seen.clock = co_await env.clock();
    const CeremonyClock& now = *seen.clock;
    const std::uint64_t step = totp_step(now());
    seen.step = step;
    // This step's tasks; releasing the set at the end of the step (or with
    // this frame, when the host itself is aborted) aborts them.
    rt::TaskSet<void> tasks;
    // The files are read off the workers: the host's connections go on meanwhile.
    auto names = co_await rt::run_blocking(std::string(MEET_SUBNETS_WORK), env.attached_subnets);
    if (!names) {
        write_diag_line("PAIR_MEET_STEP_FAIL: step={}: {}; no meet endpoint until the next step", step,
                        names.error().text);
    } else {
        for (std::string& name : *names)
            tasks.spawn(run_meet_task(
                MeetTaskArgs{relay, std::move(name), step, disable_local_discovery, mode, host.addr()}));
    }
    co_await env.wait(secs_left_in_step(now));
}

}  // namespace

rt::Task<void> run_meet_host(RelayChoice relay, NetEndpoint host, bool disable_local_discovery, BindMode mode,
                             MeetHostEnv env) {
    // Seconds to wait before the next step: what is left of one that failed.
    std::uint64_t pause = 0;
    for (;;) {
        StepSeen seen;
        // A failure thrown in a step (an allocation that failed) ends that
        // step, its meet tasks with it; the host serves the next one.
        try {
            if (pause > 0) co_await env.wait(std::exchange(pause, 0));
            co_await meet_step(relay, host, disable_local_discovery, mode, env, seen);
            continue;
        } catch (...) {
            const std::string why = failure_text(std::current_exception());
            if (seen.step) {
                write_diag_line("PAIR_MEET_STEP_FAIL: step={}: {}; no meet endpoint until the next step", *seen.step,
                                why);
            } else {
                write_diag_line("PAIR_MEET_STEP_FAIL: {}; no meet endpoint until the next step", why);
            }
            pause = 1;
            if (seen.clock) {
                try {
                    pause = secs_left_in_step(*seen.clock);
                } catch (...) {
                }
            }
        }
    }
}

void spawn_meet_host(const rt::RuntimeHandle& runtime, NetEndpoint host, RelayChoice relay,
                     bool disable_local_discovery, BindMode mode, MeetHostEnv env) {
    if (mode.tag == BindMode::Tag::Port) mode = BindMode::default_mode();
    (void)runtime.spawn(run_meet_host(std::move(relay), std::move(host), disable_local_discovery, mode,
                                      std::move(env)));
}

}  // namespace kiv
