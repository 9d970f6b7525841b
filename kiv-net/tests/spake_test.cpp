/*
 * Tests the pairing exchange: a full run of initiator start, responder answer, initiator finish
 * and responder check must give both sides the same shared key only when code and transcript
 * agree, and every mismatch must surface as a confirmation failure at the initiator. Malformed
 * messages and altered or wrong-length tags are checked to be refused. Two further tests rebuild
 * by hand the byte layouts of the pairing identity and of the confirmation HMAC, using the put
 * helpers, and compare them with the library's output. key_of and sample supply fixed keys and a
 * baseline transcript that every test reuses.
 */
#include "net/pairing/spake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Derives an identity key from a secret of 32 equal bytes, so key_of(1) and key_of(2) differ but
// stay the same across calls, which lets tests compare peer keys by recomputing them.
IdentityPublicKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(fill);
    return public_key(identity_from_secret(secret));
}

// Baseline transcript: subnet "home", epoch 5, step 58000000, initiator key from fill 1, responder
// key from fill 2; each mismatch case alters one field of a fresh copy.
Transcript sample() { return Transcript{"home", 5, 58000000, key_of(1), key_of(2)}; }

// The responder result stays empty when the initiator's finish failed, because the responder then
// has no initiator tag to check.
struct Outcome {
    std::expected<InitiatorFinish, SpakeError> initiator;
    std::optional<std::expected<Confirmed, SpakeError>> responder;  // none when the initiator stopped first
};

// One whole exchange; the responder checks only a tag the initiator produced.
Outcome ceremony(const Transcript& initiator_view, std::string_view initiator_code, const Transcript& responder_view,
                 std::string_view responder_code) {
    InitiatorStart start = spake_initiator_start(initiator_view, initiator_code);
    // The answer is expected to succeed even with a wrong code or transcript, since a mismatch
    // cannot show until the tags are compared.
    auto answer = spake_responder_answer(responder_view, responder_code, start.message_a);
    EXPECT_TRUE(answer.has_value());
    // The initiator consumes its state and checks the responder's tag; with mismatched inputs this
    // is where confirm_failed appears, and the responder check below is then skipped.
    Outcome out{spake_initiator_finish(std::move(start.state), answer->message_b, answer->tag), std::nullopt};
    if (out.initiator) out.responder = spake_responder_check(std::move(answer->state), out.initiator->tag);
    return out;
}

TEST(SpakeExchange, SameCodeAndTranscriptConfirmBothSides) {
    const Outcome out = ceremony(sample(), "042137", sample(), "042137");
    ASSERT_TRUE(out.initiator.has_value());
    ASSERT_TRUE(out.responder.has_value() && out.responder->has_value());
    const Confirmed& at_initiator = out.initiator->confirmed;
    const Confirmed& at_responder = **out.responder;
    EXPECT_EQ(at_initiator.shared_key, at_responder.shared_key);
    EXPECT_EQ(at_initiator.peer_key, key_of(2));
    EXPECT_EQ(at_responder.peer_key, key_of(1));
}

TEST(SpakeExchange, AnyMismatchEndsInConfirmFailed) {
    struct Case {
        const char* what;
        std::string responder_code;
        Transcript responder_view;
    };
    auto with = [](auto change) {
        Transcript t = sample();
        change(t);
        return t;
    };
    const std::vector<Case> cases = {
        {"one digit of the code", "042138", sample()},
        {"leading zero dropped", "42137", sample()},
        {"subnet", "042137", with([](Transcript& t) { t.subnet = "homf"; })},
        {"epoch", "042137", with([](Transcript& t) { t.epoch = 6; })},
        {"step", "042137", with([](Transcript& t) { t.step = 58000001; })},
        {"initiator key", "042137", with([](Transcript& t) { t.initiator_key = key_of(3); })},
        {"responder key", "042137", with([](Transcript& t) { t.responder_key = key_of(3); })},
        {"keys swapped", "042137", with([](Transcript& t) { std::swap(t.initiator_key, t.responder_key); })},
    };
    for (const auto& c : cases) {
        // The initiator always uses the baseline and only the responder's view changes; "leading
        // zero dropped" shows that "42137" is not treated the same as "042137".
        const Outcome out = ceremony(sample(), "042137", c.responder_view, c.responder_code);
        ASSERT_FALSE(out.initiator.has_value()) << c.what;
        EXPECT_EQ(out.initiator.error(), SpakeError::confirm_failed()) << c.what;
        EXPECT_EQ(out.initiator.error().fmt(), "key confirmation failed \u2014 pairing aborted") << c.what;
    }
}

TEST(SpakeExchange, MalformedMessagesFailTheHandshake) {
    InitiatorStart start = spake_initiator_start(sample(), "042137");
    auto answer = spake_responder_answer(sample(), "042137", start.message_a);
    ASSERT_TRUE(answer.has_value());

    Bytes short_b = answer->message_b;
    // Making message_b one byte short is reported as a handshake error ("invalid length") before
    // any tag is looked at.
    short_b.pop_back();
    auto finish = spake_initiator_finish(std::move(start.state), short_b, answer->tag);
    ASSERT_FALSE(finish.has_value());
    EXPECT_EQ(finish.error(), SpakeError::handshake("invalid length"));
    EXPECT_EQ(finish.error().fmt(), "SPAKE2 handshake failed: invalid length");

    // At the responder: its own kind of message, and one whose element is no point.
    Bytes not_a_point(33, 0);
    // The first byte matches the side the responder accepts, so the refusal expected here
    // ("corrupt message") comes from the remaining bytes and not from the side check that rejects
    // message_b.
    not_a_point[0] = 'A';
    not_a_point[1] = 2;
    const std::vector<std::pair<Bytes, std::string>> refused = {
        {answer->message_b, "bad side"},
        {not_a_point, "corrupt message"},
        {Bytes(start.message_a.begin(), start.message_a.end() - 1), "invalid length"},
    };
    // Each error text is appended to the fixed "SPAKE2 handshake failed: " prefix, and every case
    // has the Handshake kind.
    for (const auto& [message, text] : refused) {
        auto r = spake_responder_answer(sample(), "042137", message);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), SpakeError::Kind::Handshake) << text;
        EXPECT_EQ(r.error().fmt(), "SPAKE2 handshake failed: " + text);
    }
}

TEST(SpakeExchange, WrongOrMisshapenTagsAreRefused) {
    // Flipping one bit of byte 17 keeps the length, so only the MAC comparison can reject the tag.
    auto corrupt = [](ConfirmTag tag) {
        tag[17] ^= 0x01;
        return tag;
    };
    // Each case runs a fresh exchange because finish takes the state by move and cannot be called
    // twice.
    for (int which = 0; which < 4; ++which) {
        InitiatorStart start = spake_initiator_start(sample(), "042137");
        auto answer = spake_responder_answer(sample(), "042137", start.message_a);
        ASSERT_TRUE(answer.has_value());
        const Bytes b_tag(answer->tag.begin(), answer->tag.end());
        // A flipped tag, one a byte short, one a byte long and an empty one all give
        // confirm_failed, never a handshake error.
        const std::vector<Bytes> bad_tags = {
            [&] { auto t = corrupt(answer->tag); return Bytes(t.begin(), t.end()); }(),
            Bytes(b_tag.begin(), b_tag.end() - 1),
            [&] { auto t = b_tag; t.push_back(0); return t; }(),
            {},
        };
        auto finish = spake_initiator_finish(std::move(start.state), answer->message_b, bad_tags[which]);
        ASSERT_FALSE(finish.has_value()) << which;
        EXPECT_EQ(finish.error(), SpakeError::confirm_failed()) << which;
    }

    // The responder refuses a flipped tag, a tag of another length and its own tag sent back.
    for (int which = 0; which < 4; ++which) {
        InitiatorStart start = spake_initiator_start(sample(), "042137");
        auto answer = spake_responder_answer(sample(), "042137", start.message_a);
        ASSERT_TRUE(answer.has_value());
        auto finish = spake_initiator_finish(std::move(start.state), answer->message_b, answer->tag);
        ASSERT_TRUE(finish.has_value());
        const Bytes a_tag(finish->tag.begin(), finish->tag.end());
        const std::vector<Bytes> bad_tags = {
            [&] { auto t = corrupt(finish->tag); return Bytes(t.begin(), t.end()); }(),
            Bytes(a_tag.begin(), a_tag.end() - 1),
            {},
            Bytes(answer->tag.begin(), answer->tag.end()),
        };
        auto check = spake_responder_check(std::move(answer->state), bad_tags[which]);
        ASSERT_FALSE(check.has_value()) << which;
        EXPECT_EQ(check.error(), SpakeError::confirm_failed()) << which;
    }
}

// Appends bytes raw, with no length prefix; the confirm layout mixes both forms.
void put(Bytes& out, std::span<const std::uint8_t> bytes) { std::ranges::copy(bytes, std::back_inserter(out)); }
void put(Bytes& out, std::string_view text) { std::ranges::copy(text, std::back_inserter(out)); }

void put_lp(Bytes& out, std::span<const std::uint8_t> bytes) {
    // Writes a 4-byte big-endian length first, so "home" becomes 00 00 00 04 followed by the four
    // characters.
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(bytes.size() >> (8 * i)));
    put(out, bytes);
}

void put_lp(Bytes& out, std::string_view text) { put_lp(out, Bytes(text.begin(), text.end())); }

// Big-endian 8 bytes: 5 becomes seven zero bytes then 05.
Bytes be64(std::uint64_t v) {
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}

// The label is unprefixed and each field is length-prefixed; integers become an 8-byte value
// behind a prefix of 00 00 00 08.
TEST(PairingIdentity, LabelThenLengthPrefixedFields) {
    const Transcript t = sample();
    for (PairingRole role : {PairingRole::Initiator, PairingRole::Responder}) {
        Bytes expected;
        put(expected, PAIRING_IDENTITY_LABEL);
        put_lp(expected, role == PairingRole::Initiator ? "initiator" : "responder");
        put_lp(expected, "home");
        put_lp(expected, be64(5));
        put_lp(expected, be64(58000000));
        put_lp(expected, t.initiator_key.bytes());
        put_lp(expected, t.responder_key.bytes());
        EXPECT_EQ(pairing_identity(t, role), expected);
    }
    EXPECT_EQ(PairingRole(PairingRole::Initiator).label(), "initiator");
    EXPECT_EQ(PairingRole(PairingRole::Responder).label(), "responder");
    Transcript longer = t;
    longer.subnet = "home2";
    // A longer subnet must change the identity, which the length prefixes guarantee even when one
    // field's bytes run into the next.
    EXPECT_NE(pairing_identity(longer, PairingRole::Initiator), pairing_identity(t, PairingRole::Initiator));
}

// The confirm layout differs from the identity: the role label is raw, the two messages and the
// subnet are length-prefixed, and epoch, step and both keys are appended raw.
TEST(ConfirmTag, IsHmacOverTheLayoutAndSeparatesRolesAndMessages) {
    const Transcript t = sample();
    const Bytes key(32, 0x5c);
    const Bytes a(33, 'A');
    const Bytes b(33, 'B');
    for (PairingRole role : {PairingRole::Initiator, PairingRole::Responder}) {
        Bytes msg;
        put(msg, PAIRING_CONFIRM_LABEL);
        put(msg, role == PairingRole::Initiator ? "initiator" : "responder");
        put_lp(msg, a);
        put_lp(msg, b);
        put_lp(msg, "home");
        put(msg, be64(5));
        put(msg, be64(58000000));
        put(msg, t.initiator_key.bytes());
        put(msg, t.responder_key.bytes());
        ConfirmTag expected{};
        // Expected tag is plain HMAC-SHA256 over that layout with the 32-byte key.
        crypto_auth_hmacsha256(expected.data(), msg.data(), msg.size(), key.data());
        EXPECT_EQ(confirm_tag(t, key, role, a, b), expected);
    }

    const ConfirmTag tag = confirm_tag(t, key, PairingRole::Responder, a, b);
    // Swapping the two messages or changing the role must give a different tag, so a tag cannot be
    // replayed in the other direction.
    EXPECT_NE(confirm_tag(t, key, PairingRole::Responder, b, a), tag);
    EXPECT_NE(confirm_tag(t, key, PairingRole::Initiator, a, b), tag);
    EXPECT_TRUE(verify_confirm_tag(t, key, PairingRole::Responder, a, b, tag));
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Initiator, a, b, tag));
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, b, a, tag));
    // A key differing in every byte by one must fail verification.
    EXPECT_FALSE(verify_confirm_tag(t, Bytes(32, 0x5d), PairingRole::Responder, a, b, tag));
    Bytes longer(tag.begin(), tag.end());
    longer.push_back(0);
    // Tags one byte long or short, or empty, fail instead of being compared on a common prefix.
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, a, b, longer));
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, a, b, std::span(tag).first(31)));
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, a, b, {}));
    // Any key length is accepted.
    EXPECT_TRUE(verify_confirm_tag(t, Bytes{}, PairingRole::Responder, a, b,
                                   confirm_tag(t, Bytes{}, PairingRole::Responder, a, b)));
}

}  // namespace
}  // namespace kiv
