/*
 * Tests the pairing ceremony's two roles, the joiner (initiator) and the holder (responder), by
 * running both against each other, mostly over an in-memory pipe and once over loopback QUIC. A
 * Scene gathers every input of one ceremony, and play wires two PipeLinks over one duplex pipe,
 * runs the holder as a spawned task beside the joiner and returns a Played. PipeLink cuts what
 * each role writes into length-prefixed frames, so each frame can be logged as be_text shows it
 * and one can be replaced by a Swap. The table test compares, for each way a ceremony ends, both
 * sides' errors and sent frames, the holder's limiter entry and what the joiner stored. Later
 * tests check when the limiter is charged, how the joiner merges a roster, a responder cut off
 * mid-ceremony, that seed and code are wiped from released memory, and a real QUIC run.
 */
#include "net/pairing/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/testing/freed_watch.h"
#include "json/engine.h"
#include "net/endpoint.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"
#include "support/run.h"

namespace kiv {

// Failures show the error's text rather than its bytes.
void PrintTo(const WireError& e, std::ostream* os) { *os << e.fmt(); }
// gtest finds these PrintTo overloads by argument-dependent lookup in kiv, so mismatches of these
// types print as readable fields.
void PrintTo(const LimiterEntry& e, std::ostream* os) {
    *os << "{active " << e.active << ", started_at " << e.started_at << ", locked_until " << e.locked_until
        << ", failures " << e.failures << "}";
}
// Prints the joiner's key, the subnet and "label/machine_id", or "no intro" when the Hello carried
// none.
void PrintTo(const ResponderOutcome& o, std::ostream* os) {
    *os << "{" << o.joiner_pubkey_hex << ", " << o.subnet << ", "
        << (o.intro ? o.intro->label + "/" + o.intro->machine_id : "no intro") << "}";
}

namespace {

// The roles take `now` from their callers; no time server is ever asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

using Bytes = std::vector<std::uint8_t>;
using Opened = std::expected<std::unique_ptr<rt::ByteStream>, std::string>;

using testing::run;
using testing::runtime;

// The seed the holder keeps for "home"; code_at derives every pairing code in these tests from it.
constexpr std::array<std::uint8_t, TOTP_SEED_LEN> SEED = {0xc7, 0x3a, 0x91, 0x5e, 0x0d, 0xb2, 0x44, 0xf8, 0x6c, 0x17,
                                                           0xe3, 0x29, 0x8a, 0xd5, 0x70, 0x1b, 0x9f, 0x46, 0xac, 0x33};
// The seed of the holder's other subnet, "lab", and of the joiner's own "home" record in the merge
// test.
constexpr std::array<std::uint8_t, TOTP_SEED_LEN> OTHER_SEED = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                                9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The code for a TOTP step of SEED; the tests pair step s with s * 30 seconds, so the default step
// 100 goes with 3000 s.
std::string code_at(std::uint64_t step) { return std::string(code_for_step(SEED, step).text()); }

// A key in the form a connection reports as its peer id, which the roles check against the
// ceremony.
quic::PeerId key_bytes(const Identity& id) { return public_key_bytes(id.public_key()); }

// 32 bytes that decode to no curve point.
quic::PeerId not_a_key() {
    quic::PeerId id{};
    id[0] = 0x02;
    return id;
}

// Renders a frame body as a short label so sent sequences compare as strings: an Abort with reason
// 3 and retry 0 reads "Abort 3 0", a Hello for "home" at step 100 reads "Hello home 100", and
// kinds without shown fields read as their kind name, such as "Spake1" or "Confirm".
std::string be_text(std::span<const std::uint8_t> body) {
    auto frame = CeremonyFrame::decode(body);
    if (!frame) return "undecodable";
    if (const auto* f = frame->get<CeremonyFrame::Abort>())
        return "Abort " + std::to_string(f->reason) + " " + std::to_string(f->retry_secs);
    if (const auto* f = frame->get<CeremonyFrame::Hello>()) return "Hello " + f->subnet + " " + std::to_string(f->step);
    if (const auto* f = frame->get<CeremonyFrame::Announce>()) return "Announce " + std::to_string(f->epoch);
    if (const auto* f = frame->get<CeremonyFrame::Done>()) return f->ok ? "Done 1" : "Done 0";
    if (const auto* f = frame->get<CeremonyFrame::Seed>()) return "Seed " + std::to_string(f->epoch);
    return std::string(frame->kind_name());
}

// Adds the four-byte big-endian length prefix the ceremony frames use; a 300-byte body gets 00 00
// 01 2C in front.
Bytes framed(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // Sized once and filled: growing a four-byte vector by insert makes
    // GCC 12 warn of an out-of-bounds move that cannot happen.
    Bytes out(4 + body.size());
    out[0] = std::uint8_t(n >> 24);
    out[1] = std::uint8_t(n >> 16);
    out[2] = std::uint8_t(n >> 8);
    out[3] = std::uint8_t(n);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// Replaces the `index`-th frame a side writes (0 is its first) by `body`.
struct Swap {
    // Counts complete frames written by the side, swapped ones included.
    std::size_t index;
    // The unframed replacement body; write() frames it when it swaps.
    Bytes body;
};

// PipeLink: one end of an in-memory pipe posing as a connection. The peer's
// key is whatever the test says; the stream is handed out once, or refused
// with `refusal`. What the role writes goes out frame by frame, so each one
// can be logged and one can be swapped; the pipe itself lives as long as the
// link, past the role. Nothing the role wrote stays unwiped in memory the
// link releases.
class PipeLink final : public CeremonyLink {
public:
    // Reserving room for two full frames keeps inserts into pending_ from reallocating while it
    // stays under that size, so no freed old buffer keeps frame bytes.
    PipeLink(rt::DuplexStream end, quic::PeerId peer) : end_(std::move(end)), peer_(peer) {
        pending_.reserve(2 * CEREMONY_FRAME_MAX);
    }
    // Wipes any partial frame left when the role stopped mid-frame or a write failed.
    ~PipeLink() override { wipe_bytes(pending_); }

    // Returns whatever the test set, even a value that is no valid key.
    quic::PeerId remote_id() const override { return peer_; }
    // Opening and accepting behave alike: each call hands out a new Stream over the same pipe end.
    rt::Task<Opened> open_bi() override { return hand_out(); }
    rt::Task<Opened> accept_bi() override { return hand_out(); }
    // Logged as "close {code} {reason}"; the peer sees the stream end.
    void close(std::uint64_t code, std::string_view reason) override {
        // Logged before the stream is ended, so the entry shows in sent(), as in the oversized
        // Seed case "close 2 roster too large...".
        sent_.push_back(fmt::format("close {} {}", code, reason));
        close();
    }

    // What the side sent, in order: each frame as be_text shows it, and
    // "fin" where it finished its send direction.
    const std::vector<std::string>& sent() const { return sent_; }
    // The end of the stream for the peer, as when a connection goes.
    void close() { end_.shutdown_write(); }

    // When set, every open and accept fails with this text; the roles report it prefixed with
    // "open_bi: " or "accept_bi: ".
    std::optional<std::string> refusal;
    // At most one frame of this side is replaced.
    std::optional<Swap> swap;

private:
    // Reads go straight to the pipe; writes go through the link's framing; finish logs "fin".
    // Dropping the stream ends the link's write side, so the peer reads end of stream rather than
    // waiting.
    class Stream final : public rt::ByteStream {
    public:
        explicit Stream(PipeLink& link) : link_(link) {}
        ~Stream() override { link_.close(); }
        rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
            return link_.end_.read_some(buf);
        }
        rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override { return link_.write(data); }
        rt::Task<IoResult<void>> finish() override {
            link_.sent_.push_back("fin");
            return link_.end_.finish();
        }

    private:
        PipeLink& link_;
    };

    // Refusal is checked on each call, so a refused link never yields a stream.
    rt::Task<Opened> hand_out() {
        if (refusal) co_return std::unexpected(*refusal);
        co_return Opened(std::make_unique<Stream>(*this));
    }

    // Gathers bytes until a whole frame is there, then sends frames one by one. If the role writes
    // a 4-byte header for a 10-byte body and then the body, the first call finds 4 < 14 bytes and
    // breaks; the second finds 14 and sends one frame. One write holding several frames sends them
    // all in order.
    rt::Task<IoResult<void>> write(std::span<const std::byte> data) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        pending_.insert(pending_.end(), bytes, bytes + data.size());
        while (pending_.size() >= 4) {
            const std::size_t len = (std::size_t(pending_[0]) << 24) | (std::size_t(pending_[1]) << 16) |
                                    (std::size_t(pending_[2]) << 8) | std::size_t(pending_[3]);
            if (pending_.size() < 4 + len) break;
            Bytes frame(pending_.begin(), pending_.begin() + std::ptrdiff_t(4 + len));
            // Zeroed before erase, since erase only shifts the later bytes down and leaves the
            // vacated capacity as it was.
            wipe_bytes(std::span(pending_).first(4 + len));
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(4 + len));
            // frames_ is compared before it is incremented, so index 0 is the side's first frame.
            if (swap && swap->index == frames_) {
                // The frame the role wrote is wiped before its replacement takes its place.
                wipe_bytes(frame);
                frame = framed(swap->body);
            }
            ++frames_;
            // The log shows the frame actually sent, so a swapped-in Spake1 appears in sent() as
            // "Spake1".
            sent_.push_back(be_text(std::span(frame).subspan(4)));
            auto written = co_await end_.write_all(std::as_bytes(std::span(frame)));
            wipe_bytes(frame);
            // On a failed write the remaining complete frames stay in pending_, unsent, and the
            // destructor wipes them.
            if (!written) co_return written;
        }
        co_return IoResult<void>{};
    }

    rt::DuplexStream end_;
    quic::PeerId peer_;
    Bytes pending_;
    std::size_t frames_ = 0;
    std::vector<std::string> sent_;
};

// "home" under SEED at epoch 7 is the subnet ceremonies pair into, which is why the holder sends
// "Announce 7" and "Seed 7"; "lab" is a second subnet the holder also keeps.
SubnetStore holder_subnets() {
    SubnetStore s;
    (void)add_subnet(s, "lab", OTHER_SEED, 2);
    (void)add_subnet(s, "home", SEED, 7);
    return s;
}

// Builds a roster entry from key, subnet, label and lease, deriving the remaining fields from the
// label and a fixed timestamp string.
RosterEntry member(std::string pubkey, std::string subnet, std::string label, std::uint64_t lease) {
    return {std::move(pubkey), std::move(subnet), std::move(label), "m-" + label, json::Value("addr-" + label),
            "1700000000", lease};
}

RosterStore holder_roster() {
    RosterStore r;
    // Mixes "home" and "work" members and tombstones; home_roster_as_sent lists what of this
    // reaches a joiner of "home".
    r.members = {member("aa", "home", "holder", 3), member("bb", "work", "other", 1), member("cc", "home", "third", 4)};
    r.tombstones = {{"dd", "home", "100"}, {"ee", "work", "200"}};
    return r;
}

// holder_roster with as many more members of "home" as make its Seed body
// exactly `size` bytes long.
RosterStore holder_roster_with_seed_body(std::size_t size) {
    // Measures the Seed body of "home", the bytes one more member adds, then adds members and pads
    // the last label to hit the size exactly.
    RosterStore r = holder_roster();
    const auto body_size = [&r] {
        const RosterStore home = roster_for_subnet(r, "home");
        return CeremonyFrame::encode_seed(SEED, 7, home.members, home.tombstones).size();
    };
    const auto add = [&r](std::size_t n) {
        // Each key is the member count zero-padded to 64 digits, so keys differ and every added
        // member adds the same number of bytes.
        for (std::size_t i = 0; i < n; ++i) r.members.push_back(member(fmt::format("{:064}", r.members.size()), "home", "m", 0));
    };
    const std::size_t base = body_size();
    add(1);
    const std::size_t each = body_size() - base;
    // Stops two members short: with base 500 and each 80, (65536 - 500) / 80 = 812, and the 1 +
    // 810 added members make 65380 bytes, leaving a gap of 156 to pad.
    add((size - base) / each - 2);
    // Padding counts on each label character adding one body byte, which the 65536 and 65537 cases
    // then check.
    r.members.back().label += std::string(size - body_size(), 'x');
    return r;
}

// Scene: both machines of one ceremony and the connection between them; by
// default an honest ceremony for "home" at step 100 (3000 s) on both sides.
struct Scene {
    // Each Scene makes fresh identities, so keys differ between cases.
    Identity joiner_id = generate_identity();
    Identity holder_id = generate_identity();

    std::string subnet = "home";
    std::string code = code_at(100);
    std::uint64_t joiner_now = 3000;
    // How many steps the joiner goes back from its clock's step; 0 uses the current step.
    std::uint64_t step_back = 0;
    // Sent in the Hello and expected back in the holder's ResponderOutcome.
    std::optional<HelloIntro> intro = HelloIntro{"desk", "m-1"};
    // The joiner's stores start empty; a whole ceremony fills them with the holder's seed, epoch
    // and roster.
    SubnetStore joiner_subnets;
    RosterStore joiner_roster;

    SubnetStore holder_subnets = kiv::holder_subnets();
    RosterStore holder_roster = kiv::holder_roster();
    // A fresh limiter per Scene; cases that need history prime it in arrange.
    CeremonyLimiter limiter;
    std::uint64_t holder_now = 3000;
    // What the holder's clock reads after its first reading (holder_now);
    // none: holder_now still.
    std::optional<std::uint64_t> holder_later;

    // What each side's connection shows and does.
    quic::PeerId joiner_sees = key_bytes(holder_id);
    // By default each side sees the other's true key; cases replace one with not_a_key.
    quic::PeerId holder_sees = key_bytes(joiner_id);
    std::optional<std::string> open_refusal, accept_refusal;
    std::optional<Swap> joiner_swap, holder_swap;
};

struct Played {
    std::expected<void, WireError> joiner;
    std::expected<ResponderOutcome, WireError> holder;
    std::vector<std::string> joiner_sent, holder_sent;
};

// The first reading gives holder_now, every later one holder_later when set: with 3000 and 3040
// the readings are 3000, 3040, 3040. Each call makes its own read flag, and s is held by
// reference, so the Scene must outlive the ceremony.
std::function<std::uint64_t()> holder_clock(const Scene& s) {
    return [&s, read = false]() mutable {
        const bool first = !read;
        read = true;
        return first || !s.holder_later ? s.holder_now : *s.holder_later;
    };
}

// The link is closed once the role returns, so a joiner still waiting reads end of stream, the
// eof() the table expects.
rt::Task<std::expected<ResponderOutcome, WireError>> hold(PipeLink& link, Scene& s) {
    auto outcome = co_await run_responder_wire(link, s.holder_id.public_key(), s.holder_subnets, s.holder_roster,
                                               s.limiter, holder_clock(s));
    link.close();
    co_return outcome;
}

rt::Task<std::expected<void, WireError>> join(PipeLink& link, Scene& s) {
    auto joined = co_await run_initiator_wire(link, s.joiner_id.public_key(), s.subnet, s.code, s.joiner_subnets,
                                              s.joiner_roster, s.joiner_now, s.step_back, s.intro);
    link.close();
    co_return joined;
}

// The holder is spawned first and the joiner runs on this task; a spawned task that gives no value
// is reported as a failure and stands as an io error.
rt::Task<Played> both(PipeLink& joiner, PipeLink& holder, Scene& s) {
    auto holding = rt::spawn(hold(holder, s));
    auto joined = co_await join(joiner, s);
    auto held = co_await holding.join();
    std::expected<ResponderOutcome, WireError> outcome = std::unexpected(WireError::io("holder gave no value"));
    if (held) {
        outcome = std::move(*held);
    } else {
        ADD_FAILURE() << held.error().fmt();
    }
    co_return Played{std::move(joined), std::move(outcome), joiner.sent(), holder.sent()};
}

// Runs the scene's ceremony over a pipe. `during`, when given, runs while
// the pipe still lives, after the ceremony. The pipe holds more than any
// frame, so that no side waits forever on a peer that has stopped reading.
Played play(Scene& s, const std::function<void()>& during = {}) {
    // Both PipeLinks live on this frame, so the pipe outlives the run and `during`.
    auto [a, b] = rt::duplex(4 * CEREMONY_FRAME_MAX);
    PipeLink joiner(std::move(a), s.joiner_sees);
    PipeLink holder(std::move(b), s.holder_sees);
    joiner.refusal = s.open_refusal;
    holder.refusal = s.accept_refusal;
    // Settings are copied to the links before the run, so arrange must set them in the Scene
    // beforehand.
    joiner.swap = s.joiner_swap;
    holder.swap = s.holder_swap;
    Played p = run(both(joiner, holder, s));
    // Runs after both roles have ended but before the links and pipe are destroyed.
    if (during) during();
    return p;
}

// Turns either role's result into the error it holds, or none on success, so both sides compare
// the same way.
std::optional<WireError> error_of(const auto& result) {
    if (result) return std::nullopt;
    return result.error();
}

// A confirm tag filled with one byte value, used where only a frame's shape matters.
ConfirmTag tag_of(std::uint8_t v) {
    ConfirmTag t{};
    t.fill(v);
    return t;
}

WireError confirm_failed() { return WireError::spake(SpakeError::confirm_failed()); }
// What a side reports when the peer's stream ends before the next frame's length.
WireError eof() { return WireError::io("read len: unexpected end of stream"); }

// What a success leaves: a default entry, not the absence of one.
const LimiterEntry CLEARED{};
// One failure at the admission time 3000 locks "home" for 1 s.
const LimiterEntry FAILED_AT_3000{false, 3000, 3001, 1};

// Together with HONEST_HOLDER, the frames both sides send in a whole ceremony.
const std::vector<std::string> HONEST_JOINER = {"Hello home 100", "Spake1", "Confirm", "fin"};
const std::vector<std::string> HONEST_HOLDER = {"Announce 7", "Spake2", "Done 1", "Seed 7", "fin"};

// ---- every way a ceremony over a pipe ends ---------------------------------

TEST(CeremonyRoles, EveryEndingOverAPipe) {
    struct Case {
        const char* what;
        std::function<void(Scene&)> arrange;
        std::optional<WireError> joiner;  // none: success
        std::optional<WireError> holder;
        std::vector<std::string> joiner_sent, holder_sent;
        std::optional<LimiterEntry> limiter;  // the holder's entry for the joiner's subnet; none: no entry
    };
    // Moves the joiner's clock and code to `step` while the holder stays at 3000 (step 100); the
    // table shows steps 99 and 101 accepted, 98 and 102 refused.
    const auto at_step = [](std::uint64_t step) {
        return [step](Scene& s) {
            s.joiner_now = step * 30;
            s.code = code_at(step);
        };
    };
    // The joiner goes one step back from `secs`; the holder is at step 0.
    const auto one_back_to_step_0 = [](std::uint64_t secs) {
        // At 59 s the joiner is at step 1 and one back is step 0; at 10 s it is already at step 0
        // and stays there. The holder at 10 s is at step 0, so both cases pass.
        return [secs](Scene& s) {
            s.joiner_now = secs;
            s.step_back = 1;
            s.holder_now = 10;
            s.code = code_at(0);
        };
    };
    const auto joiner_swaps = [](std::size_t index, Bytes body) {
        return [=](Scene& s) { s.joiner_swap = Swap{index, body}; };
    };
    const auto holder_swaps = [](std::size_t index, Bytes body) {
        return [=](Scene& s) { s.holder_swap = Swap{index, body}; };
    };
    // One byte short of a SPAKE2 message, refused on either side as "invalid length".
    const Bytes short_msg(SPAKE2_MESSAGE_LEN - 1, 0x42);
    const Bytes abort_rate_30 = CeremonyFrame::encode_abort(AbortReason::RateLimited, 30);
    // Reason 7, which the initiator reports as an unknown abort reason.
    const Bytes abort_7 = CeremonyFrame::encode_abort(static_cast<AbortReason>(7), 0);
    // A well-formed Seed frame with an empty roster, swapped in where a Done is due.
    const SecretBytes seed_body = CeremonyFrame::encode_seed(SEED, 7, {}, {});
    const Bytes seed_bytes(seed_body.span().begin(), seed_body.span().end());

    // A case expects no limiter entry where the holder ends before admission: no stream, a bad
    // peer key, a wrong first frame or an unknown subnet.
    const std::vector<Case> cases = {
        {"honest", nullptr, std::nullopt, std::nullopt, HONEST_JOINER, HONEST_HOLDER, CLEARED},
        {"Hello step 99 against 100", at_step(99), std::nullopt, std::nullopt,
         {"Hello home 99", "Spake1", "Confirm", "fin"}, HONEST_HOLDER, CLEARED},
        {"Hello step 101 against 100", at_step(101), std::nullopt, std::nullopt,
         {"Hello home 101", "Spake1", "Confirm", "fin"}, HONEST_HOLDER, CLEARED},
        {"Hello step 98 against 100", at_step(98), WireError::step_outside_window(), WireError::step_outside_window(),
         {"Hello home 98"}, {"Abort 3 0", "fin"}, FAILED_AT_3000},
        {"Hello step 102 against 100", at_step(102), WireError::step_outside_window(),
         WireError::step_outside_window(), {"Hello home 102"}, {"Abort 3 0", "fin"}, FAILED_AT_3000},
        {"one step back from 59 s is step 0", one_back_to_step_0(59), std::nullopt, std::nullopt,
         {"Hello home 0", "Spake1", "Confirm", "fin"}, HONEST_HOLDER, CLEARED},
        {"one step back from 10 s stays at step 0", one_back_to_step_0(10), std::nullopt, std::nullopt,
         {"Hello home 0", "Spake1", "Confirm", "fin"}, HONEST_HOLDER, CLEARED},
        {"stream cannot be opened", [](Scene& s) { s.open_refusal = "connection lost: closed by peer"; },
         WireError::io("open_bi: connection lost: closed by peer"), eof(), {}, {}, std::nullopt},
        {"stream cannot be accepted", [](Scene& s) { s.accept_refusal = "connection lost: timed out"; }, eof(),
         WireError::io("accept_bi: connection lost: timed out"), {"Hello home 100"}, {}, std::nullopt},
        {"the joiner's peer key is no key", [](Scene& s) { s.joiner_sees = not_a_key(); },
         WireError::protocol("invalid remote id: invalid ed25519 public key"), eof(), {}, {}, std::nullopt},
        {"the holder's peer key is no key", [](Scene& s) { s.holder_sees = not_a_key(); }, eof(),
         WireError::protocol("invalid remote id: invalid ed25519 public key"), {"Hello home 100"}, {}, std::nullopt},
        {"first frame is a Spake1", joiner_swaps(0, CeremonyFrame::encode_spake1(short_msg)), eof(),
         WireError::protocol("expected Hello, got Spake1"), {"Spake1"}, {}, std::nullopt},
        {"first frame is an Abort", joiner_swaps(0, CeremonyFrame::encode_abort(AbortReason::ConfirmFailed, 0)), eof(),
         WireError::protocol("expected Hello, got Abort"), {"Abort 6 0"}, {}, std::nullopt},
        {"unknown subnet, limiter not asked", [](Scene& s) { s.subnet = "work"; }, WireError::unknown_subnet("work"),
         WireError::unknown_subnet("work"), {"Hello work 100"}, {"Abort 4 0", "fin"}, std::nullopt},
        {"limiter busy", [](Scene& s) { (void)s.limiter.try_begin("home", 2990); },
         WireError::refused(LimiterVerdict::busy()), WireError::refused(LimiterVerdict::busy()), {"Hello home 100"},
         {"Abort 1 0", "fin"}, LimiterEntry{true, 2990, 0, 0}},
        {"limiter rate limited",
         [](Scene& s) {
             // Five failures in a row: locked from 1015 until 1031.
             std::uint64_t t = 1000;
             // Each lock doubles from 1 s: 1000 to 1001, 1001 to 1003, 1003 to 1007, 1007 to 1015,
             // and the fifth failure at 1015 locks until 1031, so at 1020 eleven seconds remain,
             // sent as "Abort 2 11".
             for (int i = 0; i < 5; ++i) {
                 (void)s.limiter.try_begin("home", t);
                 s.limiter.failure("home", t);
                 // The next attempt starts when the lock ends, so each try_begin is admitted and
                 // each failure counts.
                 t = s.limiter.entry("home")->locked_until;
             }
             s.joiner_now = s.holder_now = 1020;
             // Step 34 is 1020 / 30, so the Hello's step is inside the window and only the lock
             // refuses it.
             s.code = code_at(34);
         },
         WireError::refused(LimiterVerdict::rate_limited(11)), WireError::refused(LimiterVerdict::rate_limited(11)),
         {"Hello home 34"}, {"Abort 2 11", "fin"}, LimiterEntry{false, 1015, 1031, 5}},
        {"stored seed of 39 characters",
         [](Scene& s) { find_subnet(s.holder_subnets, "home")->seed_hex.pop_back(); }, confirm_failed(),
         WireError::protocol("stored seed is malformed"), {"Hello home 100"}, {"Abort 5 0", "fin"}, FAILED_AT_3000},
        {"wrong code",
         [](Scene& s) { s.code[0] = static_cast<char>('0' + (s.code[0] - '0' + 1) % 10); }, confirm_failed(),
         confirm_failed(), {"Hello home 100", "Spake1", "Abort 6 0", "fin"}, {"Announce 7", "Spake2"}, FAILED_AT_3000},
        {"the holder refuses the joiner's message", joiner_swaps(1, CeremonyFrame::encode_spake1(short_msg)),
         confirm_failed(), WireError::spake(SpakeError::handshake("invalid length")), {"Hello home 100", "Spake1"},
         {"Announce 7", "Abort 5 0", "fin"}, FAILED_AT_3000},
        {"the joiner refuses the holder's message", holder_swaps(1, CeremonyFrame::encode_spake2(short_msg, tag_of(1))),
         WireError::spake(SpakeError::handshake("invalid length")), confirm_failed(),
         {"Hello home 100", "Spake1", "Abort 6 0", "fin"}, {"Announce 7", "Spake2"}, FAILED_AT_3000},
        {"the holder refuses the joiner's tag", joiner_swaps(2, CeremonyFrame::encode_confirm(tag_of(0x55))),
         confirm_failed(), confirm_failed(), HONEST_JOINER, {"Announce 7", "Spake2", "Done 0", "fin"}, FAILED_AT_3000},
        // What a waiting initiator makes of each frame.
        {"Spake2 where Announce is due", holder_swaps(0, CeremonyFrame::encode_spake2(short_msg, tag_of(1))),
         WireError::protocol("expected Announce, got Spake2"), eof(), {"Hello home 100"}, {"Spake2"}, FAILED_AT_3000},
        {"Abort 2 where Announce is due", holder_swaps(0, abort_rate_30),
         WireError::refused(LimiterVerdict::rate_limited(30)), eof(), {"Hello home 100"}, {"Abort 2 30"},
         FAILED_AT_3000},
        {"Abort 7 where Announce is due", holder_swaps(0, abort_7), WireError::protocol("unknown abort reason 7"),
         eof(), {"Hello home 100"}, {"Abort 7 0"}, FAILED_AT_3000},
        {"Announce where Spake2 is due", holder_swaps(1, CeremonyFrame::encode_announce(7)),
         WireError::protocol("expected Spake2, got Announce"), eof(), {"Hello home 100", "Spake1"},
         {"Announce 7", "Announce 7"}, FAILED_AT_3000},
        {"Abort 3 where Spake2 is due", holder_swaps(1, CeremonyFrame::encode_abort(AbortReason::StepOutsideWindow, 0)),
         WireError::step_outside_window(), eof(), {"Hello home 100", "Spake1"}, {"Announce 7", "Abort 3 0"},
         FAILED_AT_3000},
        {"Seed where Done is due", holder_swaps(2, seed_bytes), WireError::protocol("expected Done, got Seed"),
         std::nullopt, HONEST_JOINER, {"Announce 7", "Spake2", "Seed 7", "Seed 7", "fin"}, CLEARED},
        {"Abort 4 where Done is due", holder_swaps(2, CeremonyFrame::encode_abort(AbortReason::UnknownSubnet, 0)),
         WireError::unknown_subnet("home"), std::nullopt, HONEST_JOINER,
         {"Announce 7", "Spake2", "Abort 4 0", "Seed 7", "fin"}, CLEARED},
        {"Abort where Seed is due", holder_swaps(3, CeremonyFrame::encode_abort(AbortReason::Busy, 0)),
         WireError::protocol("expected Seed, got Abort"), std::nullopt, HONEST_JOINER,
         {"Announce 7", "Spake2", "Done 1", "Abort 1 0", "fin"}, CLEARED},
        {"Done where Seed is due", holder_swaps(3, CeremonyFrame::encode_done(true)),
         WireError::protocol("expected Seed, got Done"), std::nullopt, HONEST_JOINER,
         {"Announce 7", "Spake2", "Done 1", "Done 1", "fin"}, CLEARED},
        // What a waiting responder makes of each frame.
        {"Abort 2 where Spake1 is due", joiner_swaps(1, abort_rate_30), eof(), confirm_failed(),
         {"Hello home 100", "Abort 2 30"}, {"Announce 7"}, FAILED_AT_3000},
        {"Hello where Spake1 is due", joiner_swaps(1, CeremonyFrame::encode_hello("home", 100, std::nullopt)), eof(),
         WireError::protocol("expected Spake1, got Hello"), {"Hello home 100", "Hello home 100"}, {"Announce 7"},
         FAILED_AT_3000},
        {"Abort 4 where Confirm is due", joiner_swaps(2, CeremonyFrame::encode_abort(AbortReason::UnknownSubnet, 0)),
         eof(), confirm_failed(), {"Hello home 100", "Spake1", "Abort 4 0", "fin"}, {"Announce 7", "Spake2"},
         FAILED_AT_3000},
        {"Spake1 where Confirm is due", joiner_swaps(2, CeremonyFrame::encode_spake1(short_msg)), eof(),
         WireError::protocol("expected Confirm, got Spake1"), {"Hello home 100", "Spake1", "Spake1", "fin"},
         {"Announce 7", "Spake2"}, FAILED_AT_3000},
        // The Seed frame must fit what a reader takes, or it is not sent at all.
        {"a Seed body of the largest frame", [](Scene& s) { s.holder_roster = holder_roster_with_seed_body(65536); },
         std::nullopt, std::nullopt, HONEST_JOINER, HONEST_HOLDER, CLEARED},
        {"a Seed body one byte longer", [](Scene& s) { s.holder_roster = holder_roster_with_seed_body(65537); }, eof(),
         WireError::protocol("roster too large for one Seed frame: 65537 bytes, at most 65536"), {"Hello home 100"},
         {"close 2 roster too large for one Seed frame: 65537 bytes, at most 65536"}, FAILED_AT_3000},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // arrange is null in the honest case, which uses the Scene's defaults.
        if (c.arrange) c.arrange(s);
        const Played p = play(s);
        EXPECT_EQ(error_of(p.joiner), c.joiner);
        EXPECT_EQ(error_of(p.holder), c.holder);
        EXPECT_EQ(p.joiner_sent, c.joiner_sent);
        EXPECT_EQ(p.holder_sent, c.holder_sent);
        // Looked up under the Scene's subnet, so the "work" case checks that no "work" entry was
        // made.
        const LimiterEntry* entry = s.limiter.entry(s.subnet);
        EXPECT_EQ(entry ? std::optional(*entry) : std::nullopt, c.limiter);
        // A holder that succeeds reports the joiner's key as hex, the subnet and the Hello's
        // intro.
        if (p.holder) {
            EXPECT_EQ(*p.holder, (ResponderOutcome{public_key_hex(s.joiner_id.public_key()), s.subnet, s.intro}));
        }
        // The joiner stores the seed only after a whole ceremony.
        const SubnetRecord* stored = find_subnet(s.joiner_subnets, s.subnet);
        // On failure the joiner keeps no subnet record and an empty roster, even when it got as
        // far as a Seed.
        if (p.joiner) {
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->seed_hex, encode_seed_hex(SEED));
            EXPECT_EQ(stored->epoch, 7u);
        } else {
            EXPECT_EQ(stored, nullptr);
            EXPECT_TRUE(s.joiner_roster.members.empty() && s.joiner_roster.tombstones.empty());
        }
    }
}

// A ceremony that fails is charged at the time it was admitted, however
// late the holder's clock reads when it fails (3040 here, against 3000 at
// the admission): its back-off counts from the admission.
TEST(CeremonyRoles, AFailureLocksTheSubnetFromTheAdmission) {
    // Moves the first digit one up, with 9 wrapping to 0, so the code always differs from the
    // right one.
    const auto wrong_code = [](Scene& s) { s.code[0] = static_cast<char>('0' + (s.code[0] - '0' + 1) % 10); };
    struct Case {
        const char* what;
        std::function<void(Scene&)> arrange;
        LimiterEntry limiter;
    };
    const std::vector<Case> cases = {
        {"wrong code", wrong_code, LimiterEntry{false, 3000, 3001, 1}},
        {"the joiner aborts where Confirm is due",
         [](Scene& s) { s.joiner_swap = Swap{2, CeremonyFrame::encode_abort(AbortReason::Busy, 0)}; },
         LimiterEntry{false, 3000, 3001, 1}},
        {"Hello step outside the window", [](Scene& s) { s.joiner_now = 98 * 30; }, LimiterEntry{false, 3000, 3001, 1}},
        {"a fourth failure in a row locks for 8 s from the admission",
         [&](Scene& s) {
             wrong_code(s);
             // Three earlier failures, each admitted when the last lock ended; the ceremony's
             // failure is the fourth, locking 8 s from 3000, so until 3008.
             for (std::uint64_t t : {1000, 1001, 1003}) {
                 (void)s.limiter.try_begin("home", t);
                 s.limiter.failure("home", t);
             }
         },
         LimiterEntry{false, 3000, 3008, 4}},
        {"a success clears the record whenever it comes", nullptr, LimiterEntry{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // Every reading after the admission gives 3040; the expected entries all use 3000.
        s.holder_later = 3040;
        if (c.arrange) c.arrange(s);
        (void)play(s);
        // An entry is expected in every case; a success leaves a cleared one, not none.
        ASSERT_NE(s.limiter.entry("home"), nullptr);
        EXPECT_EQ(*s.limiter.entry("home"), c.limiter);
    }
}

// ---- what the joiner's stores receive ---------------------------------------

RosterStore home_roster_as_sent() {
    // What holder_roster yields for "home": its members and tombstones of that subnet, in their
    // order.
    RosterStore r;
    r.members = {member("aa", "home", "holder", 3), member("cc", "home", "third", 4)};
    r.tombstones = {{"dd", "home", "100"}};
    return r;
}

TEST(CeremonyRoles, AJoinerHoldingTheSubnetKeepsItsRecordAndMergesTheRoster) {
    Scene s;
    (void)add_subnet(s.joiner_subnets, "home", OTHER_SEED, 3);
    const SubnetRecord before = s.joiner_subnets.subnets[0];
    // "aa" has lease 1 against the holder's 3; "zz" is the joiner's alone and must survive the
    // merge.
    s.joiner_roster.members = {member("aa", "home", "older", 1), member("zz", "home", "mine", 9)};

    const Played p = play(s);
    ASSERT_TRUE(p.joiner.has_value()) << p.joiner.error().fmt();
    ASSERT_TRUE(p.holder.has_value()) << p.holder.error().fmt();
    ASSERT_EQ(s.joiner_subnets.subnets.size(), 1u);
    EXPECT_EQ(json::encode(s.joiner_subnets.subnets[0]), json::encode(before));

    // "aa" comes with a greater lease and replaces the older record in place.
    RosterStore expected = home_roster_as_sent();
    // The result is aa (replaced in place), zz (kept at its place), then cc (appended), with
    // tombstone dd.
    expected.members.insert(expected.members.begin() + 1, member("zz", "home", "mine", 9));
    EXPECT_EQ(json::encode(s.joiner_roster), json::encode(expected));
}

// A ceremony cut off by its host (its task destroyed while it waits) leaves
// its admission unreported.
TEST(CeremonyRoles, ACutOffResponderReportsNothingToTheLimiter) {
    Scene s;
    // Only the holder side is a PipeLink; the test plays the joiner by writing and reading raw
    // frames on the other end.
    auto [a, b] = rt::duplex();
    PipeLink holder(std::move(b), s.holder_sees);
    const auto cut_off = [](rt::DuplexStream& joiner, PipeLink& holder, Scene& s) -> rt::Task<std::string> {
        auto holding = rt::spawn(hold(holder, s));
        const Bytes hello = CeremonyFrame::encode_hello("home", 100, std::nullopt);
        (void)co_await write_ceremony_frame(joiner, hello);
        // The Announce shows the Hello was admitted; the holder now waits for a
        // Spake1 that never comes.
        auto announce = co_await read_ceremony_frame(joiner);
        // Aborting destroys the holder's task while it waits for Spake1, so run_responder_wire
        // never returns.
        holding.abort();
        auto ended = co_await holding.join();
        EXPECT_FALSE(ended.has_value());
        co_return announce ? std::string(announce->kind_name()) : announce.error().fmt();
    };
    EXPECT_EQ(run(cut_off(a, holder, s)), "Announce");
    ASSERT_NE(s.limiter.entry("home"), nullptr);
    // Admission made the entry active at 3000; nothing reported a success or failure afterwards,
    // so no failure or lock is recorded.
    EXPECT_EQ(*s.limiter.entry("home"), (LimiterEntry{true, 3000, 0, 0}));
}

// Neither the seed nor the code stays behind in memory the roles release.
// The pipe itself outlives the watch: it is no part of the roles.
TEST(CeremonyRoles, NoReleasedMemoryKeepsTheSeedOrTheCode) {
    // Runs once watching the seed and once the code.
    for (const bool watch_code : {false, true}) {
        SCOPED_TRACE(watch_code ? "code" : "seed");
        Scene s;
        std::array<std::uint8_t, PAIRING_CODE_DIGITS> code{};
        // The code's characters as bytes, the form a role would hold them in.
        std::copy(s.code.begin(), s.code.end(), code.begin());
        testing::FreedWatch watch(watch_code ? std::span<const std::uint8_t>(code) : std::span(SEED));
        // Checked in `during`, after the roles have released their memory but while the pipe still
        // holds its buffers.
        const Played p = play(s, [&] { EXPECT_EQ(watch.hits(), 0); });
        EXPECT_TRUE(p.joiner.has_value());
        EXPECT_TRUE(p.holder.has_value());
    }
}

// ---- over QUIC ----------------------------------------------------------------

struct HolderEnd {
    // Stays as this error when no connection is accepted.
    std::expected<ResponderOutcome, WireError> outcome = std::unexpected(WireError::io("no pairing connection"));
    std::optional<quic::Connection> conn;  // kept until the joiner is done
};

// Waits for one incoming connection, accepts it and runs the holder on it; on any failure to
// accept it returns with the default outcome.
rt::Task<HolderEnd> hold_over_quic(NetEndpoint ep, Scene& s) {
    HolderEnd out;
    auto incoming = co_await endpoint_accept(ep);
    if (!incoming) co_return out;
    auto conn = co_await incoming->accept();
    if (!conn) co_return out;
    // Stored so the connection stays open after the holder finishes, until the joiner has read the
    // last frames.
    out.conn = *conn;
    out.outcome = co_await run_responder_wire(*conn, s.holder_id.public_key(), s.holder_subnets, s.holder_roster,
                                              s.limiter, holder_clock(s));
    co_return out;
}

rt::Task<std::pair<std::expected<void, WireError>, HolderEnd>> pair_over_quic(NetEndpoint joiner, NetEndpoint holder,
                                                                              Scene& s) {
    // The spawned task gets its own endpoint handle from clone().
    auto holding = rt::spawn(hold_over_quic(holder.clone(), s));
    std::expected<void, WireError> joined = std::unexpected(WireError::io("no connection"));
    auto conn = co_await connect(joiner, holder.addr(), ALPN_PAIR);
    // Without a connection the holder would wait forever, so its task is aborted.
    if (!conn) {
        ADD_FAILURE() << conn.error().fmt();
        holding.abort();
        co_return std::pair{std::move(joined), HolderEnd{}};
    }
    joined = co_await run_initiator_wire(*conn, s.joiner_id.public_key(), s.subnet, s.code, s.joiner_subnets,
                                         s.joiner_roster, s.joiner_now, s.step_back, s.intro);
    // Joined only after the joiner finishes; the returned HolderEnd keeps the holder's connection
    // until the pair is dropped.
    auto held = co_await holding.join();
    co_return std::pair{std::move(joined), held ? std::move(*held) : HolderEnd{}};
}

TEST(CeremonyRoles, AnHonestCeremonyOverQuicHandsOverSeedEpochAndRoster) {
    Scene s;
    // Both endpoints bind to loopback with relays disabled and offer ALPN_PAIR, the protocol the
    // joiner connects with.
    auto joiner = NetEndpoint::bind_now(s.joiner_id, RelayChoice::disabled(), true, {std::string(ALPN_PAIR)},
                                        BindMode::loopback());
    auto holder = NetEndpoint::bind_now(s.holder_id, RelayChoice::disabled(), true, {std::string(ALPN_PAIR)},
                                        BindMode::loopback());
    ASSERT_TRUE(joiner) << joiner.error().fmt();
    ASSERT_TRUE(holder) << holder.error().fmt();

    auto [joined, held] = run(pair_over_quic(*joiner, *holder, s));
    ASSERT_TRUE(joined.has_value()) << joined.error().fmt();
    ASSERT_TRUE(held.outcome.has_value()) << held.outcome.error().fmt();
    EXPECT_EQ(*held.outcome,
              (ResponderOutcome{public_key_hex(s.joiner_id.public_key()), "home", HelloIntro{"desk", "m-1"}}));

    const SubnetRecord* stored = find_subnet(s.joiner_subnets, "home");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->seed_hex, encode_seed_hex(SEED));
    EXPECT_EQ(stored->epoch, 7u);
    EXPECT_EQ(json::encode(s.joiner_roster), json::encode(home_roster_as_sent()));
    // A success over QUIC clears the limiter's entry as over the pipe.
    EXPECT_EQ(*s.limiter.entry("home"), CLEARED);
}

}  // namespace
}  // namespace kiv
