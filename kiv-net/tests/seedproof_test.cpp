/*
 * Tests the seed-proof primitives. Mesh key derivation is checked against an independent
 * HKDF-SHA256 built with GnuTLS, and proof tags against a libsodium HMAC over a message assembled
 * by hand. The message codec is checked against exact byte layouts and a table of malformed
 * inputs. Inputs come from arrays filled with one repeated byte, so every expected byte can be
 * written out literally. The file also checks that moving a nonce zeroes its source and that a
 * growing ProofWriter leaves no copy of a secret in freed memory.
 */
#include "net/mesh/seedproof.h"

#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "base/testing/freed_watch.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without any terminator, so a label turned into bytes here has exactly the
// length of the string view.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
    // Returns N copies of v; for example, filled<32>(0x11) is the dialer key in sample_input,
    // which the ProofTag layout test rebuilds as 32 bytes of 0x11.
    std::array<std::uint8_t, N> a{};
    a.fill(v);
    return a;
}

ProofNonce nonce_of(std::uint8_t v) {
    // The fixed-extent span pins the nonce to exactly 32 bytes, and equal fill values give equal
    // nonces, so tests can compare nonces and swap them.
    auto a = filled<32>(v);
    return ProofNonce(std::span<const std::uint8_t, 32>(a));
}

ProofInput sample_input() {
    // One fixed input: subnet "home", epoch 7, keys of 0x11 and 0x22, nonces of 0x33 and 0x44; the
    // layout test spells these bytes out, so changing a value here means changing that expected
    // message too.
    ProofInput in;
    in.subnet = "home";
    in.epoch = 7;
    in.dialer_key = filled<32>(0x11);
    in.acceptor_key = filled<32>(0x22);
    in.dialer_nonce = nonce_of(0x33);
    in.acceptor_nonce = nonce_of(0x44);
    return in;
}

void be32(Bytes& out, std::uint32_t v) {
    // Most significant byte first: be32(out, 4) appends 00 00 00 04.
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// An independent HKDF (GnuTLS) over the info layout: label, u32 name length,
// name, u64 epoch.
std::array<std::uint8_t, 32> reference_mesh_key(const Bytes& seed, std::string_view name, std::uint64_t epoch) {
    // Info is the label, the name length as four big-endian bytes, the name, then the epoch as
    // eight big-endian bytes; for "home" at epoch 3 that is the label, 00 00 00 04, "home", then
    // seven zeros and 03.
    Bytes info = bytes_of(MESH_KEY_LABEL);
    be32(info, static_cast<std::uint32_t>(name.size()));
    info.insert(info.end(), name.begin(), name.end());
    for (int i = 7; i >= 0; --i) info.push_back(std::uint8_t(epoch >> (8 * i)));
    // RFC 5869 treats an absent salt as HashLen zero bytes, so 32 zeros here give the same key as
    // an extract with no salt.
    std::uint8_t salt[32] = {};
    // gnutls_datum_t holds a non-const data pointer, so the const is cast away to pass the seed as
    // input keying material.
    gnutls_datum_t ikm{const_cast<std::uint8_t*>(seed.data()), static_cast<unsigned>(seed.size())};
    gnutls_datum_t salt_d{salt, 32};
    std::uint8_t prk[32];
    // EXPECT rather than ASSERT because gtest's ASSERT macros cannot return from a function that
    // returns a value; a failure is reported and the test goes on.
    EXPECT_EQ(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt_d, prk), 0);
    gnutls_datum_t prk_d{prk, 32};
    gnutls_datum_t info_d{info.data(), static_cast<unsigned>(info.size())};
    std::array<std::uint8_t, 32> out{};
    // Asking for 32 bytes, one SHA-256 output, makes the result the first expand block.
    EXPECT_EQ(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size()), 0);
    return out;
}

std::array<std::uint8_t, 32> key_bytes(const MeshKey& k) {
    std::array<std::uint8_t, 32> a{};
    // Copies the key into a plain array so it can be compared with the reference and printed when
    // they differ.
    std::ranges::copy(k.span(), a.begin());
    return a;
}

TEST(MeshKey, MatchesHkdfSha256WithoutSaltOverTheLabelledInfo) {
    // A 32-character ASCII seed, then a 3-byte seed with an empty name and epoch 0, where the info
    // is just the label followed by twelve zero bytes.
    const Bytes seed = bytes_of("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(key_bytes(mesh_key(seed, "home", 3)), reference_mesh_key(seed, "home", 3));
    const Bytes short_seed = {1, 2, 3};
    EXPECT_EQ(key_bytes(mesh_key(short_seed, "", 0)), reference_mesh_key(short_seed, "", 0));
}

TEST(MeshKey, EveryInputChangesTheKey) {
    // Starting from one base, each case changes a single input: one bit of the seed, one letter of
    // the name, or the epoch by one. The line after shows that the same inputs repeat the same
    // key.
    const Bytes seed(32, 0x5a);
    Bytes other_seed = seed;
    // Only the lowest bit of the last byte flips, so the two seeds differ in exactly one bit.
    other_seed[31] ^= 1;
    const auto base = key_bytes(mesh_key(seed, "home", 3));
    EXPECT_EQ(base, key_bytes(mesh_key(seed, "home", 3)));
    EXPECT_NE(base, key_bytes(mesh_key(other_seed, "home", 3)));
    EXPECT_NE(base, key_bytes(mesh_key(seed, "homf", 3)));
    EXPECT_NE(base, key_bytes(mesh_key(seed, "home", 4)));
    // The length prefix keeps name and epoch bytes from sliding into each other.
    EXPECT_NE(key_bytes(mesh_key(seed, "a", 0)), key_bytes(mesh_key(seed, std::string_view("a\0", 2), 0)));
}

TEST(ProofTag, IsHmacOverTheDocumentedLayout) {
    // Rebuilds the HMAC message in full: PROOF_LABEL, the role label, the u32 name length, the
    // name, the u64 epoch, then the dialer key, acceptor key, dialer nonce and acceptor nonce, 32
    // bytes each.
    const ProofInput in = sample_input();
    const MeshKey key = mesh_key(Bytes(32, 9), in.subnet, in.epoch);
    // Both roles build the same message except for the role label, so this also fixes where that
    // label sits.
    for (ProofRole role : {ProofRole::Dialer, ProofRole::Acceptor}) {
        Bytes msg = bytes_of(PROOF_LABEL);
        const auto label = role == ProofRole::Dialer ? std::string_view("dialer") : std::string_view("acceptor");
        msg.insert(msg.end(), label.begin(), label.end());
        be32(msg, 4);
        // The name bytes, then epoch 7 as eight big-endian bytes.
        msg.insert(msg.end(), {'h', 'o', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 7});
        // The fill values follow sample_input in order (dialer key, acceptor key, dialer nonce,
        // acceptor nonce), so this line fixes the field order of the message.
        for (std::uint8_t v : {0x11, 0x22, 0x33, 0x44}) msg.insert(msg.end(), 32, v);
        std::array<std::uint8_t, 32> expected{};
        // The HMAC key is the mesh key's 32 bytes.
        crypto_auth_hmacsha256(expected.data(), msg.data(), msg.size(), key.span().data());
        EXPECT_EQ(proof_tag(in, key, role), expected);
    }
    // These strings are the ones embedded in the message above.
    EXPECT_EQ(role_label(ProofRole::Dialer), "dialer");
    EXPECT_EQ(role_label(ProofRole::Acceptor), "acceptor");
}

TEST(ProofTag, RolesDifferAndEachVerifiesOnlyWithItsOwnRole) {
    // A tag must fail whenever the role, the key or the nonce positions differ from the ones it
    // was made with.
    const ProofInput in = sample_input();
    const MeshKey key = mesh_key(Bytes(32, 9), in.subnet, in.epoch);
    const ProofTag d = proof_tag(in, key, ProofRole::Dialer);
    const ProofTag a = proof_tag(in, key, ProofRole::Acceptor);
    EXPECT_NE(d, a);
    EXPECT_TRUE(verify_proof_tag(in, key, ProofRole::Dialer, d));
    // The dialer's tag checked as the acceptor's fails, because the role label is part of the HMAC
    // message.
    EXPECT_FALSE(verify_proof_tag(in, key, ProofRole::Acceptor, d));
    EXPECT_TRUE(verify_proof_tag(in, key, ProofRole::Acceptor, a));
    EXPECT_FALSE(verify_proof_tag(in, key, ProofRole::Dialer, a));

    // A seed of 8s instead of 9s, with the same subnet and epoch, gives another key, and the tag
    // does not verify under it.
    const MeshKey other_key = mesh_key(Bytes(32, 8), in.subnet, in.epoch);
    EXPECT_FALSE(verify_proof_tag(in, other_key, ProofRole::Dialer, d));
    // Swapping the nonces keeps the same bytes but moves them, and since nonces are bound by
    // position the old tag no longer verifies.
    ProofInput swapped = sample_input();
    swapped.dialer_nonce = nonce_of(0x44);
    swapped.acceptor_nonce = nonce_of(0x33);
    EXPECT_FALSE(verify_proof_tag(swapped, key, ProofRole::Dialer, d));
}

TEST(ProofTag, ReceivedValueOfAnotherLengthIsUnequal) {
    // verify_proof_tag takes bytes of any length; 33 bytes, the first 31 bytes of a genuine tag,
    // and an empty span must all fail rather than match on a prefix.
    const ProofInput in = sample_input();
    const MeshKey key = mesh_key(Bytes(32, 9), in.subnet, in.epoch);
    const ProofTag d = proof_tag(in, key, ProofRole::Dialer);
    Bytes longer(d.begin(), d.end());
    longer.push_back(0);
    EXPECT_FALSE(verify_proof_tag(in, key, ProofRole::Dialer, longer));
    EXPECT_FALSE(verify_proof_tag(in, key, ProofRole::Dialer, std::span(d).first(31)));
    EXPECT_FALSE(verify_proof_tag(in, key, ProofRole::Dialer, {}));
}

TEST(SecretArray, MovedFromValueIsZeroed) {
    // After a move the source equals a default ProofNonce, that is all zeros, so the secret is not
    // left in two places.
    ProofNonce a = nonce_of(0x7f);
    ProofNonce b = std::move(a);
    EXPECT_EQ(b, nonce_of(0x7f));
    EXPECT_EQ(a, ProofNonce());  // NOLINT(bugprone-use-after-move): wiping is the point
    // Two calls must give different nonces.
    EXPECT_NE(fresh_nonce(), fresh_nonce());
}

SeedProofMsg offer(std::uint8_t nonce, std::vector<std::string> names) {
    // The nonce is 32 bytes equal to the nonce argument, and the names are taken as given,
    // including order and repeats.
    return SeedProofMsg(SeedProofMsg::Offer{nonce_of(nonce), std::move(names)});
}

TEST(SeedProofMsgCodec, RoundTripsEveryKind) {
    // Covers every kind, including an empty offer, a UTF-8 name, an empty name, a repeated "a", an
    // empty Proofs and an epoch one below the u64 maximum; decoding must keep order and repeats.
    const std::vector<SeedProofMsg> msgs = {
        SeedProofMsg(SeedProofMsg::Reserved0{filled<32>(1)}),
        SeedProofMsg(SeedProofMsg::Reserved1{filled<32>(2)}),
        offer(3, {}),
        offer(4, {"a", "b", "caf\xc3\xa9", "", "a"}),
        SeedProofMsg(SeedProofMsg::Proofs{}),
        SeedProofMsg(SeedProofMsg::Proofs{{{1, filled<32>(5)}, {0xfffffffffffffffe, filled<32>(6)}}}),
    };
    for (const auto& m : msgs) {
        // decode gives an empty optional when it rejects its input.
        auto back = SeedProofMsg::decode(m.encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, m);
    }
}

TEST(SeedProofMsgCodec, EncodedFormsHaveTheDocumentedBytes) {
    // Offer layout: tag 2, a 32-byte nonce, a u32 name count, then a u32 length and the bytes for
    // each name; with no names that is 1 + 32 + 4 = 37 bytes.
    Bytes empty_offer = {2};
    empty_offer.insert(empty_offer.end(), 32, 0xab);
    empty_offer.insert(empty_offer.end(), 4, 0);
    EXPECT_EQ(offer(0xab, {}).encode(), empty_offer);
    EXPECT_EQ(empty_offer.size(), 37u);

    Bytes named = offer(0, {"ab"}).encode();
    // After the tag and the nonce (33 bytes) come count 1, length 2, then "ab".
    EXPECT_EQ(Bytes(named.begin() + 33, named.end()), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'}));

    // Proofs layout: tag 3 and a u32 count; with no entries that is 5 bytes.
    EXPECT_EQ(SeedProofMsg(SeedProofMsg::Proofs{}).encode(), (Bytes{3, 0, 0, 0, 0}));
    // Each entry is a big-endian u64 epoch and a 32-byte tag, so one entry makes 5 + 8 + 32 = 45
    // bytes, and bytes 5 to 12 are the epoch in order.
    Bytes one = SeedProofMsg(SeedProofMsg::Proofs{{{0x0102030405060708, filled<32>(9)}}}).encode();
    ASSERT_EQ(one.size(), 45u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 13), (Bytes{3, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The reserved kinds are the tag plus exactly 32 bytes.
    EXPECT_EQ(SeedProofMsg(SeedProofMsg::Reserved1{filled<32>(0)}).encode().size(), 33u);
}

Bytes tagged(std::uint8_t tag, std::size_t body_len) {
    // A tag byte and body_len zero bytes; tagged(3, 4), for example, is a Proofs with count 0.
    Bytes b = {tag};
    b.insert(b.end(), body_len, 0);
    return b;
}

// An Offer body: nonce, count, then raw name bytes as given.
Bytes offer_bytes(std::uint32_t count, const Bytes& rest) {
    // The nonce is all zeros, and rest is appended unchecked, so a case can make the count and the
    // name bytes disagree.
    Bytes b = {2};
    b.insert(b.end(), 32, 0);
    be32(b, count);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

TEST(SeedProofMsgCodec, DecodeTable) {
    // The round-trip test decodes two entries, while three well-formed entries are refused in the
    // table below.
    Bytes three_proofs = SeedProofMsg(SeedProofMsg::Proofs{{{1, {}}, {2, {}}, {3, {}}}}).encode();
    Bytes proofs_trailing = SeedProofMsg(SeedProofMsg::Proofs{{{1, {}}}}).encode();
    proofs_trailing.push_back(0);
    Bytes proofs_short = SeedProofMsg(SeedProofMsg::Proofs{{{1, {}}}}).encode();
    proofs_short.pop_back();
    // Count 2, but only 40 bytes, one epoch and one tag, follow.
    Bytes proofs_count_two_one_present = {3, 0, 0, 0, 2};
    proofs_count_two_one_present.insert(proofs_count_two_one_present.end(), 40, 0);

    struct Case {
        const char* what;
        Bytes input;
        bool ok;
    };
    // Every case has exactly one defect. Reserved bodies must be exactly 32 bytes, an Offer needs
    // at least 37 bytes, names must be strict UTF-8 (a surrogate and an overlong form fail), and
    // no trailing byte is allowed in any kind.
    const std::vector<Case> cases = {
        {"empty input", {}, false},
        {"tag 4", tagged(4, 32), false},
        {"tag 255", tagged(255, 0), false},
        {"reserved0 with 31 bytes", tagged(0, 31), false},
        {"reserved0 with 32 bytes", tagged(0, 32), true},
        {"reserved0 with 33 bytes", tagged(0, 33), false},
        {"reserved1 with 31 bytes", tagged(1, 31), false},
        {"reserved1 with 32 bytes", tagged(1, 32), true},
        {"reserved1 with 33 bytes", tagged(1, 33), false},
        {"offer of 37 bytes without names", offer_bytes(0, {}), true},
        {"offer body of 35 bytes", tagged(2, 35), false},
        {"offer tag alone", tagged(2, 0), false},
        {"offer with one name", offer_bytes(1, {0, 0, 0, 1, 'x'}), true},
        {"offer promising two names, holding one", offer_bytes(2, {0, 0, 0, 1, 'x'}), false},
        {"offer whose name length is cut short", offer_bytes(1, {0, 0, 0}), false},
        {"offer whose last length runs past the end", offer_bytes(1, {0, 0, 0, 5, 'x', 'y'}), false},
        {"offer name not UTF-8", offer_bytes(1, {0, 0, 0, 1, 0xff}), false},
        {"offer name with a surrogate", offer_bytes(1, {0, 0, 0, 3, 0xed, 0xa0, 0x80}), false},
        {"offer name with an overlong form", offer_bytes(1, {0, 0, 0, 2, 0xc0, 0xaf}), false},
        {"offer with one trailing byte", offer_bytes(1, {0, 0, 0, 1, 'x', 0}), false},
        {"offer without names plus a trailing byte", offer_bytes(0, {0}), false},
        {"offer claiming 4 billion names", offer_bytes(0xffffffff, {0, 0, 0, 1, 'x'}), false},
        {"proofs without a count", tagged(3, 3), false},
        {"proofs with zero entries", tagged(3, 4), true},
        {"proofs with three entries", three_proofs, false},
        {"proofs promising two, holding one", proofs_count_two_one_present, false},
        {"proofs with a short entry", proofs_short, false},
        {"proofs with a trailing byte", proofs_trailing, false},
    };
    for (const auto& c : cases) {
        // The case's description is printed when it fails, so one bad row can be told apart from
        // the rest.
        EXPECT_EQ(SeedProofMsg::decode(c.input).has_value(), c.ok) << c.what;
    }
}

TEST(SeedProofMsgCodec, DecodedKindsCarryTheirBytes) {
    Bytes r1 = {1};
    // The body bytes are 0 to 31, so byte 31 reading 31 shows they land in order without a shift.
    for (int i = 0; i < 32; ++i) r1.push_back(std::uint8_t(i));
    auto m = SeedProofMsg::decode(r1);
    ASSERT_TRUE(m.has_value());
    // get<T>() gives a pointer that is null when the message holds another kind.
    const auto* reserved = m->get<SeedProofMsg::Reserved1>();
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->bytes[31], 31);

    auto e = SeedProofMsg::decode(offer_bytes(0, {}));
    ASSERT_TRUE(e.has_value());
    ASSERT_NE(e->get<SeedProofMsg::Offer>(), nullptr);
    EXPECT_TRUE(e->get<SeedProofMsg::Offer>()->subnets.empty());
}

TEST(ProofReaderCodec, ShortReadsConsumeNothing) {
    // The length field says 5 but only two bytes follow. The failed field read and the failed u64
    // read (8 bytes needed, 6 present) leave remaining at 6, and u32 still reads 5 from the very
    // start.
    const Bytes in = {0, 0, 0, 5, 'a', 'b'};
    ProofReader r(in);
    EXPECT_FALSE(r.field().has_value());
    EXPECT_EQ(r.remaining(), in.size());
    EXPECT_FALSE(r.u64().has_value());
    EXPECT_EQ(r.u32(), 5u);
    EXPECT_FALSE(r.done());
}

// A writer whose buffer grows wipes the buffer it leaves: what was written
// before (a seed in a re-key message, a nonce in an offer) must not stay
// behind in released memory.
TEST(ProofWriterCodec, GrowingLeavesNoSecretInReleasedMemory) {
    // A distinctive byte pattern that the watch below looks for in released memory.
    static constexpr std::array<std::uint8_t, 20> seed = {0x5e, 0xed, 0x01, 0x9a, 0x7c, 0x33, 0xd2, 0x48, 0xee, 0x10,
                                                          0x6b, 0xf4, 0x27, 0x81, 0xc9, 0x0d, 0xa5, 0x3e, 0x72, 0xb6};
    // The watch is made before the block and read after it, so its count covers every release
    // inside the block.
    testing::FreedWatch watch(seed);
    {
        ProofWriter w;
        w.u32(1);
        w.field(std::string_view("home"));
        w.field(std::span<const std::uint8_t>(seed));
        w.u64(7);
        // Each name costs 4 + 13 bytes, so 300 of them add 5100 bytes after the seed, enough to
        // make the buffer grow several times.
        for (int i = 0; i < 300; ++i) w.field(std::string_view("a subnet name"));
        auto out = w.take();
        // The seed must appear in the output; otherwise a zero count at the end would prove
        // nothing.
        EXPECT_NE(std::search(out.begin(), out.end(), seed.begin(), seed.end()), out.end());
        // The output is wiped before it is freed at the end of the block, so any hit can only come
        // from buffers the writer let go.
        wipe_bytes(out);
    }
    EXPECT_EQ(watch.hits(), 0);
}

}  // namespace
}  // namespace kiv
