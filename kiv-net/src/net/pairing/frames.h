#pragma once
// The ceremony wire protocol: the frames a pairing ceremony exchanges on the
// single bidirectional stream of a "kiv-core/pair/0" connection, their codec,
// reading and writing one frame over a byte stream, the Abort frame, the
// error both ceremony roles return, and storing a received roster. Which
// frame comes when is the roles' business, not this module's.
//
// On the stream a frame is a u32 body length (1 to 65,536) and the body: a
// kind byte, then the kind's fields back to back. Integers are big-endian;
// a bytes field is a u32 length (at most 65,536) and the bytes; a text
// field is a bytes field holding UTF-8; a boolean is one byte (any non-zero
// byte reads as true). The frames carry no protocol version.
//
// Reading works on any rt::ByteReader and writing on any rt::ByteWriter, so
// the same code runs over an in-memory duplex pipe and a QUIC stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keys/identity.h"
#include "net/mesh/seedproof.h"
#include "net/pairing/limiter.h"
#include "net/pairing/spake.h"
#include "quic/quic.h"
#include "rt/stream.h"
#include "rt/task.h"
#include "store/roster.h"

namespace kiv {

inline constexpr std::size_t TOTP_SEED_LEN = 20;  // a subnet's pairing seed
// The largest frame body, and the largest bytes or text field, a reader takes.
inline constexpr std::size_t CEREMONY_FRAME_MAX = 65536;
inline constexpr std::size_t CEREMONY_FIELD_MAX = 65536;

// A seed as a Seed frame carries it: wiped when released, no printable form.
using TotpSeed = SecretArray<TOTP_SEED_LEN>;

// AbortReason: the reason byte of an Abort frame. 0 and values above 6 are
// never sent; a receiver takes them as a protocol error (abort_error).
enum class AbortReason : std::uint8_t {
    Busy = 1,               // responder: a ceremony for the subnet is running
    RateLimited = 2,        // responder: the subnet is locked; the frame says for how long
    StepOutsideWindow = 3,  // responder: the Hello's step is more than one step off
    UnknownSubnet = 4,      // responder: no subnet of the Hello's name
    HandshakeFailed = 5,    // responder: its seed is unusable or its SPAKE2 step failed
    ConfirmFailed = 6,      // initiator: its SPAKE2 finish or the responder's tag failed
};

// WireError: the error of every operation here and of both ceremony roles.
// The pairing host classifies it by kind, never by text.
class WireError {
public:
    enum class Kind : std::uint8_t { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Spake };

    // A stream failure: a context word ("read len", "write body", "open_bi",
    // ...), ": " and the stream's own text.
    static WireError io(std::string text) { return WireError(Kind::Io, std::move(text)); }
    // A format or content fault, or a frame where another was due.
    static WireError protocol(std::string text) { return WireError(Kind::Protocol, std::move(text)); }
    // The responder's limiter said no (busy, or rate limited with seconds).
    static WireError refused(LimiterVerdict verdict) { return WireError(Kind::Refused, verdict); }
    static WireError step_outside_window() { return WireError(Kind::StepOutsideWindow, std::monostate{}); }
    static WireError unknown_subnet(std::string subnet) { return WireError(Kind::UnknownSubnet, std::move(subnet)); }
    static WireError spake(SpakeError error) { return WireError(Kind::Spake, std::move(error)); }

    Kind kind() const { return kind_; }
    // The text of Io and Protocol, the subnet name of UnknownSubnet; empty otherwise.
    const std::string& text() const;
    // The verdict of Refused; null otherwise.
    const LimiterVerdict* verdict() const { return std::get_if<LimiterVerdict>(&detail_); }
    // The key-exchange error of Spake; null otherwise.
    const SpakeError* spake_error() const { return std::get_if<SpakeError>(&detail_); }

    // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing
    // refused: {}" with the verdict's text, "pairing rejected: TOTP step
    // outside the ±1 window", "pairing rejected: unknown subnet {}", or the
    // SpakeError's own text.
    std::string fmt() const;

    bool operator==(const WireError&) const = default;

private:
    using Detail = std::variant<std::monostate, std::string, LimiterVerdict, SpakeError>;
    WireError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    Detail detail_;
};

// FrameReader: a forward-only cursor over one frame body. A read that would
// run past the end fails with "frame truncated" and leaves the position
// where it was.
class FrameReader {
public:
    explicit FrameReader(std::span<const std::uint8_t> body) : body_(body), in_(body) {}

    // The next `n` bytes, as a view into the body.
    std::expected<std::span<const std::uint8_t>, WireError> bytes(std::size_t n);
    std::expected<std::uint8_t, WireError> u8();
    std::expected<std::uint32_t, WireError> u32();
    std::expected<std::uint64_t, WireError> u64();
    // A bytes field, as a view. Errors: "field length out of range" for a
    // length above CEREMONY_FIELD_MAX (none of its content is read), "frame
    // truncated".
    std::expected<std::span<const std::uint8_t>, WireError> field();
    // A text field. Errors: as field; "{what} not utf-8".
    std::expected<std::string, WireError> text(std::string_view what);

    std::size_t position() const { return body_.size() - in_.remaining(); }
    std::size_t remaining() const { return in_.remaining(); }

private:
    std::span<const std::uint8_t> body_;
    ProofReader in_;
};

// HelloIntro: the joiner's optional introduction in its Hello.
struct HelloIntro {
    std::string label;
    std::string machine_id;
    bool operator==(const HelloIntro&) const = default;
};

// CeremonyFrame: one decoded frame. Roles build outgoing bodies with the
// encode_* builders and match incoming frames with get<T>().
class CeremonyFrame {
public:
    // The sender ends the ceremony. `reason` is kept as the raw byte
    // (abort_error judges it); `retry_secs` is only meaningful for RateLimited.
    struct Abort {
        std::uint8_t reason = 0;
        std::uint64_t retry_secs = 0;
        bool operator==(const Abort&) const = default;
    };
    // The initiator's opening: the subnet to join and the step its code
    // belongs to.
    struct Hello {
        std::string subnet;
        std::uint64_t step = 0;
        std::optional<HelloIntro> intro;
        bool operator==(const Hello&) const = default;
    };
    // The responder takes the Hello: the epoch of its subnet record.
    struct Announce {
        std::uint64_t epoch = 0;
        bool operator==(const Announce&) const = default;
    };
    struct Spake1 {
        std::vector<std::uint8_t> msg;
        bool operator==(const Spake1&) const = default;
    };
    struct Spake2 {
        std::vector<std::uint8_t> msg;
        ConfirmTag tag{};
        bool operator==(const Spake2&) const = default;
    };
    struct Confirm {
        ConfirmTag tag{};
        bool operator==(const Confirm&) const = default;
    };
    // The responder's verdict on the initiator's tag.
    struct Done {
        bool ok = false;
        bool operator==(const Done&) const = default;
    };
    // The subnet's seed, its epoch and the responder's roster records of the
    // subnet. Decoded records have an empty `subnet`; merge_seed_roster
    // fills it in.
    struct Seed {
        TotpSeed seed;
        std::uint64_t epoch = 0;
        std::vector<RosterEntry> members;
        std::vector<Tombstone> tombstones;
    };
    // In kind-byte order: a frame's kind byte is its alternative's index.
    using Body = std::variant<Abort, Hello, Announce, Spake1, Spake2, Confirm, Done, Seed>;

    CeremonyFrame(Body body) : body_(std::move(body)) {}

    const Body& body() const { return body_; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&body_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&body_);
    }

    std::uint8_t kind() const { return static_cast<std::uint8_t>(body_.index()); }
    // "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done" or "Seed".
    std::string_view kind_name() const;

    // Body builders: the kind byte, then the fields. They never fail and do
    // not apply the reader's limits (only a Seed's roster can grow past them).
    static std::vector<std::uint8_t> encode_abort(AbortReason reason, std::uint64_t retry_secs);
    // The intro's two texts are written only when it is present.
    static std::vector<std::uint8_t> encode_hello(std::string_view subnet, std::uint64_t step,
                                                  const std::optional<HelloIntro>& intro);
    static std::vector<std::uint8_t> encode_announce(std::uint64_t epoch);
    static std::vector<std::uint8_t> encode_spake1(std::span<const std::uint8_t> msg);
    static std::vector<std::uint8_t> encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag);
    static std::vector<std::uint8_t> encode_confirm(const ConfirmTag& tag);
    static std::vector<std::uint8_t> encode_done(bool ok);
    // Both counts are always written, even when 0; a record's `subnet` is
    // not. An address travels as compact JSON, and as an empty field when it
    // is absent or cannot be written. The body holds the seed, so it comes
    // as SecretBytes, wiped when released.
    static SecretBytes encode_seed(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t epoch,
                                   const std::vector<RosterEntry>& members, const std::vector<Tombstone>& tombstones);
    // The length of the body encode_seed gives for this roster, whatever the
    // seed and epoch: what a sender checks against CEREMONY_FRAME_MAX.
    static std::size_t seed_body_size(const std::vector<RosterEntry>& members,
                                      const std::vector<Tombstone>& tombstones);

    // Decodes one body. A Hello has an intro, and a Seed a roster, exactly
    // when bytes remain after the step or the epoch; bytes left after the
    // last field are ignored. Nothing of a partly decoded roster survives an
    // error. Errors (all Protocol): "frame truncated" (an empty body too),
    // "unknown frame tag {}", "field length out of range", "subnet name not
    // utf-8", "intro label not utf-8", "intro machine id not utf-8", "roster
    // address not json", "roster address nested deeper than {} levels" with
    // ROSTER_ADDRESS_MAX_DEPTH (an address the roster file could not read
    // back), and "{} not utf-8" for a text of a roster record,
    // the placeholder naming it: "roster " or "tombstone " and the field
    // ("roster machine_id not utf-8", "tombstone pubkey not utf-8").
    static std::expected<CeremonyFrame, WireError> decode(std::span<const std::uint8_t> body);

private:
    Body body_;
};

// Reads one frame and decodes it. The body goes into one buffer of exactly
// the announced length, after the length is checked, and is wiped once
// decoded. Errors: Io "read len: {}" and "read body: {}" with the stream's
// text (an early end of the stream included); Protocol "frame length {} out
// of range" for a length of 0 or above CEREMONY_FRAME_MAX, before any body
// byte is read; the decoder's errors.
rt::Task<std::expected<CeremonyFrame, WireError>> read_ceremony_frame(rt::ByteReader& in);

// Writes the body's length as a u32, then the body; neither flushes nor
// finishes. `body` must stay valid until the task ends. Errors: Io "write
// len: {}" and "write body: {}" with the stream's text; "write len: {}" also
// for a body too long for a u32 length (nothing is written then).
rt::Task<std::expected<void, WireError>> write_ceremony_frame(rt::ByteWriter& out, std::span<const std::uint8_t> body);

// Writes an Abort frame and, once it is written, finishes the send
// direction, whether or not finishing succeeds. Errors: the write's Io error
// (nothing is finished then).
rt::Task<std::expected<void, WireError>> send_abort(rt::ByteWriter& out, AbortReason reason, std::uint64_t retry_secs);

// What a received Abort means: Refused busy (1) or rate limited for
// `retry_secs` (2), StepOutsideWindow (3), UnknownSubnet naming `subnet`, the
// receiver's own subnet since the frame names none (4), Spake ConfirmFailed
// (5 and 6), Protocol "unknown abort reason {}" for any other byte.
WireError abort_error(std::uint8_t reason, std::uint64_t retry_secs, std::string_view subnet);

// Protocol "expected {}, got {}" with `expected` and the received frame's
// kind name. The frame is dropped.
WireError unexpected_frame(std::string_view expected, CeremonyFrame received);

// The peer's authenticated key as a public key. Errors: Protocol "invalid
// remote id: {}" with the key error's text.
std::expected<IdentityPublicKey, WireError> remote_identity(const quic::PeerId& id);
// The same for the peer of a QUIC connection.
std::expected<IdentityPublicKey, WireError> remote_identity(const quic::Connection& conn);

// Stores a Seed frame's roster into the joiner's store, in memory: each
// member, with `subnet` filled in, through upsert_member (a member already
// held is replaced only by a strictly greater lease epoch), then each
// tombstone through add_tombstone (kept once per key).
void merge_seed_roster(RosterStore& store, std::string_view subnet, std::vector<RosterEntry> members,
                       const std::vector<Tombstone>& tombstones);

}  // namespace kiv
