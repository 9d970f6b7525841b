/*
 * Tests the handshake frame types: Envelope construction and copying, Hello's compact JSON
 * encoding, Hello::validate against an expected role, and Hello decoding with its exact error
 * texts. Helpers turn JSON text into a Value and a decode result into one string, so each table
 * row holds only an input and its expected text.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace {

using kiv::Hello;
using kiv::Role;
using kiv::json::Value;

Value J(std::string_view t) { return *kiv::json::parse(t); }

std::string hello_err(std::string_view t) {
    auto r = kiv::json::decode<Hello>(J(t));
    // Collapses success to "ok" so that success and every error text are compared the same way.
    return r ? std::string("ok") : r.error().fmt();
}

TEST(Envelope, MakeFillsVersionAndCloneIsDeep) {
    auto e = kiv::Envelope::make("x", Value{{"a", 1}});
    EXPECT_EQ(e.protocol_version, 1U);
    auto c = e.clone();
    c.payload["a"] = 2;
    EXPECT_EQ(e.payload["a"], 1);
    EXPECT_TRUE(kiv::Envelope::make("y").payload.is_null());
}

TEST(Hello, CompactFormOfABrain) {
    EXPECT_EQ(kiv::json::encode(Hello::make(Role::Brain)).dump(), R"({"protocol_version":1,"role":"brain"})");
    // 37 is the exact length of the compact form above, so the encoder puts no spaces between
    // tokens.
    EXPECT_EQ(kiv::json::encode(Hello::make(Role::Brain)).dump().size(), 37U);
}

TEST(Hello, Validate) {
    struct Case {
        std::uint32_t version;
        Role role;
        const char* result;  // display text, or "ok"
        const char* debug;
    };
    // The version-0 row with role Broker reports the version, not the role, so validate checks the
    // version first; every version from 1 up to the u32 maximum passes.
    const Case cases[] = {
        {0, Role::Broker, "peer protocol version 0 below minimum supported 1",
         "IncompatibleVersion { peer: 0, min_supported: 1 }"},
        {1, Role::Broker, "expected peer role Brain, got Broker", "UnexpectedRole { expected: Brain, got: Broker }"},
        {1, Role::Brain, "ok", ""},
        {2, Role::Brain, "ok", ""},
        {4294967295U, Role::Brain, "ok", ""},
    };
    for (const auto& c : cases) {
        auto r = Hello{c.version, c.role}.validate(Role::Brain);
        EXPECT_EQ(r ? std::string("ok") : r.error().fmt(), c.result);
        if (!r) {
            EXPECT_EQ(r.error().fmt_debug(), c.debug);
        }
    }
}

TEST(Hello, Decoding) {
    struct Case {
        const char* json;
        const char* result;
    };
    // Decoding ignores unknown fields and field order. It takes the role as a lowercase string or
    // a single-key map with a null value, and it accepts a two-element array.
    const Case cases[] = {
        {R"({"protocol_version":1,"role":"brain"})", "ok"},
        {R"({"role":{"brain":null},"x":[1],"protocol_version":3})", "ok"},
        {R"([1,"brain"])", "ok"},
        {R"({"protocol_version":1})", "missing field `role`"},
        {R"({})", "missing field `protocol_version`"},
        {R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
        {R"({"protocol_version":1,"role":{}})", "invalid value: map, expected map with a single key"},
        {R"({"protocol_version":1,"role":{"brain":0}})", "invalid type: integer `0`, expected unit"},
        {R"({"protocol_version":1,"role":7})", "invalid type: integer `7`, expected string or map"},
        {R"({"protocol_version":4294967296,"role":"brain"})", "invalid value: integer `4294967296`, expected u32"},
        {R"([1])", "invalid length 1, expected struct Hello with 2 elements"},
        {R"([1,"brain",3])", "invalid length 3, expected fewer elements in array"},
        {R"("hello")", R"(invalid type: string "hello", expected struct Hello)"},
        {R"(null)", "invalid type: null, expected struct Hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(hello_err(c.json), c.result) << c.json;
    // Checks the decoded value, not just success: a map-form role with fields out of order still
    // yields version 3 and Brain.
    auto h = kiv::json::decode<Hello>(J(R"({"role":{"brain":null},"protocol_version":3})"));
    EXPECT_EQ(*h, (Hello{3, Role::Brain}));
}

}  // namespace
