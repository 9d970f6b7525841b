/*
 * Tests the hash functions against RFC vectors and against GnuTLS: HKDF output at block edges and
 * at its limit, the thread stop past that limit, HMAC-SHA1 with short and over-long keys, and
 * SHA-256.
 */
#include "crypto/hash.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/hex_bytes.h"
#include "base/thread.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex_bytes;

// Wraps hkdf_sha256 so that it returns a vector of len bytes.
Bytes hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t len) {
    Bytes out(len);
    hkdf_sha256(salt, ikm, info, out);
    return out;
}

// RFC 5869 appendix A, test cases 1 and 3 (three output blocks, the second
// without salt and info).
TEST(Hkdf, Rfc5869Vectors) {
    const Bytes ikm(22, 0x0b);
    EXPECT_EQ(hkdf(hex_bytes("000102030405060708090a0b0c"), ikm, hex_bytes("f0f1f2f3f4f5f6f7f8f9"), 42),
              hex_bytes("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    // The empty salt here reaches hkdf_sha256's zero-salt branch.
    EXPECT_EQ(hkdf({}, ikm, {}, 42),
              hex_bytes("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

// A separate reference built from GnuTLS's extract and expand, given 32 zero bytes when salt is
// empty, as hkdf_sha256 does; its failures are reported through EXPECT_EQ.
Bytes gnutls_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t len) {
    Bytes zero_salt(32, 0);
    const Bytes& s = salt.empty() ? zero_salt : salt;
    gnutls_datum_t ikm_d{const_cast<std::uint8_t*>(ikm.data()), static_cast<unsigned>(ikm.size())};
    gnutls_datum_t salt_d{const_cast<std::uint8_t*>(s.data()), static_cast<unsigned>(s.size())};
    std::uint8_t prk[32];
    EXPECT_EQ(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_d, &salt_d, prk), 0);
    gnutls_datum_t prk_d{prk, 32};
    gnutls_datum_t info_d{const_cast<std::uint8_t*>(info.data()), static_cast<unsigned>(info.size())};
    Bytes out(len);
    EXPECT_EQ(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size()), 0);
    return out;
}

// Block edges and the longest output agree with GnuTLS's HKDF.
TEST(Hkdf, EveryOutputLengthAgreesWithGnutls) {
    const Bytes ikm = {'0', '4', '2', '1', '3', '7'};
    const Bytes info = {'S', 'P', 'A', 'K', 'E', '2', ' ', 'p', 'w'};
    // 31, 32 and 33 straddle the first block edge; 48 ends partway through the second block and 64
    // at its end; HKDF_SHA256_MAX_LEN runs the counter up to 255.
    for (std::size_t len : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{48},
                            std::size_t{64}, HKDF_SHA256_MAX_LEN}) {
        EXPECT_EQ(hkdf({}, ikm, info, len), gnutls_hkdf({}, ikm, info, len)) << len;
        // Five bytes of 7 take the non-empty salt branch in both implementations.
        EXPECT_EQ(hkdf(Bytes(5, 7), ikm, info, len), gnutls_hkdf(Bytes(5, 7), ikm, info, len)) << len;
    }
    // The prefix of a longer output is the shorter output.
    const Bytes longer = hkdf({}, ikm, info, 48);
    // Each block depends only on the blocks before it, so a longer output does not change the
    // earlier bytes.
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 32), hkdf({}, ikm, info, 32));
}

TEST(Hkdf, AnOutputPastTheLimitStopsTheThread) {
    ::testing::internal::CaptureStderr();
    const bool ok = run_guarded([] { hkdf({}, {1}, {}, HKDF_SHA256_MAX_LEN + 1); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HKDF-SHA256 cannot give more than 8160 bytes\n");
    // False means the body was stopped rather than finished.
    EXPECT_FALSE(ok);
}

// RFC 2202 section 3, test cases 1, 2 and 6 (a key longer than a block).
TEST(HmacSha1, Rfc2202Vectors) {
    struct Case {
        Bytes key;
        std::string data;
        const char* digest;
    };
    // The 80-byte key is longer than SHA-1's 64-byte block, so HMAC hashes the key first.
    const std::vector<Case> cases = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, SHA1_LEN> out{};
        hmac_sha1(c.key, text_bytes(c.data), out);
        EXPECT_EQ(Bytes(out.begin(), out.end()), hex_bytes(c.digest)) << c.data;
    }
}

TEST(Sha256, DigestOfAbc) {
    std::array<std::uint8_t, SHA256_LEN> out{};
    sha256(text_bytes("abc"), out);
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              hex_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace kiv
