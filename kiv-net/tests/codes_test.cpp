/*
 * Checks the pairing code functions against fixed vectors: HOTP truncation at several digit
 * counts, six-digit codes from 30-second TOTP steps, the one-step window, and the SHA-256
 * rendezvous secret with its three-step window. Every test calls the functions directly with fixed
 * inputs, so no clock or network is involved.
 */
#include "net/pairing/codes.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>
#include <vector>

#include "base/testing/hex_bytes.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The secret of the RFC 4226 and RFC 6238 (SHA-1) test vectors.
constexpr std::array<std::uint8_t, 20> RFC_SEED = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                                   '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};

// hotp reduces the 31-bit truncated value modulo ten to the power of the digit count. At 9 digits,
// 1284755224 becomes 284755224. At 10 or more digits the modulus passes 2^31, so the value comes
// back whole.
TEST(Hotp, Rfc4226AppendixD) {
    struct Case {
        std::uint64_t counter;
        std::uint32_t truncated;  // the 31-bit value before the modulus
        std::uint32_t six_digits;
    };
    const std::vector<Case> cases = {
        {0, 1284755224, 755224}, {1, 1094287082, 287082}, {2, 137359152, 359152}, {3, 1726969429, 969429},
        {4, 1640338314, 338314}, {5, 868254676, 254676},  {6, 1918287922, 287922}, {7, 82162583, 162583},
        {8, 673399871, 399871},  {9, 645520489, 520489},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotp(RFC_SEED, c.counter, 6), c.six_digits) << c.counter;
        EXPECT_EQ(hotp(RFC_SEED, c.counter, 9), c.truncated % 1000000000) << c.counter;
        EXPECT_EQ(hotp(RFC_SEED, c.counter, 10), c.truncated) << c.counter;
        EXPECT_EQ(hotp(RFC_SEED, c.counter, 1), c.truncated % 10) << c.counter;
    }
    // Zero digits is modulo 1, so the result is 0. A digit count of UINT32_MAX returns the full
    // truncated value rather than an overflowed modulus.
    EXPECT_EQ(hotp(RFC_SEED, 0, 0), 0u);
    EXPECT_EQ(hotp(RFC_SEED, 0, std::numeric_limits<std::uint32_t>::max()), 1284755224u);
}

// RFC 6238 appendix B, SHA-1 rows: eight digits there, six here.
TEST(CodeForStep, Rfc6238TimesCutToSixDigits) {
    struct Case {
        std::uint64_t unix_secs;
        std::uint32_t eight_digits;
        const char* code;
    };
    const std::vector<Case> cases = {
        {59, 94287082, "287082"},          {1111111109, 7081804, "081804"},   {1111111111, 14050471, "050471"},
        {1234567890, 89005924, "005924"},  {2000000000, 69279037, "279037"}, {20000000000, 65353130, "353130"},
    };
    for (const auto& c : cases) {
        // totp_step(59) is 1, so the first row is HOTP counter 1. The six-digit code is the last
        // six of the eight digits, zero-padded: 7081804 gives "081804".
        const std::uint64_t step = totp_step(c.unix_secs);
        EXPECT_EQ(hotp(RFC_SEED, step, 8), c.eight_digits) << c.unix_secs;
        EXPECT_EQ(code_for_step(RFC_SEED, step).text(), c.code) << c.unix_secs;
    }
}

// A joiner's code is a password and nothing else: any text is held as given.
TEST(PairingCodeFromText, KeepsTheTextUnchanged) {
    // Empty, spaced and 40-character text all come back as given, so from_text neither trims nor
    // pads.
    for (std::string_view text : {"081804", "", "12 34", "0123456789012345678901234567890123456789"}) {
        EXPECT_EQ(PairingCode::from_text(text).text(), text);
    }
}

// A step is unix seconds divided by 30, rounded down: 1234567890 / 30 = 41152263. The largest
// uint64 divides without overflow.
TEST(TotpStep, WholeThirtySecondPeriods) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
        {0, 0}, {29, 0}, {30, 1}, {59, 1}, {60, 2}, {1234567890, 41152263},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 30},
    };
    for (auto [secs, step] : table) EXPECT_EQ(totp_step(secs), step) << secs;
}

// Within means the two steps differ by at most one. 0 and MAX count as far apart, so the
// comparison does not wrap around.
TEST(StepWithinWindow, OneStepEitherWay) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t a, b;
        bool within;
    };
    const std::vector<Case> cases = {
        {10, 9, true},  {10, 10, true},  {10, 11, true}, {10, 8, false},      {10, 12, false},
        {0, 1, true},   {1, 0, true},    {0, MAX, false}, {MAX, 0, false},    {MAX, MAX - 1, true},
        {0, 0, true},   {0, 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(step_within_window(c.a, c.b), c.within) << c.a << " " << c.b;
}

// Builds the expected secret independently: SHA-256 over RENDEZVOUS_LABEL, then the name length as
// 4 big-endian bytes, then the name bytes, then the step as 8 big-endian bytes. For "home" the
// length bytes are 00 00 00 04.
RendezvousSecret reference_secret(std::string_view name, std::uint64_t step) {
    Bytes in(RENDEZVOUS_LABEL.begin(), RENDEZVOUS_LABEL.end());
    for (int i = 3; i >= 0; --i) in.push_back(std::uint8_t(name.size() >> (8 * i)));
    in.insert(in.end(), name.begin(), name.end());
    for (int i = 7; i >= 0; --i) in.push_back(std::uint8_t(step >> (8 * i)));
    RendezvousSecret out{};
    crypto_hash_sha256(out.data(), in.data(), in.size());
    return out;
}

TEST(RendezvousSecret, IsShaOverLabelNameAndStep) {
    for (std::string_view name : {"home", "", "caf\xc3\xa9", "a much longer subnet name than usual"}) {
        // Step 0 and UINT64_MAX show that all eight step bytes are written.
        for (std::uint64_t step : {std::uint64_t{0}, std::uint64_t{58000000}, std::uint64_t{0xffffffffffffffff}}) {
            EXPECT_EQ(rendezvous_secret(name, step), reference_secret(name, step)) << name << " " << step;
        }
    }
    // Pinned: a build whose label or layout drifted could no longer meet this one.
    const Bytes pinned = testing::hex_bytes("946ec6c37d72d7be1e83f0cc3fd417396bd7fc235bc4e286e9bac130ee9fe455");
    const RendezvousSecret got = rendezvous_secret("home", 58000000);
    EXPECT_EQ(Bytes(got.begin(), got.end()), pinned);
}

TEST(RendezvousSecret, NamesAndStepsSeparate) {
    EXPECT_NE(rendezvous_secret("home", 7), rendezvous_secret("work", 7));
    EXPECT_NE(rendezvous_secret("home", 7), rendezvous_secret("home", 8));
    // The length prefix keeps a name's bytes from sliding into the step.
    EXPECT_NE(rendezvous_secret("a", 0), rendezvous_secret(std::string_view("a\0", 2), 0));
    // The same name and step always give the same secret.
    EXPECT_EQ(rendezvous_secret("home", 7), rendezvous_secret("home", 7));
}

TEST(RendezvousWindow, PreviousCurrentNext) {
    const RendezvousWindow w = rendezvous_window("home", 1000);
    EXPECT_EQ(w[0], rendezvous_secret("home", 999));
    EXPECT_EQ(w[1], rendezvous_secret("home", 1000));
    EXPECT_EQ(w[2], rendezvous_secret("home", 1001));

    // Step 0 has no previous step, so the first slot repeats step 0 instead of wrapping to
    // UINT64_MAX.
    const RendezvousWindow first = rendezvous_window("home", 0);
    EXPECT_EQ(first[0], rendezvous_secret("home", 0));
    EXPECT_EQ(first[1], rendezvous_secret("home", 0));
    EXPECT_EQ(first[2], rendezvous_secret("home", 1));
}

}  // namespace
}  // namespace kiv
