/*
 * Exercises the pairing ceremony wire format end to end. A frame travels as a 4-byte big-endian
 * length followed by a body whose first byte is the kind tag, from 0 for Abort to 7 for Seed.
 * Encoders build bodies, CeremonyFrame::decode parses them, and read_ceremony_frame and
 * write_ceremony_frame move them over byte streams. wire_of and read_from push bytes through an
 * in-memory duplex pipe, so a test sees both the exact bytes written and how many bytes a read
 * left unconsumed. Later groups cover abort reasons and error texts, the peer's key on a QUIC
 * connection, and merging a received Seed roster into a local store.
 */
#include "net/pairing/frames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/hex.h"
#include "base/testing/freed_watch.h"
#include "base/testing/temp_dir.h"
#include "json/engine.h"
#include "net/pairing/clock.h"
#include "rt/duplex.h"
#include "rt/runtime.h"

#include "support/run.h"

namespace kiv {

// Failures show the error's text rather than its bytes.
void PrintTo(const WireError& e, std::ostream* os) { *os << e.fmt(); }

namespace {

// Nothing here reads the ceremony clock; should that change, no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

using Bytes = std::vector<std::uint8_t>;
using FrameResult = std::expected<CeremonyFrame, WireError>;

// Hex text as tables write it, with spaces between the fields.
std::string unspaced(std::string_view hex) {
    std::string out;
    for (char c : hex) {
        if (c != ' ') out.push_back(c);
    }
    return out;
}

// Copies the secret body into a plain vector so it can go to helpers and comparisons that take
// Bytes.
Bytes to_bytes(const SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

using testing::run;
using testing::runtime;

// What write_ceremony_frame puts on a pipe for one body.
Bytes wire_of(Bytes body) {
    // The pipe holds body.size() + 5 bytes, room for the 4-byte length and the body. This one task
    // writes and finishes before it reads anything back.
    return run([](Bytes body) -> rt::Task<Bytes> {
        auto [w, r] = rt::duplex(body.size() + 5);
        auto written = co_await write_ceremony_frame(w, body);
        EXPECT_TRUE(written.has_value()) << written.error().fmt();
        (void)co_await w.finish();
        // The read limit matches the pipe size, so the whole frame comes back.
        auto all = co_await rt::read_to_end(r, body.size() + 5);
        Bytes out;
        for (std::byte b : all.value()) out.push_back(static_cast<std::uint8_t>(b));
        co_return out;
    }(std::move(body)));
}

// One frame read from a stream holding `wire` and then its end, and the
// bytes the read left on the stream.
struct ReadOutcome {
    FrameResult frame;
    std::size_t left = 0;
};
ReadOutcome read_from(Bytes wire) {
    // wire and the end of stream are written before the read starts, so the reader sees exactly
    // these bytes. The pipe is one byte larger than wire.
    return run([](Bytes wire) -> rt::Task<ReadOutcome> {
        auto [w, r] = rt::duplex(wire.size() + 1);
        EXPECT_TRUE(co_await w.write_all(std::as_bytes(std::span(wire))));
        (void)co_await w.finish();
        // Plain statements: g++ 12 mishandles a co_await inside a braced initializer.
        auto frame = co_await read_ceremony_frame(r);
        // Drains whatever the frame read did not take. left separates a reader that stopped at the
        // length from one that also read the body.
        auto rest = co_await rt::read_to_end(r, wire.size());
        co_return ReadOutcome{std::move(frame), rest.value().size()};
    }(std::move(wire)));
}

// Uses the real writer and the real reader, so the encoder and the reader must agree on the
// envelope.
FrameResult round_trip(Bytes body) { return read_from(wire_of(std::move(body))).frame; }

// Big-endian 32-bit value, as in the frame header: 9 becomes 00 00 00 09.
Bytes header(std::uint32_t len) {
    return {Bytes::value_type(len >> 24), Bytes::value_type(len >> 16), Bytes::value_type(len >> 8),
            Bytes::value_type(len)};
}

// A body written field by field, for frames the builders cannot make.
class Body {
public:
    Body& u8(std::uint8_t v) { return put(Bytes{v}); }
    Body& u32(std::uint32_t v) { return put(header(v)); }
    // High half first, so u64 is big-endian too.
    Body& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
    // A text field is a u32 byte count followed by the bytes, with no terminator.
    Body& text(std::string_view t) { return u32(static_cast<std::uint32_t>(t.size())).put(Bytes(t.begin(), t.end())); }
    Body& put(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Moves the bytes out, leaving this Body empty.
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

const std::array<std::uint8_t, TOTP_SEED_LEN> SEED = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Every byte of the ConfirmTag is set to v. The decode cases show that a tag is 32 bytes.
ConfirmTag tag_of(std::uint8_t v) {
    ConfirmTag t{};
    t.fill(v);
    return t;
}

RosterEntry member(std::string pubkey, std::optional<json::Value> address, std::uint64_t lease) {
    // Only the key, address and lease vary. The machine id follows the lease, so lease 4 gives
    // "m-4" and entries stay distinct.
    return {std::move(pubkey), "", "desk", "m-" + std::to_string(lease), std::move(address), "1700000000", lease};
}

// The frame is of `want`'s kind with `want`'s fields (Seed frames are
// checked field by field where they occur).
void expect_body(const CeremonyFrame& got, const CeremonyFrame::Body& want) {
    // kind() is compared with the variant index, so the Body alternatives follow tag order.
    EXPECT_EQ(got.kind(), want.index());
    std::visit(
        [&](const auto& w) {
            using T = std::decay_t<decltype(w)>;
            if constexpr (!std::is_same_v<T, CeremonyFrame::Seed>) {
                ASSERT_NE(got.get<T>(), nullptr);
                EXPECT_EQ(*got.get<T>(), w);
            }
        },
        want);
}

// Compares rosters through their JSON encoding: two rosters match when every member and tombstone
// encodes the same.
json::Value form(std::vector<RosterEntry> members, std::vector<Tombstone> tombstones) {
    return json::encode(RosterStore{std::move(members), std::move(tombstones)});
}

// ---- the envelope as it travels -----------------------------------------

TEST(CeremonyWire, KnownFramesTravelAsTheseBytes) {
    struct Case {
        const char* what;
        Bytes body;
        std::string wire_hex;
        CeremonyFrame::Body decoded;
    };
    // Announce is 9 bytes: the tag and an 8-byte count. Abort is 10: the tag, reason byte 2 for
    // RateLimited, and 8-byte seconds 0x1e = 30. Done is 2. Hello is 15: the tag, a 4-byte length
    // of 2, "ab", and an 8-byte step. With no intro, nothing follows the step.
    const Case cases[] = {
        {"Announce 5", CeremonyFrame::encode_announce(5), "00000009 02 0000000000000005", CeremonyFrame::Announce{5}},
        {"Abort 2 with 30 s", CeremonyFrame::encode_abort(AbortReason::RateLimited, 30),
         "0000000a 00 02 000000000000001e", CeremonyFrame::Abort{2, 30}},
        {"Done true", CeremonyFrame::encode_done(true), "00000002 06 01", CeremonyFrame::Done{true}},
        {"Hello ab step 1", CeremonyFrame::encode_hello("ab", 1, std::nullopt),
         "0000000f 01 000000026162 0000000000000001", CeremonyFrame::Hello{"ab", 1, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes wire = wire_of(c.body);
        EXPECT_EQ(hex_lower(wire), unspaced(c.wire_hex));
        auto read = read_from(wire);
        ASSERT_TRUE(read.frame.has_value()) << read.frame.error().fmt();
        expect_body(*read.frame, c.decoded);
        // The read takes exactly one frame and leaves no byte behind.
        EXPECT_EQ(read.left, 0u);
    }
}

TEST(CeremonyWire, EveryKindSurvivesTheTripWithItsName) {
    const Bytes msg(33, 0xa5);
    struct Case {
        Bytes body;
        CeremonyFrame::Body expected;
        std::string_view name;
    };
    // Edge values: Abort decodes to its raw reason byte (ConfirmFailed is 6). Hello is sent with
    // an intro of empty strings. Announce carries the largest value, and Spake2 an empty message.
    const Case cases[] = {
        {CeremonyFrame::encode_abort(AbortReason::ConfirmFailed, 0), CeremonyFrame::Abort{6, 0}, "Abort"},
        {CeremonyFrame::encode_hello("home", 99, HelloIntro{"desk", "m1"}),
         CeremonyFrame::Hello{"home", 99, HelloIntro{"desk", "m1"}}, "Hello"},
        {CeremonyFrame::encode_hello("", 0, HelloIntro{"", ""}), CeremonyFrame::Hello{"", 0, HelloIntro{"", ""}},
         "Hello"},
        {CeremonyFrame::encode_announce(~0ull), CeremonyFrame::Announce{~0ull}, "Announce"},
        {CeremonyFrame::encode_spake1(msg), CeremonyFrame::Spake1{msg}, "Spake1"},
        {CeremonyFrame::encode_spake2(msg, tag_of(7)), CeremonyFrame::Spake2{msg, tag_of(7)}, "Spake2"},
        {CeremonyFrame::encode_spake2({}, tag_of(8)), CeremonyFrame::Spake2{{}, tag_of(8)}, "Spake2"},
        {CeremonyFrame::encode_confirm(tag_of(9)), CeremonyFrame::Confirm{tag_of(9)}, "Confirm"},
        {CeremonyFrame::encode_done(false), CeremonyFrame::Done{false}, "Done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = round_trip(c.body);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(got->kind_name(), c.name);
        expect_body(*got, c.expected);
    }
}

TEST(CeremonyWire, SeedCarriesTheRosterAndAnAbsentAddressStaysAbsent) {
    json::Value addr{{"id", "bb"}, {"addrs", {"127.0.0.1:5000"}}};
    std::vector<RosterEntry> members = {member("aa", std::nullopt, 3), member("bb", addr, 4),
                                        member("cc", json::Value(nullptr), 5)};
    // A Seed entry does not carry the subnet, so it is cleared below before comparing.
    members[1].subnet = "not sent";
    const std::vector<Tombstone> tombstones = {{"dd", "not sent", "1699999999"}};

    // The body holds the seed, so it comes back as SecretBytes.
    SecretBytes body = CeremonyFrame::encode_seed(SEED, 12, members, tombstones);
    auto got = round_trip(to_bytes(body));
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(got->kind_name(), "Seed");
    const auto* seed = got->get<CeremonyFrame::Seed>();
    ASSERT_NE(seed, nullptr);
    EXPECT_TRUE(std::ranges::equal(seed->seed.span(), SEED));
    EXPECT_EQ(seed->epoch, 12u);
    ASSERT_EQ(seed->members.size(), 3u);
    // An absent address decodes as absent, while a JSON null decodes as a present null; the two
    // stay distinct.
    EXPECT_FALSE(seed->members[0].address.has_value());
    ASSERT_TRUE(seed->members[2].address.has_value());
    EXPECT_TRUE(seed->members[2].address->is_null());
    members[1].subnet.clear();
    // Tombstone subnets are not sent either, so the expected tombstone has an empty one.
    EXPECT_EQ(form(seed->members, seed->tombstones), form(members, {{"dd", "", "1699999999"}}));

    // An empty roster still writes both counts.
    SecretBytes empty = CeremonyFrame::encode_seed(SEED, 1, {}, {});
    // Layout: tag 07, the 20 seed bytes, epoch 1 as 8 bytes, then the member count and the
    // tombstone count as 4 bytes each.
    EXPECT_EQ(hex_lower(to_bytes(empty)), unspaced("07 " + hex_lower(SEED) + " 0000000000000001 00000000 00000000"));
}

TEST(CeremonyWire, AnAddressThatCannotBeWrittenTravelsAsNone) {
    // A string holding a lone 0xff byte is not valid UTF-8, so the address cannot be written as
    // JSON text.
    std::vector<RosterEntry> members = {member("aa", json::Value(std::string("\xff")), 1)};
    auto got = CeremonyFrame::decode(to_bytes(CeremonyFrame::encode_seed(SEED, 1, members, {})));
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    ASSERT_EQ(got->get<CeremonyFrame::Seed>()->members.size(), 1u);
    // The member still arrives; only its address is dropped.
    EXPECT_FALSE(got->get<CeremonyFrame::Seed>()->members[0].address.has_value());
}

// A reader that hands out the bytes of a few spans the test owns, so that no
// buffer of a pipe holds what it reads.
class SpanReader final : public rt::ByteReader {
public:
    explicit SpanReader(std::vector<std::span<const std::uint8_t>> parts) : parts_(std::move(parts)) {}

    // Drops spans already used up, then copies as much of the front span as fits. Returning 0
    // means end of stream once every span is spent, and also answers an empty buffer.
    rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
        while (!parts_.empty() && parts_.front().empty()) parts_.erase(parts_.begin());
        if (parts_.empty() || buf.empty()) co_return 0;
        const std::size_t n = std::min(buf.size(), parts_.front().size());
        std::memcpy(buf.data(), parts_.front().data(), n);
        // Moves the front span past the bytes handed out, so a large span is read across several
        // calls.
        parts_.front() = parts_.front().subspan(n);
        co_return n;
    }

private:
    std::vector<std::span<const std::uint8_t>> parts_;
};

TEST(CeremonyWire, NoReleasedBufferKeepsASeedItCarried) {
    static constexpr std::array<std::uint8_t, TOTP_SEED_LEN> secret = {0xc7, 0x3a, 0x91, 0x5e, 0x0d, 0xb2, 0x44,
                                                                       0xf8, 0x6c, 0x17, 0xe3, 0x29, 0x8a, 0xd5,
                                                                       0x70, 0x1b, 0x9f, 0x46, 0xac, 0x33};
    // The watch exists before anything holds the secret and is checked after the inner scope ends.
    // Every buffer made while encoding and reading has been released by the time hits() is read.
    testing::FreedWatch watch(secret);
    {
        // Enough members that the encoder's buffer grows several times.
        std::vector<RosterEntry> members(200, member(std::string(64, 'b'), json::Value("addr"), 1));
        SecretBytes body = CeremonyFrame::encode_seed(secret, 9, members, {});
        // The length header is built by hand because SpanReader reads these spans directly, with
        // no writer involved.
        const Bytes len = header(static_cast<std::uint32_t>(body.size()));
        // Two spans, so the frame reader must join the header and the body across a span boundary.
        SpanReader in({len, body.span()});
        auto frame = run(read_ceremony_frame(in));
        ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
        EXPECT_TRUE(std::ranges::equal(frame->get<CeremonyFrame::Seed>()->seed.span(), secret));
        EXPECT_EQ(frame->get<CeremonyFrame::Seed>()->members.size(), 200u);
    }
    EXPECT_EQ(watch.hits(), 0);
}

// ---- decoding -------------------------------------------------------------

TEST(CeremonyDecode, EveryFaultHasItsText) {
    const std::string bad = "\xc3\x28";  // a broken two-byte sequence
    // The start of every Seed body here: tag 7, the 20 seed bytes and epoch 1. seed_with appends
    // the rest.
    const Bytes seed_head = Body().u8(7).put(Bytes(SEED.begin(), SEED.end())).u64(1).take();
    const auto seed_with = [&](Body rest) { return Body().put(seed_head).put(rest.take()).take(); };
    // A Seed of one member with the five given text fields, then lease 1 and zero tombstones, so
    // one bad field decides the error.
    const auto one_member = [&](std::string_view pubkey, std::string_view label, std::string_view machine,
                                std::string_view address, std::string_view last_seen) {
        return seed_with(
            Body().u32(1).text(pubkey).text(label).text(machine).text(address).text(last_seen).u64(1).u32(0));
    };
    struct Case {
        const char* what;
        Bytes body;
        std::string text;
    };
    // Limits shown by the cases: a field length of 65537 is out of range, while 65536 is taken in
    // OptionalTailsAndLeftoverBytes. A count of 0xffffffff members fails as truncated once the
    // bytes run out. Text fields must be UTF-8, and the roster address must parse as JSON. A Hello
    // may end after its step, but once its intro starts, the machine id is required too.
    const Case cases[] = {
        {"empty body", {}, "frame truncated"},
        {"kind 8", {8}, "unknown frame tag 8"},
        {"kind 255", {255, 0, 0}, "unknown frame tag 255"},
        {"Abort with only its reason", {0, 2}, "frame truncated"},
        {"Abort with 7 of 8 second bytes", {0, 2, 0, 0, 0, 0, 0, 0, 0}, "frame truncated"},
        {"Hello name length past the body", Body().u8(1).u32(5).put({'a', 'b'}).take(), "frame truncated"},
        {"Hello name length above the limit", Body().u8(1).u32(65537).take(), "field length out of range"},
        {"Hello name not UTF-8", Body().u8(1).text(bad).u64(1).take(), "subnet name not utf-8"},
        {"Hello without its step", Body().u8(1).text("ab").take(), "frame truncated"},
        {"Hello with a label and no machine id", Body().u8(1).text("ab").u64(1).text("desk").take(), "frame truncated"},
        {"Hello label not UTF-8", Body().u8(1).text("ab").u64(1).text(bad).text("m").take(), "intro label not utf-8"},
        {"Hello machine id not UTF-8", Body().u8(1).text("ab").u64(1).text("d").text(bad).take(),
         "intro machine id not utf-8"},
        {"Announce cut short", {2, 0, 0, 0}, "frame truncated"},
        {"Spake1 without its length", {3, 0, 0}, "frame truncated"},
        {"Spake1 length above the limit", Body().u8(3).u32(65537).put(Bytes(65537, 1)).take(),
         "field length out of range"},
        {"Spake2 tag one byte short", Body().u8(4).text("m").put(Bytes(31, 1)).take(), "frame truncated"},
        {"Confirm tag one byte short", Body().u8(5).put(Bytes(31, 1)).take(), "frame truncated"},
        {"Done without its byte", {6}, "frame truncated"},
        {"Seed one seed byte short", Body().u8(7).put(Bytes(19, 1)).take(), "frame truncated"},
        {"Seed without its epoch", Body().u8(7).put(Bytes(20, 1)).u32(0).take(), "frame truncated"},
        {"Seed claiming 4 billion members", seed_with(Body().u32(0xffffffff)), "frame truncated"},
        {"Seed without a tombstone count", seed_with(Body().u32(0).put({0, 0})), "frame truncated"},
        {"roster pubkey", one_member(bad, "l", "m", "", "s"), "roster pubkey not utf-8"},
        {"roster label", one_member("p", bad, "m", "", "s"), "roster label not utf-8"},
        {"roster machine_id", one_member("p", "l", bad, "", "s"), "roster machine_id not utf-8"},
        {"roster last_seen", one_member("p", "l", "m", "", bad), "roster last_seen not utf-8"},
        {"roster address", one_member("p", "l", "m", "{\"a\":", "s"), "roster address not json"},
        {"roster address not UTF-8", one_member("p", "l", "m", "\"" + bad + "\"", "s"), "roster address not json"},
        {"roster member cut in its lease",
         seed_with(Body().u32(1).text("p").text("l").text("m").text("").text("s").u32(0)), "frame truncated"},
        {"tombstone pubkey", seed_with(Body().u32(0).u32(1).text(bad).text("s")), "tombstone pubkey not utf-8"},
        {"tombstone stamp", seed_with(Body().u32(0).u32(1).text("p").text(bad)), "tombstone stamp not utf-8"},
        {"tombstone without its stamp", seed_with(Body().u32(0).u32(1).text("p")), "frame truncated"},
    };
    // Bodies go straight to decode, so the length envelope plays no part here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = CeremonyFrame::decode(c.body);
        ASSERT_FALSE(got.has_value());
        // Every decode fault is a protocol error, never an io error.
        EXPECT_EQ(got.error(), WireError::protocol(c.text));
    }
}

json::Value nested_arrays(int depth) {
    json::Value v = "127.0.0.1:5000";
    for (int i = 0; i < depth; ++i) v = json::Value::array({std::move(v)});
    return v;
}

// What a joiner takes from a Seed it must be able to read back from its own
// roster file: a deeper address would leave that file unreadable, and every
// other member with it.
TEST(CeremonyDecode, AMemberAddressIsTakenOnlyAsDeepAsTheRosterFileReadsBack) {
    struct Case {
        int depth;
        std::optional<std::string> refused;  // none: taken
    } cases[] = {
        {124, std::nullopt},
        {125, "roster address nested deeper than 124 levels"},
        {127, "roster address nested deeper than 124 levels"},
        {128, "roster address nested deeper than 124 levels"},
        {1000, "roster address nested deeper than 124 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::vector<RosterEntry> sent = {member("bb", nested_arrays(c.depth), 2)};
        auto got = CeremonyFrame::decode(to_bytes(CeremonyFrame::encode_seed(SEED, 1, sent, {})));
        if (c.refused) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), WireError::protocol(*c.refused));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        auto* seed = got->get<CeremonyFrame::Seed>();
        RosterStore roster;
        // One existing member under "home", so the merged roster ends with two members.
        put_member(roster, "home", "aa", "desk", "m-1", std::nullopt, "1700000000", 1);
        // Merges, saves and loads, to show the taken address reads back from the file unchanged.
        merge_seed_roster(roster, "home", std::move(seed->members), seed->tombstones);
        testing::TempDir dir("frames-roster");
        ASSERT_TRUE(save_roster_to(roster, dir.path() / "roster.json").has_value());
        EXPECT_EQ(json::encode(load_roster_from(dir.path() / "roster.json")), json::encode(roster));
        EXPECT_EQ(roster.members.size(), 2u);
    }
}

TEST(CeremonyDecode, OptionalTailsAndLeftoverBytes) {
    // Bytes past the last known field, which decode must ignore.
    const Bytes tail = {0xee, 0xee};
    const Bytes intro = Body().u8(1).text("ab").u64(1).text("desk").text("m1").put(tail).take();
    const Bytes seed_after_epoch = Body().u8(7).put(Bytes(SEED.begin(), SEED.end())).u64(3).take();
    const Bytes seed_zero_counts = Body().put(seed_after_epoch).u32(0).u32(0).put(tail).take();
    // A Spake1 field of exactly 65536 bytes, the largest length taken.
    const Bytes big_field = Body().u8(3).u32(65536).put(Bytes(65536, 4)).take();

    auto plain = CeremonyFrame::decode(CeremonyFrame::encode_hello("ab", 1, std::nullopt));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->get<CeremonyFrame::Hello>()->intro.has_value());
    auto with_intro = CeremonyFrame::decode(intro);
    ASSERT_TRUE(with_intro.has_value());
    EXPECT_EQ(with_intro->get<CeremonyFrame::Hello>()->intro, (HelloIntro{"desk", "m1"}));

    // A Seed that ends right after its epoch decodes with no members and no tombstones, the same
    // as two explicit zero counts. A count that is cut short is still truncated.
    for (const Bytes* body : {&seed_after_epoch, &seed_zero_counts}) {
        auto seed = CeremonyFrame::decode(*body);
        ASSERT_TRUE(seed.has_value()) << seed.error().fmt();
        EXPECT_EQ(seed->get<CeremonyFrame::Seed>()->epoch, 3u);
        EXPECT_TRUE(seed->get<CeremonyFrame::Seed>()->members.empty());
        EXPECT_TRUE(seed->get<CeremonyFrame::Seed>()->tombstones.empty());
    }

    auto done_two = CeremonyFrame::decode(Bytes{6, 2});
    ASSERT_TRUE(done_two.has_value());
    // A Done byte of 2 reads as true, not as an error.
    EXPECT_TRUE(done_two->get<CeremonyFrame::Done>()->ok);

    Bytes confirm = CeremonyFrame::encode_confirm(tag_of(3));
    confirm.insert(confirm.end(), tail.begin(), tail.end());
    auto confirm_extra = CeremonyFrame::decode(confirm);
    ASSERT_TRUE(confirm_extra.has_value());
    EXPECT_EQ(confirm_extra->get<CeremonyFrame::Confirm>()->tag, tag_of(3));

    // abort_error refuses reason 7, yet decode takes it as a plain byte.
    auto abort_seven = CeremonyFrame::decode(Body().u8(0).u8(7).u64(0).take());
    ASSERT_TRUE(abort_seven.has_value());
    EXPECT_EQ(*abort_seven->get<CeremonyFrame::Abort>(), (CeremonyFrame::Abort{7, 0}));

    auto spake1 = CeremonyFrame::decode(big_field);
    ASSERT_TRUE(spake1.has_value());
    EXPECT_EQ(spake1->get<CeremonyFrame::Spake1>()->msg, Bytes(65536, 4));
}

TEST(FrameReader, AFailedReadKeepsThePosition) {
    const Bytes body = {0, 0, 0, 2, 'a'};
    // Four bytes, 00 00 00 02, then 'a', read with FrameReader directly and no envelope.
    FrameReader r(body);
    // A failed read leaves the position unchanged, so a shorter read can follow a longer one that
    // failed.
    EXPECT_EQ(r.bytes(6).error(), WireError::protocol("frame truncated"));
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.u8().value(), 0);
    // A count near SIZE_MAX is also reported as truncated, and the position stays at 1.
    EXPECT_EQ(r.bytes(~std::size_t{0}).error(), WireError::protocol("frame truncated"));
    EXPECT_EQ(r.u64().error(), WireError::protocol("frame truncated"));
    EXPECT_EQ(r.position(), 1u);
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(r.bytes(4).value().size(), 4u);
    EXPECT_EQ(r.remaining(), 0u);
}

// ---- reading and writing on a stream -------------------------------------

TEST(ReadCeremonyFrame, TheEnvelopeLengthIsCheckedBeforeTheBody) {
    // 65531 message bytes plus the tag and the 4-byte field length make a body of exactly 65536,
    // the largest frame read.
    const Bytes msg_fill(65536 - 5, 1);
    Bytes largest = header(65536);
    const Bytes largest_body = CeremonyFrame::encode_spake1(msg_fill);
    largest.insert(largest.end(), largest_body.begin(), largest_body.end());
    Bytes over = header(65537);
    // A 65537-byte filler body. It is never read, since the length alone is refused.
    over.resize(4 + 65537, 3);
    Bytes zero = header(0);
    // A zero length followed by one stray byte.
    zero.push_back(2);
    struct Case {
        const char* what;
        Bytes wire;
        std::optional<WireError> error;  // none: a frame is read
        std::size_t left;
    };
    // left shows the order of checks. An out-of-range length is refused right after the 4 header
    // bytes, leaving 65537 or 1 body bytes unread. A bad body is read in full before decode fails,
    // so header(1) followed by 2 bytes leaves 1. A stream that ends early gives io errors tagged
    // "read len" or "read body".
    const Case cases[] = {
        {"65,536 bytes", largest, std::nullopt, 0},
        {"65,537 bytes", over, WireError::protocol("frame length 65537 out of range"), 65537},
        {"0 bytes", zero, WireError::protocol("frame length 0 out of range"), 1},
        {"nothing at all", {}, WireError::io("read len: unexpected end of stream"), 0},
        {"half a length", {0, 0}, WireError::io("read len: unexpected end of stream"), 0},
        {"a body cut short", Body().put(header(9)).u8(2).u32(0).take(),
         WireError::io("read body: unexpected end of stream"), 0},
        {"a bad body", Body().put(header(1)).u8(9).u8(2).take(), WireError::protocol("unknown frame tag 9"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_from(c.wire);
        if (c.error) {
            ASSERT_FALSE(got.frame.has_value());
            EXPECT_EQ(got.frame.error(), *c.error);
        } else {
            ASSERT_TRUE(got.frame.has_value()) << got.frame.error().fmt();
            EXPECT_EQ(got.frame->get<CeremonyFrame::Spake1>()->msg, msg_fill);
        }
        EXPECT_EQ(got.left, c.left);
    }
}

TEST(ReadCeremonyFrame, AnOversizedSeedIsWrittenButRefused) {
    std::vector<RosterEntry> members;
    // 700 members with 64-byte keys make a body larger than CEREMONY_FRAME_MAX, and the encoder
    // still builds it.
    for (int i = 0; i < 700; ++i) members.push_back(member(std::string(64, 'a'), std::nullopt, i));
    SecretBytes body = CeremonyFrame::encode_seed(SEED, 1, members, {});
    ASSERT_GT(body.size(), CEREMONY_FRAME_MAX);
    const Bytes wire = wire_of(to_bytes(body));
    auto got = read_from(wire);
    ASSERT_FALSE(got.frame.has_value());
    // The reader refuses the frame by its length alone and names the actual size.
    EXPECT_EQ(got.frame.error(), WireError::protocol(fmt::format("frame length {} out of range", body.size())));
}

// A writer that fails its `fail_at`-th write (counted from 1) and records the rest.
class ScriptedWriter final : public rt::ByteWriter {
public:
    ScriptedWriter(int fail_at, bool finish_fails) : fail_at_(fail_at), finish_fails_(finish_fails) {}

    rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override {
        // Calls are counted from 1, so fail_at 0 never fails. A failing call records none of its
        // bytes.
        if (++writes_ == fail_at_) co_return io_fail(IoKind::BrokenPipe, "peer gone");
        for (std::byte b : data) written.push_back(static_cast<std::uint8_t>(b));
        co_return IoResult<void>{};
    }
    rt::Task<IoResult<void>> finish() override {
        // Counted even when it fails, so tests see whether finish was attempted.
        ++finishes;
        if (finish_fails_) co_return io_fail(IoKind::Other, "stream already finished");
        co_return IoResult<void>{};
    }

    Bytes written;
    int finishes = 0;

private:
    int writes_ = 0;
    int fail_at_;
    bool finish_fails_;
};

TEST(WriteCeremonyFrame, EachWriteFailureNamesItsPart) {
    struct Case {
        int fail_at;
        std::optional<WireError> error;
        std::string written_hex;
    };
    // write_ceremony_frame makes two writes, the length and then the body. Failing the first
    // writes nothing; failing the second leaves only the 4 length bytes.
    const Case cases[] = {
        {0, std::nullopt, "00000002 06 01"},
        {1, WireError::io("write len: peer gone"), ""},
        {2, WireError::io("write body: peer gone"), "00000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        auto out = std::make_shared<ScriptedWriter>(c.fail_at, false);
        auto r = run([](std::shared_ptr<ScriptedWriter> out) -> rt::Task<std::expected<void, WireError>> {
            const Bytes body = CeremonyFrame::encode_done(true);
            co_return co_await write_ceremony_frame(*out, body);
        }(out));
        EXPECT_EQ(r.has_value() ? std::nullopt : std::optional(r.error()), c.error);
        EXPECT_EQ(hex_lower(out->written), unspaced(c.written_hex));
        // Writing a frame never finishes the stream.
        EXPECT_EQ(out->finishes, 0);
    }
}

TEST(SendAbort, FinishesOnlyAfterAWrittenFrameAndIgnoresHowFinishingGoes) {
    struct Case {
        const char* what;
        int fail_at;
        bool finish_fails;
        bool ok;
        int finishes;
    };
    // send_abort finishes only after both writes succeed, and a failed finish does not change its
    // result.
    const Case cases[] = {
        {"written", 0, false, true, 1},
        {"written, finish fails", 0, true, true, 1},
        {"length write fails", 1, false, false, 0},
        {"body write fails", 2, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = std::make_shared<ScriptedWriter>(c.fail_at, c.finish_fails);
        auto r = run([](std::shared_ptr<ScriptedWriter> out) -> rt::Task<std::expected<void, WireError>> {
            co_return co_await send_abort(*out, AbortReason::RateLimited, 30);
        }(out));
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            // Write failures come back as Io errors.
            EXPECT_EQ(r.error().kind(), WireError::Kind::Io);
        } else {
            EXPECT_EQ(hex_lower(out->written), unspaced("0000000a 00 02 000000000000001e"));
        }
        EXPECT_EQ(out->finishes, c.finishes);
    }
}

TEST(SendAbort, ThePeerReadsTheAbortThenTheEnd) {
    auto got = run([]() -> rt::Task<std::pair<FrameResult, FrameResult>> {
        auto [a, b] = rt::duplex();
        auto sent = co_await send_abort(a, AbortReason::UnknownSubnet, 0);
        EXPECT_TRUE(sent.has_value());
        auto first = co_await read_ceremony_frame(b);
        // send_abort finished the stream, so this read meets its end while reading the length.
        auto second = co_await read_ceremony_frame(b);
        co_return std::pair{std::move(first), std::move(second)};
    }());
    ASSERT_TRUE(got.first.has_value());
    EXPECT_EQ(*got.first->get<CeremonyFrame::Abort>(), (CeremonyFrame::Abort{4, 0}));
    EXPECT_EQ(got.second.error(), WireError::io("read len: unexpected end of stream"));
}

// ---- errors and what an Abort means ----------------------------------------

TEST(AbortError, EachReasonByteAndItsText) {
    struct Case {
        int reason;
        WireError expected;
        std::string text;
    };
    // Reasons 1 to 6 map to their errors, and 5 and 6 both mean a failed key confirmation. The 30
    // seconds shows only in reason 2's text and the subnet name only in reason 4's. Any other
    // byte, 0 and 7 included, becomes a protocol error that names it.
    const Case cases[] = {
        {1, WireError::refused(LimiterVerdict::busy()),
         "pairing refused: a pairing ceremony is already active for this subnet"},
        {2, WireError::refused(LimiterVerdict::rate_limited(30)),
         "pairing refused: pairing rate-limited \u2014 retry in 30s"},
        {3, WireError::step_outside_window(), "pairing rejected: TOTP step outside the \u00b11 window"},
        {4, WireError::unknown_subnet("home"), "pairing rejected: unknown subnet home"},
        {5, WireError::spake(SpakeError::confirm_failed()), "key confirmation failed \u2014 pairing aborted"},
        {6, WireError::spake(SpakeError::confirm_failed()), "key confirmation failed \u2014 pairing aborted"},
        {0, WireError::protocol("unknown abort reason 0"), "pairing wire protocol error: unknown abort reason 0"},
        {7, WireError::protocol("unknown abort reason 7"), "pairing wire protocol error: unknown abort reason 7"},
        {255, WireError::protocol("unknown abort reason 255"), "pairing wire protocol error: unknown abort reason 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const WireError e = abort_error(static_cast<std::uint8_t>(c.reason), 30, "home");
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(e.fmt(), c.text);
    }
}

TEST(WireError, KindsAccessorsAndTexts) {
    const WireError io = WireError::io("read len: connection lost: timed out");
    EXPECT_EQ(io.kind(), WireError::Kind::Io);
    EXPECT_EQ(io.text(), "read len: connection lost: timed out");
    // fmt puts "pairing wire io: " before the text.
    EXPECT_EQ(io.fmt(), "pairing wire io: read len: connection lost: timed out");
    EXPECT_EQ(io.verdict(), nullptr);

    const WireError refused = WireError::refused(LimiterVerdict::rate_limited(5));
    ASSERT_NE(refused.verdict(), nullptr);
    EXPECT_EQ(refused.verdict()->secs_left(), 5u);
    // A refused error has empty text; its detail is in the verdict.
    EXPECT_EQ(refused.text(), "");

    const WireError spake = WireError::spake(SpakeError::handshake("invalid length"));
    EXPECT_EQ(spake.kind(), WireError::Kind::Spake);
    ASSERT_NE(spake.spake_error(), nullptr);
    EXPECT_EQ(spake.spake_error()->kind(), SpakeError::Kind::Handshake);
    // A SPAKE error formats as the SpakeError's own text, without the wire prefix.
    EXPECT_EQ(spake.fmt(), "SPAKE2 handshake failed: invalid length");
    EXPECT_EQ(WireError::unknown_subnet("home").text(), "home");
}

TEST(UnexpectedFrame, NamesTheExpectedKindThenTheReceivedOne) {
    auto spake2 = CeremonyFrame::decode(CeremonyFrame::encode_spake2(Bytes(33, 1), tag_of(1)));
    ASSERT_TRUE(spake2.has_value());
    // The text names the expected kind first, then the received frame's kind_name.
    const WireError e = unexpected_frame("Announce", std::move(*spake2));
    EXPECT_EQ(e, WireError::protocol("expected Announce, got Spake2"));
    EXPECT_EQ(e.fmt(), "pairing wire protocol error: expected Announce, got Spake2");
    auto abort = CeremonyFrame::decode(CeremonyFrame::encode_abort(AbortReason::Busy, 0));
    EXPECT_EQ(unexpected_frame("Seed", std::move(*abort)).text(), "expected Seed, got Abort");
}

// ---- the peer's key ---------------------------------------------------------

TEST(RemoteIdentity, AKeyThatIsNoPointIsAProtocolError) {
    quic::PeerId not_a_point{};
    not_a_point[0] = 0x02;
    // A 32-byte id that is no ed25519 key fails as a protocol error. A real identity's key passes
    // through public_key_bytes and back unchanged.
    auto bad = remote_identity(not_a_point);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().fmt(), "pairing wire protocol error: invalid remote id: invalid ed25519 public key");

    const Identity id = generate_identity();
    auto good = remote_identity(public_key_bytes(id.public_key()));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, id.public_key());
}

quic::EndpointConfig pair_config(const Identity& id) {
    quic::EndpointConfig cfg;
    const auto secret = secret_bytes(id);
    // The endpoint is seeded with the identity's secret, and the test checks from both sides that
    // the peer sees this identity's key.
    std::copy(secret.bytes().begin(), secret.bytes().end(), cfg.seed.begin());
    cfg.alpns = {"kiv-core/pair/0"};
    // Port 0 on the IPv4 loopback; the bound address is read back through local_addrs.
    cfg.bind_addrs = {quic::SocketAddr::loopback_v4(0)};
    cfg.transport = std::make_shared<quic::TransportConfig>();
    return cfg;
}

// What each side of one pairing connection saw: the peer's key, and at the
// holder the frame the joiner sent.
struct PairSides {
    std::optional<IdentityPublicKey> joiner_sees, holder_sees;
    // Starts as an io error, so a holder that never reaches the read still reports a failure text.
    FrameResult holder_got = std::unexpected(WireError::io("nothing read"));
};

rt::Task<PairSides> accept_one_frame(quic::Endpoint ep) {
    PairSides out;
    auto incoming = co_await ep.accept();
    // Any failed step returns out as it stands, with both keys absent and holder_got at its
    // default.
    if (!incoming) co_return out;
    auto conn = co_await incoming->accept();
    if (!conn) co_return out;
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return out;
    // remote_identity reads the joiner's key from the accepted connection.
    if (auto key = remote_identity(*conn)) out.holder_sees = *key;
    out.holder_got = co_await read_ceremony_frame(stream->recv);
    (void)co_await stream->send.finish();
    co_return out;
}

rt::Task<PairSides> dial_and_send_hello(quic::Endpoint joiner, quic::Endpoint holder) {
    // Spawned before connecting, so the holder is already accepting when the joiner dials.
    auto accepting = rt::spawn(accept_one_frame(holder));
    PairSides out;
    auto conn = co_await joiner.connect(holder.id(), holder.local_addrs(), "kiv-core/pair/0");
    if (!conn) {
        ADD_FAILURE() << conn.error().text;
        // Ends the accept task, which would otherwise keep waiting for a connection that never
        // comes.
        accepting.abort();
        co_return out;
    }
    auto stream = co_await conn->open_bi();
    if (!stream) {
        ADD_FAILURE() << stream.error().fmt();
        accepting.abort();
        co_return out;
    }
    const Bytes hello = CeremonyFrame::encode_hello("home", 7, HelloIntro{"desk", "m1"});
    EXPECT_TRUE(co_await write_ceremony_frame(stream->send, hello));
    (void)co_await stream->send.finish();
    // Joined after the Hello is written and the stream finished, since the holder's read needs
    // that frame.
    if (auto theirs = co_await accepting.join()) out = std::move(*theirs);
    if (auto key = remote_identity(*conn)) out.joiner_sees = *key;
    co_return out;
}

TEST(RemoteIdentity, EachSideOfAQuicConnectionSeesTheOthersKey) {
    const Identity joiner_id = generate_identity(), holder_id = generate_identity();
    auto joiner = quic::Endpoint::bind(pair_config(joiner_id));
    auto holder = quic::Endpoint::bind(pair_config(holder_id));
    ASSERT_TRUE(joiner && holder);
    auto seen = run(dial_and_send_hello(*joiner, *holder));
    EXPECT_EQ(seen.joiner_sees, holder_id.public_key());
    EXPECT_EQ(seen.holder_sees, joiner_id.public_key());
    ASSERT_TRUE(seen.holder_got.has_value()) << seen.holder_got.error().fmt();
    expect_body(*seen.holder_got, CeremonyFrame::Hello{"home", 7, HelloIntro{"desk", "m1"}});
}

// ---- the received roster ---------------------------------------------------

TEST(MergeSeedRoster, UpsertsMembersAndAddsTombstonesOnce) {
    RosterStore store;
    // Stored: aa and bb in home with lease 5, and a second aa in work with lease 1.
    store.members = {member("aa", std::nullopt, 5), member("bb", std::nullopt, 5), member("aa", std::nullopt, 1)};
    store.members[0].subnet = "home";
    store.members[1].subnet = "home";
    store.members[2].subnet = "work";
    store.tombstones = {{"dd", "home", "100"}};

    std::vector<RosterEntry> received = {member("aa", json::Value("new"), 5), member("bb", json::Value("new"), 6),
                                         member("cc", std::nullopt, 1)};
    // Merging into home: aa arrives with the same lease 5 and stays as stored, bb's higher lease 6
    // replaces the stored bb, and cc is appended. The aa entry in work is untouched. Tombstone dd
    // already exists in home and keeps stamp 100, while ee and aa are added with subnet home.
    merge_seed_roster(store, "home", received, {{"dd", "", "200"}, {"ee", "", "300"}, {"aa", "", "400"}});

    RosterStore expected;
    expected.members = {member("aa", std::nullopt, 5), member("bb", json::Value("new"), 6),
                        member("aa", std::nullopt, 1), member("cc", std::nullopt, 1)};
    for (auto* m : {&expected.members[0], &expected.members[1], &expected.members[3]}) m->subnet = "home";
    expected.members[2].subnet = "work";
    expected.tombstones = {{"dd", "home", "100"}, {"ee", "home", "300"}, {"aa", "home", "400"}};
    // Compares the whole stores through their JSON, so member order and every field count.
    EXPECT_EQ(json::encode(store), json::encode(expected));
}

}  // namespace
}  // namespace kiv
