/*
 * Encodes and decodes the pairing ceremony's frames. Each body starts with a kind byte equal to
 * the index of its alternative in CeremonyFrame::Body, followed by fields written with ProofWriter
 * and read back through FrameReader, which turns every short read into a "frame truncated"
 * protocol error and caps each field's length. read_ceremony_frame and write_ceremony_frame wrap a
 * body in a 4-byte big-endian length, and the read side wipes the received bytes because a Seed
 * body carries the subnet's seed. The remaining functions turn abort reasons and peer ids into
 * WireError values and merge a received roster into the store.
 */
#include "net/pairing/frames.h"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"
#include "json/parse.h"
#include "json/value.h"
#include "store/subnet.h"

namespace kiv {

namespace {

// A frame kind's byte: the index of its alternative in the body variant.
template <class T, std::size_t I = 0>
constexpr std::uint8_t kind_of() {
    // Walks the alternatives at compile time; a T that is not in the variant runs the index past
    // the end, which fails to compile instead of yielding a byte.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, CeremonyFrame::Body>, T>) {
        return static_cast<std::uint8_t>(I);
    } else {
        return kind_of<T, I + 1>();
    }
}

// The wire seed length must equal the stored SubnetSeed's size, so a received seed fills its
// storage byte for byte.
static_assert(TOTP_SEED_LEN == std::tuple_size_v<SubnetSeed>);

std::unexpected<WireError> protocol_fail(std::string text) {
    return std::unexpected(WireError::protocol(std::move(text)));
}

std::unexpected<WireError> truncated() { return protocol_fail("frame truncated"); }

// Compact JSON of a present address; empty when there is none or it cannot be written.
std::string address_json(const std::optional<json::Value>& address) {
    if (!address) return {};
    // A value that to_compact rejects is sent as an empty field, which decode_member reads back as
    // having no address.
    return json::to_compact(*address).value_or(std::string{});
}

// A Seed body's kind byte, seed and epoch, before its roster part.
constexpr std::size_t SEED_HEAD_LEN = 1 + TOTP_SEED_LEN + 8;

// Layout: a u32 member count, then for each member five length-prefixed fields and its u64 lease
// epoch; then a u32 tombstone count and two fields per tombstone. decode_member and decode_roster
// read in this same order.
void write_roster(ProofWriter& w, const std::vector<RosterEntry>& members, const std::vector<Tombstone>& tombstones) {
    w.u32(static_cast<std::uint32_t>(members.size()));
    for (const auto& m : members) {
        w.field(m.pubkey_hex);
        w.field(m.label);
        w.field(m.machine_id);
        w.field(address_json(m.address));
        w.field(m.last_seen);
        w.u64(m.lease_epoch);
    }
    w.u32(static_cast<std::uint32_t>(tombstones.size()));
    for (const auto& t : tombstones) {
        w.field(t.pubkey_hex);
        w.field(t.stamp);
    }
}

// Every field is read before any is moved into m, so a failure part-way returns the error and
// leaves no half-filled entry behind.
std::expected<RosterEntry, WireError> decode_member(FrameReader& r) {
    RosterEntry m;
    auto pubkey = r.text("roster pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto label = r.text("roster label");
    if (!label) return std::unexpected(label.error());
    auto machine_id = r.text("roster machine_id");
    if (!machine_id) return std::unexpected(machine_id.error());
    auto address = r.field();
    if (!address) return std::unexpected(address.error());
    // An empty field means no address, which is how address_json writes an absent one.
    if (!address->empty()) {
        // Whatever is taken here is saved in "roster.json", which must still
        // read back; the reader's own, higher limit counts as too deep as well.
        const auto too_deep = [] {
            return protocol_fail(fmt::format("roster address nested deeper than {} levels", ROSTER_ADDRESS_MAX_DEPTH));
        };
        auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
        // A depth failure from the parser itself is reported with the same message as the explicit
        // depth check that follows.
        if (!parsed) return parsed.error().too_deep ? too_deep() : protocol_fail("roster address not json");
        if (json::nesting_depth(*parsed) > ROSTER_ADDRESS_MAX_DEPTH) return too_deep();
        m.address = std::move(*parsed);
    }
    auto last_seen = r.text("roster last_seen");
    if (!last_seen) return std::unexpected(last_seen.error());
    auto lease_epoch = r.u64();
    if (!lease_epoch) return std::unexpected(lease_epoch.error());
    m.pubkey_hex = std::move(*pubkey);
    m.label = std::move(*label);
    m.machine_id = std::move(*machine_id);
    m.last_seen = std::move(*last_seen);
    m.lease_epoch = *lease_epoch;
    return m;
}

// The lists grow record by record: a count claims nothing in advance, so a
// huge one in a short body ends at "frame truncated".
std::expected<void, WireError> decode_roster(FrameReader& r, CeremonyFrame::Seed& seed) {
    auto members = r.u32();
    if (!members) return std::unexpected(members.error());
    for (std::uint32_t i = 0; i < *members; ++i) {
        auto m = decode_member(r);
        if (!m) return std::unexpected(m.error());
        seed.members.push_back(std::move(*m));
    }
    auto tombstones = r.u32();
    if (!tombstones) return std::unexpected(tombstones.error());
    for (std::uint32_t i = 0; i < *tombstones; ++i) {
        auto pubkey = r.text("tombstone pubkey");
        if (!pubkey) return std::unexpected(pubkey.error());
        auto stamp = r.text("tombstone stamp");
        if (!stamp) return std::unexpected(stamp.error());
        // The wire carries only the pubkey and stamp; the Tombstone's second member is left empty.
        seed.tombstones.push_back({std::move(*pubkey), std::string{}, std::move(*stamp)});
    }
    return {};
}

std::expected<CeremonyFrame, WireError> decode_hello(FrameReader& r) {
    CeremonyFrame::Hello hello;
    auto subnet = r.text("subnet name");
    if (!subnet) return std::unexpected(subnet.error());
    auto step = r.u64();
    if (!step) return std::unexpected(step.error());
    hello.subnet = std::move(*subnet);
    hello.step = *step;
    // The intro is optional: any bytes left after the step mean it is present, and then both its
    // label and machine id must follow in full.
    if (r.remaining() > 0) {
        auto label = r.text("intro label");
        if (!label) return std::unexpected(label.error());
        auto machine_id = r.text("intro machine id");
        if (!machine_id) return std::unexpected(machine_id.error());
        hello.intro = HelloIntro{std::move(*label), std::move(*machine_id)};
    }
    return CeremonyFrame(std::move(hello));
}

std::expected<CeremonyFrame, WireError> decode_seed(FrameReader& r) {
    CeremonyFrame::Seed seed;
    auto bytes = r.bytes(TOTP_SEED_LEN);
    if (!bytes) return std::unexpected(bytes.error());
    // On success bytes returns exactly TOTP_SEED_LEN bytes, so the fixed-extent first<>() matches
    // it.
    seed.seed = TotpSeed(bytes->first<TOTP_SEED_LEN>());
    auto epoch = r.u64();
    if (!epoch) return std::unexpected(epoch.error());
    seed.epoch = *epoch;
    // A Seed body that ends right after the epoch carries no roster, and both lists stay empty.
    if (r.remaining() > 0) {
        auto roster = decode_roster(r, seed);
        if (!roster) return std::unexpected(roster.error());
    }
    return CeremonyFrame(std::move(seed));
}

std::expected<ConfirmTag, WireError> read_tag(FrameReader& r) {
    // The tag is read raw, with no length prefix, matching the raw write in encode_spake2 and
    // encode_confirm.
    auto bytes = r.bytes(CONFIRM_TAG_LEN);
    if (!bytes) return std::unexpected(bytes.error());
    ConfirmTag tag{};
    std::copy(bytes->begin(), bytes->end(), tag.begin());
    return tag;
}

std::expected<std::vector<std::uint8_t>, WireError> read_msg(FrameReader& r) {
    // Copied out because the span points into the frame body, which read_ceremony_frame wipes
    // after decoding.
    auto bytes = r.field();
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::array<std::byte, 4> be32(std::uint32_t v) {
    return {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
}

}  // namespace

// ---- WireError ------------------------------------------------------------

const std::string& WireError::text() const {
    // When detail_ holds no string, a reference to this static empty string is returned, so the
    // caller never gets a dangling reference.
    static const std::string empty;
    const auto* s = std::get_if<std::string>(&detail_);
    return s ? *s : empty;
}

std::string WireError::fmt() const {
    switch (kind_) {
        case Kind::Io:
            return "pairing wire io: " + text();
        case Kind::Protocol:
            return "pairing wire protocol error: " + text();
        case Kind::Refused:
            return "pairing refused: " + verdict()->fmt();
        case Kind::StepOutsideWindow:
            return "pairing rejected: TOTP step outside the \u00b11 window";
        case Kind::UnknownSubnet:
            return "pairing rejected: unknown subnet " + text();
        case Kind::Spake:
            return spake_error()->fmt();
    }
    // Reached only for a kind_ value outside the listed enumerators.
    return {};
}

// ---- FrameReader ----------------------------------------------------------

std::expected<std::span<const std::uint8_t>, WireError> FrameReader::bytes(std::size_t n) {
    // Any failure of the underlying reader is reported as "frame truncated", whatever its cause.
    auto b = in_.raw(n);
    if (!b) return truncated();
    return *b;
}

std::expected<std::uint8_t, WireError> FrameReader::u8() {
    auto b = bytes(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}

std::expected<std::uint32_t, WireError> FrameReader::u32() {
    auto v = in_.u32();
    if (!v) return truncated();
    return *v;
}

std::expected<std::uint64_t, WireError> FrameReader::u64() {
    auto v = in_.u64();
    if (!v) return truncated();
    return *v;
}

std::expected<std::span<const std::uint8_t>, WireError> FrameReader::field() {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    // Checked before any bytes are taken, so an oversized length is its own protocol error rather
    // than a truncation.
    if (*len > CEREMONY_FIELD_MAX) return protocol_fail("field length out of range");
    return bytes(*len);
}

std::expected<std::string, WireError> FrameReader::text(std::string_view what) {
    auto b = field();
    if (!b) return std::unexpected(b.error());
    std::string text(reinterpret_cast<const char*>(b->data()), b->size());
    // what names the field in the message, for example "roster label not utf-8".
    if (!is_valid_utf8(text)) return protocol_fail(fmt::format("{} not utf-8", what));
    return text;
}

// ---- CeremonyFrame --------------------------------------------------------

std::string_view CeremonyFrame::kind_name() const {
    // Ordered like Body's alternatives, since the variant index picks the name; the assert catches
    // a count mismatch but not a reordering.
    static constexpr std::string_view names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                                 "Spake2", "Confirm", "Done",     "Seed"};
    static_assert(std::size(names) == std::variant_size_v<Body>);
    return names[body_.index()];
}

std::vector<std::uint8_t> CeremonyFrame::encode_abort(AbortReason reason, std::uint64_t retry_secs) {
    // Ten bytes: the kind byte, the reason byte and the 8-byte retry time.
    ProofWriter w(10);
    w.u8(kind_of<Abort>());
    w.u8(static_cast<std::uint8_t>(reason));
    w.u64(retry_secs);
    return w.take();
}

std::vector<std::uint8_t> CeremonyFrame::encode_hello(std::string_view subnet, std::uint64_t step,
                                                      const std::optional<HelloIntro>& intro) {
    ProofWriter w;
    w.u8(kind_of<Hello>());
    w.field(subnet);
    w.u64(step);
    // The intro fields are written only when present; decode_hello detects them by bytes left over
    // after the step.
    if (intro) {
        w.field(intro->label);
        w.field(intro->machine_id);
    }
    return w.take();
}

std::vector<std::uint8_t> CeremonyFrame::encode_announce(std::uint64_t epoch) {
    // Nine bytes: the kind byte and the 8-byte epoch.
    ProofWriter w(9);
    w.u8(kind_of<Announce>());
    w.u64(epoch);
    return w.take();
}

std::vector<std::uint8_t> CeremonyFrame::encode_spake1(std::span<const std::uint8_t> msg) {
    // Five bytes of overhead: the kind byte and the field's 4-byte length prefix.
    ProofWriter w(5 + msg.size());
    w.u8(kind_of<Spake1>());
    w.field(msg);
    return w.take();
}

std::vector<std::uint8_t> CeremonyFrame::encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag) {
    ProofWriter w(5 + msg.size() + CONFIRM_TAG_LEN);
    w.u8(kind_of<Spake2>());
    w.field(msg);
    w.raw(tag);
    return w.take();
}

std::vector<std::uint8_t> CeremonyFrame::encode_confirm(const ConfirmTag& tag) {
    ProofWriter w(1 + CONFIRM_TAG_LEN);
    w.u8(kind_of<Confirm>());
    w.raw(tag);
    return w.take();
}

// Two bytes, the kind and 1 or 0; decoding treats any nonzero byte as true.
std::vector<std::uint8_t> CeremonyFrame::encode_done(bool ok) { return {kind_of<Done>(), std::uint8_t(ok ? 1 : 0)}; }

SecretBytes CeremonyFrame::encode_seed(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t epoch,
                                       const std::vector<RosterEntry>& members,
                                       const std::vector<Tombstone>& tombstones) {
    // The writer wipes every buffer it outgrows, so no copy of the seed is
    // left behind on the heap.
    ProofWriter w(SEED_HEAD_LEN + 8);
    w.u8(kind_of<Seed>());
    w.raw(seed);
    w.u64(epoch);
    write_roster(w, members, tombstones);
    return SecretBytes(w.take());
}

std::size_t CeremonyFrame::seed_body_size(const std::vector<RosterEntry>& members,
                                          const std::vector<Tombstone>& tombstones) {
    // The roster part holds nothing secret; the seed's place is only counted.
    ProofWriter w;
    write_roster(w, members, tombstones);
    // The head has a fixed length, so this equals the size encode_seed gives for the same roster
    // without ever handling the seed.
    return SEED_HEAD_LEN + w.take().size();
}

std::expected<CeremonyFrame, WireError> CeremonyFrame::decode(std::span<const std::uint8_t> body) {
    FrameReader r(body);
    auto kind = r.u8();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case kind_of<Abort>(): {
            auto reason = r.u8();
            if (!reason) return std::unexpected(reason.error());
            auto secs = r.u64();
            if (!secs) return std::unexpected(secs.error());
            // The reason byte is kept raw; abort_error later maps it and reports unknown values as
            // protocol errors.
            return CeremonyFrame(Abort{*reason, *secs});
        }
        case kind_of<Hello>():
            return decode_hello(r);
        case kind_of<Announce>(): {
            auto epoch = r.u64();
            if (!epoch) return std::unexpected(epoch.error());
            return CeremonyFrame(Announce{*epoch});
        }
        case kind_of<Spake1>(): {
            auto msg = read_msg(r);
            if (!msg) return std::unexpected(msg.error());
            return CeremonyFrame(Spake1{std::move(*msg)});
        }
        case kind_of<Spake2>(): {
            auto msg = read_msg(r);
            if (!msg) return std::unexpected(msg.error());
            auto tag = read_tag(r);
            if (!tag) return std::unexpected(tag.error());
            return CeremonyFrame(Spake2{std::move(*msg), *tag});
        }
        case kind_of<Confirm>(): {
            auto tag = read_tag(r);
            if (!tag) return std::unexpected(tag.error());
            return CeremonyFrame(Confirm{*tag});
        }
        case kind_of<Done>(): {
            auto ok = r.u8();
            if (!ok) return std::unexpected(ok.error());
            return CeremonyFrame(Done{*ok != 0});
        }
        case kind_of<Seed>():
            return decode_seed(r);
        default:
            return protocol_fail(fmt::format("unknown frame tag {}", *kind));
    }
}

// ---- reading and writing --------------------------------------------------

rt::Task<std::expected<CeremonyFrame, WireError>> read_ceremony_frame(rt::ByteReader& in) {
    std::array<std::uint8_t, 4> header{};
    if (auto r = co_await rt::read_exact(in, std::as_writable_bytes(std::span(header))); !r)
        co_return std::unexpected(WireError::io("read len: " + r.error().fmt()));
    // The header is exactly four bytes, so reading its u32 cannot fail and value() always has a
    // value.
    const std::uint32_t len = ProofReader(header).u32().value();
    // Zero is rejected because every body holds at least its kind byte; the upper bound limits the
    // allocation that follows.
    if (len == 0 || len > CEREMONY_FRAME_MAX)
        co_return std::unexpected(WireError::protocol(fmt::format("frame length {} out of range", len)));
    std::vector<std::uint8_t> body(len);
    auto r = co_await rt::read_exact(in, std::as_writable_bytes(std::span(body)));
    // A placeholder, because the outcome has to be held until the body has been wiped.
    std::expected<CeremonyFrame, WireError> frame = std::unexpected(WireError::io({}));
    if (r) {
        frame = CeremonyFrame::decode(body);
    } else {
        frame = std::unexpected(WireError::io("read body: " + r.error().fmt()));
    }
    // A Seed body holds the subnet's seed: no copy outlives this call.
    wipe_bytes(body);
    co_return frame;
}

rt::Task<std::expected<void, WireError>> write_ceremony_frame(rt::ByteWriter& out, std::span<const std::uint8_t> body) {
    // The length header is a u32, so a body longer than 2^32 - 1 bytes cannot be described by it.
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        co_return std::unexpected(
            WireError::io(fmt::format("write len: frame body of {} bytes does not fit its length field", body.size())));
    // Big-endian, as read_ceremony_frame reads it back through ProofReader.
    const auto header = be32(static_cast<std::uint32_t>(body.size()));
    if (auto r = co_await out.write_all(header); !r)
        co_return std::unexpected(WireError::io("write len: " + r.error().fmt()));
    if (auto r = co_await out.write_all(std::as_bytes(body)); !r)
        co_return std::unexpected(WireError::io("write body: " + r.error().fmt()));
    co_return std::expected<void, WireError>{};
}

rt::Task<std::expected<void, WireError>> send_abort(rt::ByteWriter& out, AbortReason reason, std::uint64_t retry_secs) {
    const auto body = CeremonyFrame::encode_abort(reason, retry_secs);
    auto written = co_await write_ceremony_frame(out, body);
    // When the frame could not be written, its error is returned and the stream is not finished.
    if (!written) co_return written;
    // The Abort is out; whether the peer also sees a clean end changes nothing.
    (void)co_await out.finish();
    co_return std::expected<void, WireError>{};
}

// ---- meanings -------------------------------------------------------------

WireError abort_error(std::uint8_t reason, std::uint64_t retry_secs, std::string_view subnet) {
    // Busy and RateLimited become refusals and only RateLimited uses retry_secs; HandshakeFailed
    // and ConfirmFailed both map to the same SPAKE confirm failure, so a caller cannot tell them
    // apart.
    switch (reason) {
        case static_cast<std::uint8_t>(AbortReason::Busy):
            return WireError::refused(LimiterVerdict::busy());
        case static_cast<std::uint8_t>(AbortReason::RateLimited):
            return WireError::refused(LimiterVerdict::rate_limited(retry_secs));
        case static_cast<std::uint8_t>(AbortReason::StepOutsideWindow):
            return WireError::step_outside_window();
        case static_cast<std::uint8_t>(AbortReason::UnknownSubnet):
            // The name comes from the caller, since an Abort frame carries no subnet.
            return WireError::unknown_subnet(std::string(subnet));
        case static_cast<std::uint8_t>(AbortReason::HandshakeFailed):
        case static_cast<std::uint8_t>(AbortReason::ConfirmFailed):
            return WireError::spake(SpakeError::confirm_failed());
        default:
            return WireError::protocol(fmt::format("unknown abort reason {}", reason));
    }
}

WireError unexpected_frame(std::string_view expected, CeremonyFrame received) {
    return WireError::protocol(fmt::format("expected {}, got {}", expected, received.kind_name()));
}

std::expected<IdentityPublicKey, WireError> remote_identity(const quic::PeerId& id) {
    auto key = public_key_from_bytes(id);
    // A peer id that does not parse as an identity key is treated as a protocol error.
    if (!key) return std::unexpected(WireError::protocol("invalid remote id: " + key.error().fmt()));
    return *key;
}

std::expected<IdentityPublicKey, WireError> remote_identity(const quic::Connection& conn) {
    return remote_identity(conn.remote_id());
}

void merge_seed_roster(RosterStore& store, std::string_view subnet, std::vector<RosterEntry> members,
                       const std::vector<Tombstone>& tombstones) {
    // The wire form carries no subnet, so each member is stamped with the caller's subnet name
    // before the upsert; the upsert's result is discarded.
    for (auto& m : members) {
        m.subnet = std::string(subnet);
        (void)upsert_member(store, std::move(m));
    }
    // Tombstones are added under the same caller-given subnet, using only their pubkey and stamp.
    for (const auto& t : tombstones) add_tombstone(store, subnet, t.pubkey_hex, t.stamp);
}

}  // namespace kiv
