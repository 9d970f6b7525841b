#include "net/pairing/roles.h"

#include <fmt/format.h>

#include "net/pairing/spake.h"

namespace kiv {

namespace {

using Frame = CeremonyFrame;
using Opened = std::expected<std::unique_ptr<rt::ByteStream>, std::string>;

static_assert(TOTP_SEED_LEN == PAIRING_SEED_LEN);

// The two halves of a QUIC stream as one ByteStream.
class QuicStream final : public rt::ByteStream {
public:
    explicit QuicStream(quic::BiStream s) : s_(std::move(s)) {}
    rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override { return s_.recv.read_some(buf); }
    rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override { return s_.send.write_all(data); }
    rt::Task<IoResult<void>> finish() override { return s_.send.finish(); }

private:
    quic::BiStream s_;
};

// The only place that looks at the transport's error: its display text.
template <class Result>
Opened as_stream(Result opened) {
    if (!opened) return std::unexpected(std::string(opened.error().fmt()));
    return std::make_unique<QuicStream>(std::move(*opened));
}

// How a waiting side takes an Abort where it expects another frame.
enum class OnAbort {
    WrongKind,      // like any other frame of the wrong kind
    ItsReason,      // the initiator: what the reason says (abort_error)
    ConfirmFailed,  // the responder: a failed confirmation, whatever the reason
};

// Reads the next frame, which must be a T (named `expected` in errors).
// `subnet` is the reader's own subnet, for abort_error.
template <class T>
rt::Task<std::expected<T, WireError>> expect(rt::ByteReader& in, std::string_view expected, OnAbort on_abort,
                                             std::string_view subnet) {
    auto frame = co_await read_ceremony_frame(in);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (T* body = frame->template get<T>()) co_return std::move(*body);
    const auto* abort = frame->template get<Frame::Abort>();
    if (abort && on_abort == OnAbort::ItsReason)
        co_return std::unexpected(abort_error(abort->reason, abort->retry_secs, subnet));
    if (abort && on_abort == OnAbort::ConfirmFailed)
        co_return std::unexpected(WireError::spake(SpakeError::confirm_failed()));
    co_return std::unexpected(unexpected_frame(expected, std::move(*frame)));
}

// Sends an Abort and gives `error`, or the Abort's own write error.
rt::Task<WireError> abort_with(rt::ByteWriter& out, AbortReason reason, std::uint64_t retry_secs, WireError error) {
    auto sent = co_await send_abort(out, reason, retry_secs);
    if (!sent) co_return std::move(sent.error());
    co_return error;
}

// Finishing only marks the end of what was written. Its failure is not the
// role's: a peer that has read all it needs may already have let go of the
// stream (a joiner that holds the Seed does), and anything worse shows in
// the next read.
rt::Task<void> end_sending(rt::ByteWriter& out) { (void)co_await out.finish(); }

// The record's seed in a wiped holder; the plain copy is wiped at once.
std::optional<TotpSeed> stored_seed(const SubnetRecord& record) {
    auto raw = seed_bytes(record);
    if (!raw) return std::nullopt;
    std::optional<TotpSeed> seed(std::in_place, std::span<const std::uint8_t, TOTP_SEED_LEN>(*raw));
    wipe_bytes(*raw);
    return seed;
}

struct InitiatorInputs {
    IdentityPublicKey own_key;
    std::string subnet;
    PairingCode code;
    SubnetStore* subnets;
    RosterStore* roster;
    std::uint64_t now;
    std::uint64_t step_back;
    std::optional<HelloIntro> intro;
};

rt::Task<std::expected<void, WireError>> initiate(CeremonyLink& link, InitiatorInputs in) {
    auto opened = co_await link.open_bi();
    if (!opened) co_return std::unexpected(WireError::io("open_bi: " + opened.error()));
    rt::ByteStream& s = **opened;
    auto responder_key = remote_identity(link.remote_id());
    if (!responder_key) co_return std::unexpected(std::move(responder_key.error()));

    const std::uint64_t current = totp_step(in.now);
    const std::uint64_t step = current > in.step_back ? current - in.step_back : 0;
    const auto hello = Frame::encode_hello(in.subnet, step, in.intro);
    if (auto sent = co_await write_ceremony_frame(s, hello); !sent) co_return sent;

    auto announce = co_await expect<Frame::Announce>(s, "Announce", OnAbort::ItsReason, in.subnet);
    if (!announce) co_return std::unexpected(std::move(announce.error()));
    auto start =
        spake_initiator_start(Transcript{in.subnet, announce->epoch, step, in.own_key, *responder_key}, in.code.text());
    const auto spake1 = Frame::encode_spake1(start.message_a);
    if (auto sent = co_await write_ceremony_frame(s, spake1); !sent) co_return sent;

    auto spake2 = co_await expect<Frame::Spake2>(s, "Spake2", OnAbort::ItsReason, in.subnet);
    if (!spake2) co_return std::unexpected(std::move(spake2.error()));
    std::vector<std::uint8_t> confirm;
    {
        // Scoped so the agreed key is wiped as soon as the tag is out of it.
        auto finished = spake_initiator_finish(std::move(start.state), spake2->msg, spake2->tag);
        if (!finished) {
            auto e = co_await abort_with(s, AbortReason::ConfirmFailed, 0, WireError::spake(std::move(finished.error())));
            co_return std::unexpected(std::move(e));
        }
        confirm = Frame::encode_confirm(finished->tag);
    }
    if (auto sent = co_await write_ceremony_frame(s, confirm); !sent) co_return sent;
    co_await end_sending(s);

    auto done = co_await expect<Frame::Done>(s, "Done", OnAbort::ItsReason, in.subnet);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!done->ok) co_return std::unexpected(WireError::spake(SpakeError::confirm_failed()));

    auto seed = co_await expect<Frame::Seed>(s, "Seed", OnAbort::WrongKind, in.subnet);
    if (!seed) co_return std::unexpected(std::move(seed.error()));
    // A subnet held already keeps its seed and epoch; its roster is still merged.
    auto added = add_subnet(*in.subnets, in.subnet, seed->seed.span(), seed->epoch);
    if (!added && added.error().kind() != SubnetError::Kind::AlreadyExists)
        co_return std::unexpected(WireError::protocol("seed store: " + added.error().fmt()));
    merge_seed_roster(*in.roster, in.subnet, std::move(seed->members), seed->tombstones);
    co_return std::expected<void, WireError>{};
}

rt::Task<std::expected<void, WireError>> initiate_over_quic(quic::Connection conn, InitiatorInputs in) {
    QuicCeremonyLink link(std::move(conn));
    auto result = co_await initiate(link, std::move(in));
    co_return result;
}

}  // namespace

rt::Task<Opened> QuicCeremonyLink::open_bi() {
    auto opened = co_await conn_.open_bi();
    co_return as_stream(std::move(opened));
}

rt::Task<Opened> QuicCeremonyLink::accept_bi() {
    auto accepted = co_await conn_.accept_bi();
    co_return as_stream(std::move(accepted));
}

// Not coroutines: the code goes into its wiping holder during the call.
rt::Task<std::expected<void, WireError>> run_initiator_wire(CeremonyLink& link, IdentityPublicKey own_key,
                                                            std::string subnet, std::string_view code,
                                                            SubnetStore& subnets, RosterStore& roster,
                                                            std::uint64_t now, std::uint64_t step_back,
                                                            std::optional<HelloIntro> intro) {
    return initiate(link, InitiatorInputs{own_key, std::move(subnet), PairingCode::from_text(code), &subnets, &roster,
                                          now, step_back, std::move(intro)});
}

rt::Task<std::expected<void, WireError>> run_initiator_wire(quic::Connection conn, IdentityPublicKey own_key,
                                                            std::string subnet, std::string_view code,
                                                            SubnetStore& subnets, RosterStore& roster,
                                                            std::uint64_t now, std::uint64_t step_back,
                                                            std::optional<HelloIntro> intro) {
    return initiate_over_quic(std::move(conn),
                              InitiatorInputs{own_key, std::move(subnet), PairingCode::from_text(code), &subnets,
                                              &roster, now, step_back, std::move(intro)});
}

rt::Task<std::expected<ResponderOutcome, WireError>> run_responder_wire(CeremonyLink& link,
                                                                        IdentityPublicKey own_key,
                                                                        const SubnetStore& subnets,
                                                                        const RosterStore& roster,
                                                                        CeremonyLimiter& limiter,
                                                                        std::function<std::uint64_t()> clock) {
    const std::uint64_t now = clock();
    auto accepted = co_await link.accept_bi();
    if (!accepted) co_return std::unexpected(WireError::io("accept_bi: " + accepted.error()));
    rt::ByteStream& s = **accepted;
    auto joiner_key = remote_identity(link.remote_id());
    if (!joiner_key) co_return std::unexpected(std::move(joiner_key.error()));

    auto hello = co_await expect<Frame::Hello>(s, "Hello", OnAbort::WrongKind, {});
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    const SubnetRecord* record = find_subnet(subnets, hello->subnet);
    if (!record) {
        auto e = co_await abort_with(s, AbortReason::UnknownSubnet, 0, WireError::unknown_subnet(hello->subnet));
        co_return std::unexpected(std::move(e));
    }
    const LimiterVerdict verdict = limiter.try_begin(hello->subnet, now);
    if (verdict.kind() != LimiterVerdict::Kind::Began) {
        const AbortReason reason =
            verdict.kind() == LimiterVerdict::Kind::Busy ? AbortReason::Busy : AbortReason::RateLimited;
        auto e = co_await abort_with(s, reason, verdict.secs_left(), WireError::refused(verdict));
        co_return std::unexpected(std::move(e));
    }

    RosterStore own = roster_for_subnet(roster, hello->subnet);
    // No frame can tell the joiner, who waits for the Announce, that the Seed
    // could never reach it; the connection's close can, in its reason.
    if (const std::size_t size = Frame::seed_body_size(own.members, own.tombstones); size > CEREMONY_FRAME_MAX) {
        const std::string why =
            fmt::format("roster too large for one Seed frame: {} bytes, at most {}", size, CEREMONY_FRAME_MAX);
        limiter.failure(hello->subnet, now);
        link.close(PAIRING_SEED_TOO_LARGE_CODE, why);
        co_return std::unexpected(WireError::protocol(why));
    }
    const AdmittedCeremony ceremony{hello->subnet, hello->step, record->epoch, stored_seed(*record),
                                    std::move(own.members), std::move(own.tombstones), *joiner_key, own_key, now};
    auto exchanged = co_await run_responder_exchange(s, ceremony);
    if (!exchanged) {
        // Charged at the admission's time, however long the exchange took:
        // the back-off then counts from when the try began, as every holder
        // counts it.
        limiter.failure(ceremony.subnet, now);
        co_return std::unexpected(std::move(exchanged.error()));
    }
    limiter.success(ceremony.subnet);
    co_return ResponderOutcome{public_key_hex(*joiner_key), std::move(hello->subnet), std::move(hello->intro)};
}

rt::Task<std::expected<ResponderOutcome, WireError>> run_responder_wire(quic::Connection conn,
                                                                        IdentityPublicKey own_key,
                                                                        const SubnetStore& subnets,
                                                                        const RosterStore& roster,
                                                                        CeremonyLimiter& limiter,
                                                                        std::function<std::uint64_t()> clock) {
    QuicCeremonyLink link(std::move(conn));
    auto result = co_await run_responder_wire(link, own_key, subnets, roster, limiter, std::move(clock));
    co_return result;
}

rt::Task<std::expected<void, WireError>> run_responder_exchange(rt::ByteStream& s, const AdmittedCeremony& c) {
    if (!step_within_window(totp_step(c.now), c.step)) {
        auto e = co_await abort_with(s, AbortReason::StepOutsideWindow, 0, WireError::step_outside_window());
        co_return std::unexpected(std::move(e));
    }
    if (!c.seed) {
        auto e = co_await abort_with(s, AbortReason::HandshakeFailed, 0, WireError::protocol("stored seed is malformed"));
        co_return std::unexpected(std::move(e));
    }
    const auto announce = Frame::encode_announce(c.epoch);
    if (auto sent = co_await write_ceremony_frame(s, announce); !sent) co_return sent;

    auto spake1 = co_await expect<Frame::Spake1>(s, "Spake1", OnAbort::ConfirmFailed, c.subnet);
    if (!spake1) co_return std::unexpected(std::move(spake1.error()));
    // The joiner's step, not this side's, so both derive the same step's code;
    // the code lives only for the answer.
    auto answer = [&] {
        const PairingCode code = code_for_step(c.seed->span(), c.step);
        return spake_responder_answer(Transcript{c.subnet, c.epoch, c.step, c.joiner_key, c.own_key}, code.text(),
                                      spake1->msg);
    }();
    if (!answer) {
        auto e = co_await abort_with(s, AbortReason::HandshakeFailed, 0, WireError::spake(std::move(answer.error())));
        co_return std::unexpected(std::move(e));
    }
    const auto spake2 = Frame::encode_spake2(answer->message_b, answer->tag);
    if (auto sent = co_await write_ceremony_frame(s, spake2); !sent) co_return sent;

    auto confirm = co_await expect<Frame::Confirm>(s, "Confirm", OnAbort::ConfirmFailed, c.subnet);
    if (!confirm) co_return std::unexpected(std::move(confirm.error()));
    std::optional<SpakeError> refused;
    {
        // Scoped so the agreed key is wiped as soon as the tag is checked.
        auto checked = spake_responder_check(std::move(answer->state), confirm->tag);
        if (!checked) refused = std::move(checked.error());
    }
    const auto done = Frame::encode_done(!refused);
    if (auto sent = co_await write_ceremony_frame(s, done); !sent) co_return sent;
    if (refused) {
        co_await end_sending(s);
        co_return std::unexpected(WireError::spake(std::move(*refused)));
    }
    const SecretBytes seed = Frame::encode_seed(c.seed->span(), c.epoch, c.members, c.tombstones);
    if (auto sent = co_await write_ceremony_frame(s, seed.span()); !sent) co_return sent;
    co_await end_sending(s);
    co_return std::expected<void, WireError>{};
}

}  // namespace kiv
