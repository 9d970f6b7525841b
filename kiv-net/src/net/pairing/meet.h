#pragma once
// The rendezvous meet: how a joining machine that knows only a subnet's name
// finds a machine holding the subnet's seed. Each network host keeps, per
// attached subnet, one meet endpoint alive for the current 30-second step of
// the ceremony clock. Its key is a function of (subnet name, step) alone, so
// a joiner can compute the ids of the endpoints of the previous, current and
// next step, probe all three by id, and learn from the first to reply where
// the host's own endpoint is; the pairing connection goes there. The pairing
// code plays no part here; it protects the ceremony that follows.
//
// The meet protocol ("kiv-core/pair-meet/0"), on one connection and one
// bidirectional stream opened by the prober:
//   prober -> meet endpoint: one byte 0x01, then the end of its send side;
//     the meet endpoint takes up to 4096 bytes and ignores what they say.
//   meet endpoint -> prober: a u32 big-endian length L (the prober takes
//     L <= 4096), then L bytes of the host address as compact JSON, then the
//     end of its send side.
//   Then the prober ends the connection (application close 0, "met"). The
//   meet endpoint serves up to MEET_PROBES_AT_ONCE probes at a time, each
//   for at most MEET_PROBE_BOUND, so a prober that stalls delays no other;
//   an attempt beyond those is closed at once (application close
//   MEET_BUSY_CODE, "meet busy") and its prober may try again, as a joiner
//   does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keys/identity.h"
#include "net/endpoint.h"
#include "net/mesh/seedproof.h"  // detail::is_printable_ascii
#include "net/pairing/clock.h"
#include "net/pairing/codes.h"
#include "quic/quic.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/attachment.h"
#include "store/subnet.h"

namespace kiv {

// Hashed in front of a rendezvous secret to make a meet endpoint's secret
// key, without a length prefix. Every build that must meet uses these bytes.
inline constexpr std::string_view MEET_KEY_LABEL = "kiv-core/pair-meet-endpoint-key/0";
static_assert(MEET_KEY_LABEL.size() == 33 && detail::is_printable_ascii(MEET_KEY_LABEL));

inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
inline constexpr std::size_t MEET_PROBE_MAX = 4096;
inline constexpr std::size_t MEET_REPLY_MAX = 4096;
inline constexpr std::string_view MEET_CLOSE_REASON = "met";
// How long one probe may take, connection included, on either side.
inline constexpr std::chrono::seconds MEET_PROBE_BOUND{7};
// How many probes one meet endpoint serves at a time: enough for the joiners
// of one subnet, few enough that a flood of attempts costs a bounded amount.
inline constexpr std::size_t MEET_PROBES_AT_ONCE = 32;
// The application close of an attempt beyond those.
inline constexpr std::uint64_t MEET_BUSY_CODE = 1;
inline constexpr std::string_view MEET_BUSY_REASON = "meet busy";
// The pause after a failed accept, so that an endpoint whose every accept
// fails at once cannot flood standard error.
inline constexpr std::chrono::milliseconds MEET_SERVE_PAUSE{200};

// MeetError: why a meet exchange or a rendezvous lookup failed: an endpoint
// failure (a bind or a connect), or a protocol failure carrying a text,
// mostly "<context>: <cause>" (the contexts are listed with each function).
class MeetError {
public:
    enum class Kind { Endpoint, Protocol };

    static MeetError endpoint(EndpointError error) { return MeetError(std::move(error)); }
    static MeetError protocol(std::string text) { return MeetError(std::move(text)); }

    Kind kind() const { return std::holds_alternative<EndpointError>(cause_) ? Kind::Endpoint : Kind::Protocol; }
    // The EndpointError, or the protocol text.
    const std::variant<EndpointError, std::string>& cause() const { return cause_; }

    // "rendezvous meet: {}" with the endpoint error's text, or
    // "rendezvous meet protocol error: {}".
    std::string fmt() const;

private:
    explicit MeetError(std::variant<EndpointError, std::string> cause) : cause_(std::move(cause)) {}
    std::variant<EndpointError, std::string> cause_;
};

// The key pair of the meet endpoint named by `secret`: its secret key is
// SHA-256 over MEET_KEY_LABEL and the secret, which a joiner computes as
// well as the host, so no id ever has to travel. The intermediate bytes are
// wiped; the Identity wipes its own key.
Identity meet_identity(const RendezvousSecret& secret);

// Binds the meet endpoint of (subnet, step): meet_identity of
// rendezvous_secret (subnet, step), ALPN "kiv-core/pair-meet/0" only, and
// the given relay choice, discovery switch and bind mode.
// Errors: EndpointError::Bind with the layer's text.
rt::Task<std::expected<NetEndpoint, EndpointError>> bind_meet_endpoint(const RelayChoice& relay,
                                                                       std::string_view subnet, std::uint64_t step,
                                                                       bool disable_local_discovery, BindMode mode);

// Serves one probe connection attempt, answering with `answer`, and returns
// once that connection is closed, for whatever reason, or once `bound` has
// passed since the call, whichever comes first; the connection is dropped
// then. A probe whose answer went out counts as answered even when the
// prober does not close in time.
// Errors: MeetError::Protocol with "connecting: {}" (the handshake),
// "accept_bi: {}", "read probe: {}" (a probe over 4096 bytes included),
// "encode addr: {}", "write addr: {}" or "finish: {}" (not when the prober's
// "met" close, which says it has the whole answer, came first); "meet probe
// timed out" when the bound passes before the answer is out.
rt::Task<std::expected<void, MeetError>> meet_serve(quic::Incoming incoming, PeerAddr answer,
                                                    std::chrono::nanoseconds bound = MEET_PROBE_BOUND);

// Takes the next attempt on `meet` and serves it with meet_serve.
// Errors: MeetError::Endpoint with EndpointError::Bind "meet endpoint closed"
// when the endpoint accepts no more; those of meet_serve.
rt::Task<std::expected<void, MeetError>> meet_respond(NetEndpoint meet, PeerAddr answer,
                                                      std::chrono::nanoseconds bound = MEET_PROBE_BOUND);

// One probe: connects to `meet` with ALPN "kiv-core/pair-meet/0" (an address
// without transport addresses is looked up by its id), sends the probe and
// reads the answer, then closes with code 0 and "met". A failure after the
// connect drops the connection without an explicit close.
// Errors: MeetError::Endpoint with the connect error; MeetError::Protocol
// with "open_bi: {}", "write probe: {}", "finish probe: {}", "read len: {}",
// "meet reply too large: {}" (the length in decimal), "read addr: {}" or
// "decode addr: {}".
rt::Task<std::expected<PeerAddr, MeetError>> meet_probe(NetEndpoint endpoint, PeerAddr meet);

// meet_probe of the meet endpoint with id `meet_id`, found by its id alone,
// under `bound`. Errors: those of meet_probe; MeetError::Protocol
// "meet probe timed out" when the bound passes first.
rt::Task<std::expected<PeerAddr, MeetError>> meet_probe_task(NetEndpoint endpoint, IdentityPublicKey meet_id,
                                                             std::chrono::nanoseconds bound = MEET_PROBE_BOUND);

// Finds a seed holder of `subnet` around `step` and opens the pairing
// connection to it: probes the meet endpoints of rendezvous_window (subnet,
// step) concurrently, each with meet_probe_task, takes the first address any
// of them gives (the other probes are aborted) and connects to it with ALPN
// "kiv-core/pair/0". Run on the runtime of `endpoint`'s network host.
// Errors: when no probe answers, the error of the probe that finished last
// (MeetError::Protocol "probe task: {}" for one that ended abnormally;
// "rendezvous window empty" should none have run); MeetError::Endpoint with
// the connect error when the final connect fails (no other answer is tried).
rt::Task<std::expected<quic::Connection, MeetError>> rendezvous_lookup(
    NetEndpoint endpoint, std::string subnet, std::uint64_t step,
    std::chrono::nanoseconds probe_bound = MEET_PROBE_BOUND);

// MeetTaskArgs: what one meet task serves: the meet endpoint's settings, the
// subnet and step it stands for, the answer (the host endpoint's address
// when the task was made), the bound of each probe it serves and how many
// it serves at once.
struct MeetTaskArgs {
    RelayChoice relay;
    std::string subnet;
    std::uint64_t step = 0;
    bool disable_local_discovery = true;
    BindMode bind_mode;
    PeerAddr answer;
    std::chrono::nanoseconds probe_bound = MEET_PROBE_BOUND;
    std::size_t probes_at_once = MEET_PROBES_AT_ONCE;
};

// One subnet's meet endpoint for one step. Binds it, writing
// "PAIR_MEET_BIND_FAIL:{subnet}: {error}" and ending when that fails, else
// "PAIR_MEET_UP:{subnet} step={step} id={id hex} addr={address}"; then serves
// each probe in a task of its own with meet_serve, up to `probes_at_once` at
// a time, writing "PAIR_MEET_ANSWERED:{subnet} step={step}" for each answered
// one and "PAIR_MEET_SERVE_ERR:{subnet}: {MeetError}" for each failed one
// (escaped, since a prober's close reason may show in it); an
// accept that fails is written the same way and followed by a
// MEET_SERVE_PAUSE. An attempt that finds every place taken is closed at once
// with MEET_BUSY_CODE and MEET_BUSY_REASON; one line tells of each such
// stretch: "PAIR_MEET_SERVE_ERR:{subnet}: rendezvous meet protocol error:
// meet busy: {n} probes being served, turning further ones away". Runs until
// aborted, and the probes still being served go with it.
rt::Task<void> run_meet_task(MeetTaskArgs args);

// The names, in stored order, of the subnets in `subnets` that `attachments`
// does not detach; a record's seed is not looked at.
std::vector<std::string> attached_subnet_names(const AttachmentStore& attachments, SubnetStore subnets);

// MeetHostEnv: what a meet host takes from outside of itself: the clock its
// steps follow (Unix seconds; one taken for each step), how it waits out the
// rest of a step (whole seconds, at least 1), and the subnets to serve,
// asked anew at each step on a thread of its own (rt::run_blocking), since
// it reads files. Tests give their own; a network host uses
// default_meet_host_env.
struct MeetHostEnv {
    CeremonyClockSource clock;
    std::function<rt::Task<void>(std::uint64_t secs)> wait;
    std::function<std::vector<std::string>()> attached_subnets;
};

// The ceremony clock (ceremony_clock), real seconds, and
// attached_subnet_names of the data folder's "attachment.json" and
// "subnet.json" (read only, missing files being empty stores).
MeetHostEnv default_meet_host_env();

// What the meet host's thread for the subnet names is for (spawn_thread's `what`).
inline constexpr std::string_view MEET_SUBNETS_WORK = "meet host's subnet list";

// The meet host, forever: at each step of env.clock it spawns one
// run_meet_task per attached subnet (each answering with the host endpoint's
// address as it is then), waits until the step ends and aborts them (their
// meet endpoints go with them). A step whose subnet names cannot be asked
// (no thread for them, or the work failed) serves no subnet and writes
// "PAIR_MEET_STEP_FAIL: step={step}: {error}; no meet endpoint until the
// next step"; the next step asks again. A failure thrown in a step (an
// allocation that failed) ends that step and its tasks with the same line
// (its failure text as the error; without "step={step}: " when the clock
// could not be had), and the host waits out the step and serves the next.
// Aborting the meet host aborts its tasks too.
rt::Task<void> run_meet_host(RelayChoice relay, NetEndpoint host, bool disable_local_discovery, BindMode mode,
                             MeetHostEnv env);

// Starts run_meet_host on `runtime`, detached, for the life of the runtime.
// A fixed port is the host endpoint's own, so meet endpoints then bind to
// the default addresses instead; loopback stays loopback.
void spawn_meet_host(const rt::RuntimeHandle& runtime, NetEndpoint host, RelayChoice relay,
                     bool disable_local_discovery, BindMode mode, MeetHostEnv env = default_meet_host_env());

}  // namespace kiv
