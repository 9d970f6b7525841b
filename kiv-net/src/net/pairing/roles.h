#pragma once
// Both ends of a pairing ceremony, each a task that carries the exchange
// from first frame to last over one "kiv-core/pair/0" connection. The
// joining machine runs the initiator: it shows it was told the right code
// and comes away with the subnet's seed, epoch and member records. The seed
// holder runs the responder: it decides whether to take the joiner on at
// all (does it hold that subnet, does its limiter allow a ceremony now),
// runs the same code check from its side, and only then gives the seed away
// together with its records of the subnet.
//
// The frames of a ceremony that goes well, alternating from the initiator:
// Hello, Announce, Spake1, Spake2, Confirm (the initiator writes nothing
// after it), Done, Seed (nor the responder after that). An Abort may cut it
// short from either end. Neither side believes a key a frame could carry:
// the peer's key comes from the connection and goes into the key exchange.
//
// Time limits are the callers' business, and so is closing the connection,
// but for the one case a frame cannot say (a roster too large to send); a
// role gives up its stream when it returns. A role whose task is destroyed
// midway tells the limiter nothing; the limiter ends such a ceremony itself
// once it has gone on too long.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/identity.h"
#include "net/pairing/codes.h"
#include "net/pairing/frames.h"
#include "net/pairing/limiter.h"
#include "quic/quic.h"
#include "rt/stream.h"
#include "rt/task.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace kiv {

// CeremonyLink: what a role needs of its connection: the one bidirectional
// stream (the initiator opens it, the responder accepts it) and the peer's
// key as the transport authenticated it. QuicCeremonyLink serves a QUIC
// connection; tests serve an in-memory pipe with a key of their choosing.
class CeremonyLink {
public:
    virtual ~CeremonyLink() = default;
    // The peer's 32 key bytes, as authenticated by the transport.
    virtual quic::PeerId remote_id() const = 0;
    // The stream, or the transport's error text.
    virtual rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> open_bi() = 0;
    virtual rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> accept_bi() = 0;
    // Ends the whole connection with an application code and a reason the
    // peer's pending reads report.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// The application close of a ceremony whose Seed frame would be longer
// than a reader takes: the joiner could never read it, so it is not sent.
inline constexpr std::uint64_t PAIRING_SEED_TOO_LARGE_CODE = 2;

// QuicCeremonyLink: a CeremonyLink over a QUIC connection. It holds a handle
// of the connection, so the connection stays open at least while it lives.
class QuicCeremonyLink final : public CeremonyLink {
public:
    explicit QuicCeremonyLink(quic::Connection conn) : conn_(std::move(conn)) {}
    quic::PeerId remote_id() const override { return conn_.remote_id(); }
    rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> open_bi() override;
    rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> accept_bi() override;
    void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }

private:
    quic::Connection conn_;
};

// ResponderOutcome: what the responder host needs to record the joiner.
struct ResponderOutcome {
    std::string joiner_pubkey_hex;    // public_key_hex of the joiner's key from the connection
    std::string subnet;               // the subnet name of the joiner's Hello
    std::optional<HelloIntro> intro;  // the Hello's intro, unchanged
    bool operator==(const ResponderOutcome&) const = default;
};

// AdmittedCeremony: what the responder carries from admitting a Hello into
// the exchange.
struct AdmittedCeremony {
    std::string subnet;                // the Hello's
    std::uint64_t step = 0;            // the Hello's
    std::uint64_t epoch = 0;           // the subnet record's
    std::optional<TotpSeed> seed;      // the record's; none when its hex is unusable
    std::vector<RosterEntry> members;  // the subnet's, from roster_for_subnet, in order
    std::vector<Tombstone> tombstones;
    IdentityPublicKey joiner_key;      // from the connection
    IdentityPublicKey own_key;
    std::uint64_t now = 0;             // seconds of the ceremony clock
};

// The initiator. `code` is the text the joiner was handed, used unchanged
// as the password; it is copied into a wiping PairingCode before this call
// returns, so the caller's text need not outlive the call. The Hello names
// `subnet` and the step totp_step(now) - step_back (not below 0: 1 on the
// joiner's retry against the previous step) and carries `intro` when given.
// On success the seed's subnet record is added to `subnets` (a record of that
// name already there is kept as it is) and the received roster is merged
// into `roster`, both in memory only. `link` (or `conn`), `subnets` and
// `roster` must outlive the task. Errors:
// - Io "open_bi: {}" with the transport's text, and the frame read and write
//   errors of every step;
// - Protocol "invalid remote id: {}" when the peer's key is no valid key,
//   "expected {}, got {}" for a frame of the wrong kind (an Abort where the
//   Seed is due included), "seed store: {}" when the store refuses the seed
//   for another reason than an existing record, and "unknown abort reason {}";
// - Refused, StepOutsideWindow, UnknownSubnet (naming `subnet`) and
//   Spake ConfirmFailed as the responder's Abort says, or Spake
//   ConfirmFailed for a Done that says no;
// - Spake with the key exchange's error when the responder's message or tag
//   is refused (a wrong code), after an Abort with reason ConfirmFailed was
//   sent; the Abort's write error instead when that write fails.
rt::Task<std::expected<void, WireError>> run_initiator_wire(CeremonyLink& link, IdentityPublicKey own_key,
                                                            std::string subnet, std::string_view code,
                                                            SubnetStore& subnets, RosterStore& roster,
                                                            std::uint64_t now, std::uint64_t step_back,
                                                            std::optional<HelloIntro> intro);
// The same over a QUIC connection: the joiner's form.
rt::Task<std::expected<void, WireError>> run_initiator_wire(quic::Connection conn, IdentityPublicKey own_key,
                                                            std::string subnet, std::string_view code,
                                                            SubnetStore& subnets, RosterStore& roster,
                                                            std::uint64_t now, std::uint64_t step_back,
                                                            std::optional<HelloIntro> intro);

// The responder. `subnets` (already reduced to attached subnets) and
// `roster` are only read; `limiter` is held exclusively for the whole run.
// `clock` gives seconds of the ceremony clock, read once, at the start: that
// one `now` serves the window, the admission and the report, so a failure's
// lock counts from the admission however long the exchange took. A Hello for
// a subnet held here asks the limiter once to begin; an admitted ceremony
// then reports once, success or failure at `now`, however the exchange ends. `link` (or
// `conn`) and the stores must outlive the task.
// Errors, with what the joiner is sent first:
// - Io "accept_bi: {}" with the transport's text (nothing sent), and the
//   frame read and write errors of every step;
// - Protocol "invalid remote id: {}" (nothing sent), "expected Hello, got {}"
//   for a first frame of another kind (nothing sent);
// - UnknownSubnet with the Hello's name (Abort UnknownSubnet; the limiter is
//   not asked);
// - Refused with the limiter's busy or rate-limited verdict (Abort Busy, or
//   RateLimited with the seconds; no report follows);
// - Protocol "roster too large for one Seed frame: {} bytes, at most {}"
//   with seed_body_size and CEREMONY_FRAME_MAX, once admitted, when the
//   subnet's roster would not fit: nothing is sent, the connection is
//   closed with PAIRING_SEED_TOO_LARGE_CODE and that text as its reason (so
//   the joiner's read reports it), and the limiter is told of a failure;
// - run_responder_exchange's errors.
// In every case that sends an Abort, a failed write of it replaces the
// error with the write's Io error.
rt::Task<std::expected<ResponderOutcome, WireError>> run_responder_wire(CeremonyLink& link,
                                                                        IdentityPublicKey own_key,
                                                                        const SubnetStore& subnets,
                                                                        const RosterStore& roster,
                                                                        CeremonyLimiter& limiter,
                                                                        std::function<std::uint64_t()> clock);
// The same over a QUIC connection: the responder host's form.
rt::Task<std::expected<ResponderOutcome, WireError>> run_responder_wire(quic::Connection conn,
                                                                        IdentityPublicKey own_key,
                                                                        const SubnetStore& subnets,
                                                                        const RosterStore& roster,
                                                                        CeremonyLimiter& limiter,
                                                                        std::function<std::uint64_t()> clock);

// The responder after admission, on the accepted stream: window check, the
// code of the Hello's step, Announce, the key exchange, then Done and Seed.
// Only run_responder_wire calls it. Errors, with what is sent first:
// - StepOutsideWindow when the Hello's step is more than one step from
//   totp_step(now) (Abort StepOutsideWindow);
// - Protocol "stored seed is malformed" when there is no seed (Abort
//   HandshakeFailed);
// - Spake with the key exchange's error when the joiner's message is refused
//   (Abort HandshakeFailed);
// - Spake ConfirmFailed when the joiner sends an Abort in place of Spake1 or
//   Confirm, whatever its reason (nothing sent), or when its tag does not
//   verify (Done false, then the send direction is finished);
// - Protocol "expected Spake1, got {}", "expected Confirm, got {}";
// - the frame read and write errors; a failed Abort write replaces the error.
rt::Task<std::expected<void, WireError>> run_responder_exchange(rt::ByteStream& stream,
                                                                const AdmittedCeremony& ceremony);

}  // namespace kiv
