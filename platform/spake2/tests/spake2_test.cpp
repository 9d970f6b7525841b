/*
 * Checks the SPAKE2 exchange end to end: a known-answer run with chosen secret scalars set through
 * the Spake2Testing friend, honest runs with fresh scalars, runs with a mismatched password or
 * identity, a table of refused messages arranged in the order finish checks them, the error texts,
 * and refusal of a spent state. Every case builds its own states and moves them into finish,
 * because finish consumes a state whether it succeeds or not.
 */
#include "spake2/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/hex_bytes.h"
#include "crypto/hash.h"

namespace kiv {

// The known answer needs chosen secret scalars.
struct Spake2Testing {
    // Parses the hex scalar and hands its first 32 bytes to the private start_with_scalar, which
    // needs them little-endian, reduced modulo the group order and not zero; both KAT scalars are
    // 64 hex digits, so they give exactly those 32 bytes.
    static Spake2 start(Spake2Side side, std::string_view scalar_hex, std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b) {
        const auto scalar = testing::hex_bytes(scalar_hex);
        return Spake2::start_with_scalar(side, std::span<const std::uint8_t, SPAKE2_SCALAR_LEN>(scalar.data(), 32),
                                         password, id_a, id_b);
    }
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex_bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The message is copied out because finish moves the state away, so a span into it could not be
// used afterwards.
Bytes message_of(const Spake2& s) { return Bytes(s.message().begin(), s.message().end()); }
Bytes key_of(const Spake2Key& k) { return Bytes(k.span().begin(), k.span().end()); }

// Changing the password changes both expected messages and the key; changing an identity changes
// only the key, because the identities enter only the final hash.
const Bytes KAT_PASSWORD = hex_bytes("303432313337");
const Bytes KAT_ID_A = hex_bytes(
    "5858585858585858585858585858585858585858585800000009696e69746961747221000000036c61620000000800000000000000"
    "0500000008000000000375028000000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00000020"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const Bytes KAT_ID_B = hex_bytes(
    "5858585858585858585858585858585858585858585800000009726573706f6e646572000000036c61620000000800000000000000"
    "0500000008000000000375028000000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00000020"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
// The secret scalars of side A (x) and side B (y); the refusal table reuses them, so each
// finisher's own element equals the known-answer element of its side.
constexpr std::string_view KAT_X = "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
constexpr std::string_view KAT_Y = "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";

// Both keys must equal one expected value, which pins the transcript order: side A's element
// first, whichever side is finishing.
TEST(Spake2, KnownAnswer) {
    Spake2 a = Spake2Testing::start(Spake2Side::A, KAT_X, KAT_PASSWORD, KAT_ID_A, KAT_ID_B);
    Spake2 b = Spake2Testing::start(Spake2Side::B, KAT_Y, KAT_PASSWORD, KAT_ID_A, KAT_ID_B);
    const Bytes msg_a = message_of(a);
    const Bytes msg_b = message_of(b);
    EXPECT_EQ(msg_a, hex_bytes("416a02c27fc195cb3cfe4b39abc5c5d7312eb717e44b5da428f7a75b5216cd173a"));
    EXPECT_EQ(msg_b, hex_bytes("42c3af095597ceeeb7219cdbba25f54d32aa3c064dde6b74bd150c346f80ff50b1"));
    // Each side finishes on a copy of the other's message taken before either state was consumed.
    auto key_a = std::move(a).finish(msg_b);
    auto key_b = std::move(b).finish(msg_a);
    ASSERT_TRUE(key_a.has_value());
    ASSERT_TRUE(key_b.has_value());
    const Bytes expected = hex_bytes("5d81b022600221932b36d11907eadc956c75f9e8d99138ff4aa86d7130598f4f");
    EXPECT_EQ(key_of(*key_a), expected);
    EXPECT_EQ(key_of(*key_b), expected);
}

struct RunResult {
    Bytes msg_a, msg_b;
    std::expected<Spake2Key, Spake2Error> key_a, key_b;
};

// Side A starts with id_a and id_b, side B with peer_id_a and id_b, so a different peer_id_a gives
// the two sides different views of A's identity, independently of the passwords.
RunResult run(std::string_view pw_a, std::string_view pw_b, const Bytes& id_a = bytes_of("alice"),
              const Bytes& id_b = bytes_of("bob"), const Bytes& peer_id_a = bytes_of("alice")) {
    Spake2 a = Spake2::start(Spake2Side::A, bytes_of(pw_a), id_a, id_b);
    Spake2 b = Spake2::start(Spake2Side::B, bytes_of(pw_b), peer_id_a, id_b);
    RunResult r{message_of(a), message_of(b), std::unexpected(Spake2Error::CorruptMessage),
                std::unexpected(Spake2Error::CorruptMessage)};
    // Neither finish detects a mismatch; both still return keys, and only the values differ.
    r.key_a = std::move(a).finish(r.msg_b);
    r.key_b = std::move(b).finish(r.msg_a);
    return r;
}

// Comparing each A message with the previous one fails if a scalar repeats across runs.
TEST(Spake2, HonestRunsWithFreshScalarsAgree) {
    Bytes previous;
    for (int i = 0; i < 8; ++i) {
        RunResult r = run("042137", "042137");
        ASSERT_TRUE(r.key_a.has_value() && r.key_b.has_value());
        EXPECT_EQ(*r.key_a, *r.key_b);
        EXPECT_EQ(r.msg_a.size(), SPAKE2_MESSAGE_LEN);
        EXPECT_EQ(r.msg_a[0], 0x41);
        EXPECT_EQ(r.msg_b[0], 0x42);
        EXPECT_NE(r.msg_a, previous);  // a fresh scalar each time
        previous = r.msg_a;
    }
}

// A one-digit password change and a one-letter identity change are both accepted by finish and
// show up only as unequal keys.
TEST(Spake2, OneWrongDigitOrIdentityGivesUnrelatedKeys) {
    RunResult digit = run("042137", "042138");
    ASSERT_TRUE(digit.key_a.has_value() && digit.key_b.has_value());
    EXPECT_NE(*digit.key_a, *digit.key_b);

    RunResult identity = run("042137", "042137", bytes_of("alice"), bytes_of("bob"), bytes_of("alicf"));
    ASSERT_TRUE(identity.key_a.has_value() && identity.key_b.has_value());
    EXPECT_NE(*identity.key_a, *identity.key_b);
}

// Builds a message from any side byte and element, with no length check, so the table can hold
// malformed messages.
Bytes tagged(std::uint8_t side, const Bytes& element) {
    Bytes m = {side};
    std::ranges::copy(element, std::back_inserter(m));
    return m;
}

Bytes element_of(const Bytes& message) { return Bytes(message.begin() + 1, message.end()); }

// Expects libsodium's addition to succeed, so both inputs must decode as points.
Bytes add_points(const Bytes& p, const Bytes& q) {
    Bytes r(32);
    EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
    return r;
}

// w·N computed here from the password alone: a side-B message made of it
// unblinds to the identity on side A.
Bytes password_times_n(const Bytes& password) {
    // Repeats password_scalar's derivation step by step: 48 HKDF bytes reversed into a zero-padded
    // 64-byte little-endian buffer, then reduced. It must stay in step with spake2.cpp; if it
    // drifted, the result would be an ordinary valid point and the case would get a key instead of
    // CorruptMessage.
    std::array<std::uint8_t, 48> okm{};
    hkdf_sha256({}, password, text_bytes("SPAKE2 pw"), okm);
    std::array<std::uint8_t, 64> wide{};
    std::reverse_copy(okm.begin(), okm.end(), wide.begin());
    std::array<std::uint8_t, 32> w{};
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    // The same bytes as N_POINT, side B's blinding point.
    const Bytes n = hex_bytes("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
    Bytes out(32);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), n.data()), 0);
    return out;
}

// Pairs of faults show which check comes first: a 32-byte message with a wrong side byte must
// report InvalidLength, and a wrong side byte on a non-point must report BadSide. Each case
// finishes on a fresh known-answer state, so the own-element cases send back exactly the element
// that state produced.
TEST(Spake2, RefusedMessagesInCheckOrder) {
    Spake2 probe_a = Spake2Testing::start(Spake2Side::A, KAT_X, KAT_PASSWORD, KAT_ID_A, KAT_ID_B);
    Spake2 probe_b = Spake2Testing::start(Spake2Side::B, KAT_Y, KAT_PASSWORD, KAT_ID_A, KAT_ID_B);
    const Bytes x = element_of(message_of(probe_a));
    const Bytes y = element_of(message_of(probe_b));

    // y = 2 has no x on the curve: adding it to anything fails to decode it.
    const Bytes not_a_point = hex_bytes("0200000000000000000000000000000000000000000000000000000000000000");
    Bytes scratch(32);
    // Confirms that not_a_point really fails to decode, so the no-point case tests decoding and
    // not some later check.
    ASSERT_NE(crypto_core_ed25519_add(scratch.data(), not_a_point.data(), y.data()), 0);
    const Bytes identity = hex_bytes("0100000000000000000000000000000000000000000000000000000000000000");
    const Bytes order_two = hex_bytes("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const Bytes order_eight = hex_bytes("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    // The identity's y written as p + 1: the same point, not in canonical form.
    const Bytes non_canonical = hex_bytes("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

    // Side A accepts side B's known-answer message unchanged; the other cases are built from it or
    // from the same elements.
    const Bytes honest = tagged('B', y);
    struct Case {
        const char* what;
        Spake2Side finisher;
        Bytes message;
        std::optional<Spake2Error> error;
    };
    const std::vector<Case> cases = {
        {"the honest message", Spake2Side::A, honest, std::nullopt},
        {"32 bytes", Spake2Side::A, Bytes(honest.begin(), honest.end() - 1), Spake2Error::InvalidLength},
        {"34 bytes", Spake2Side::A, [&] { auto m = honest; m.push_back(0); return m; }(), Spake2Error::InvalidLength},
        {"empty", Spake2Side::A, {}, Spake2Error::InvalidLength},
        {"32 bytes with a wrong side byte", Spake2Side::A, Bytes(32, 'C'), Spake2Error::InvalidLength},
        {"wrong side byte", Spake2Side::A, tagged('C', y), Spake2Error::BadSide},
        {"own side byte", Spake2Side::A, tagged('A', y), Spake2Error::BadSide},
        {"own side byte at side B", Spake2Side::B, tagged('B', x), Spake2Error::BadSide},
        {"wrong side byte and no point", Spake2Side::A, tagged('a', not_a_point), Spake2Error::BadSide},
        {"no point", Spake2Side::A, tagged('B', not_a_point), Spake2Error::CorruptMessage},
        {"the identity", Spake2Side::A, tagged('B', identity), Spake2Error::CorruptMessage},
        {"the identity at side B", Spake2Side::B, tagged('A', identity), Spake2Error::CorruptMessage},
        {"a point of order 2", Spake2Side::A, tagged('B', order_two), Spake2Error::CorruptMessage},
        {"a point of order 8", Spake2Side::A, tagged('B', order_eight), Spake2Error::CorruptMessage},
        {"a valid point plus one of order 2", Spake2Side::A, tagged('B', add_points(y, order_two)),
         Spake2Error::CorruptMessage},
        {"a non-canonical encoding", Spake2Side::A, tagged('B', non_canonical), Spake2Error::CorruptMessage},
        {"own element sent back", Spake2Side::A, tagged('B', x), Spake2Error::CorruptMessage},
        {"own element sent back to side B", Spake2Side::B, tagged('A', y), Spake2Error::CorruptMessage},
        {"w·N, whose key point is the identity", Spake2Side::A, tagged('B', password_times_n(KAT_PASSWORD)),
         Spake2Error::CorruptMessage},
    };
    // Side A finishes with KAT_X and side B with KAT_Y, matching the elements x and y taken from
    // the probes.
    for (const auto& c : cases) {
        const std::string_view scalar = c.finisher == Spake2Side::A ? KAT_X : KAT_Y;
        Spake2 s = Spake2Testing::start(c.finisher, scalar, KAT_PASSWORD, KAT_ID_A, KAT_ID_B);
        auto key = std::move(s).finish(c.message);
        if (c.error) {
            ASSERT_FALSE(key.has_value()) << c.what;
            EXPECT_EQ(key.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(key.has_value()) << c.what;
        }
    }
}

// The expected strings have to match spake2_error_text word for word.
TEST(Spake2, ErrorTexts) {
    EXPECT_EQ(spake2_error_text(Spake2Error::InvalidLength), "invalid length");
    EXPECT_EQ(spake2_error_text(Spake2Error::BadSide), "bad side");
    EXPECT_EQ(spake2_error_text(Spake2Error::CorruptMessage), "corrupt message");
}

// Uses a one-byte password and empty identities. The second finish runs on the moved-from state,
// whose scalars the first finish left zero, so the final scalar multiplication fails and the
// result is CorruptMessage rather than a key.
TEST(Spake2, AFinishedStateCannotFinishAgain) {
    Spake2 a = Spake2::start(Spake2Side::A, bytes_of("1"), {}, {});
    Spake2 b = Spake2::start(Spake2Side::B, bytes_of("1"), {}, {});
    const Bytes msg_b = message_of(b);
    ASSERT_TRUE(std::move(a).finish(msg_b).has_value());
    // NOLINTNEXTLINE(bugprone-use-after-move): refusing a spent state is the point
    auto again = std::move(a).finish(msg_b);
    // The check passes only if a moved-from state yields an error instead of a key.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Spake2Error::CorruptMessage);
}

}  // namespace
}  // namespace kiv
