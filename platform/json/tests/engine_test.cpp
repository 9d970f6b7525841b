/*
 * Exercises the record engine through small demo types that declare their members with required,
 * defaulted and optional entries, custom codecs, a flattened tagged outcome and a list left out
 * when empty. The tests cover decoding from both the object form and the positional array form,
 * member order and optional forms when encoding, exact error texts, integer range limits and enum
 * forms. They also compare repeated member names under the default merging parse with a strict
 * keep_all parse.
 */
#include "json/engine.h"

#include <gtest/gtest.h>

namespace demo {

enum class Intent { Viewer, Control, Take };
// Names for each enumerator in declaration order; the engine uses them to write an Intent and to
// read one from a string or from a single-key map such as {"viewer":null}.
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<Intent>) {
    return {"viewer", "control", "take"};
}

struct Info {
    std::uint64_t id = 0;
    std::string endpoint;
    std::optional<std::string> by;
    std::optional<Intent> mode;
};
// Four entries in table order, which also fixes the positional form, so [4] alone is a valid Info.
// "by" has no leave-out marker and is written as null when empty, while "mode" is left out when
// absent and uses its own names, so Control is written as "c" and only "v" and "c" are read.
constexpr auto json_members(std::type_identity<Info>) {
    using namespace kiv::json;
    return record<Info>("Info", required("id", &Info::id), defaulted("endpoint", &Info::endpoint),
                        optional("by", &Info::by),
                        optional("mode", &Info::mode, absent_left_out, enum_codec<Intent, 2>({"v", "c"})));
}

// Supplies ack's default through a function rather than a value.
inline bool default_ack() { return true; }

// Mirrors the shape of the protocol's request types: a defaulted member before
// required ones, every member sort and several codecs.
struct Req {
    std::string program;
    std::vector<std::string> args;
    std::uint16_t rows = 0;
    std::int32_t delta = 0;
    std::optional<std::uint64_t> op_id;
    bool ack = true;
    Intent intent = Intent::Control;
    std::map<std::string, std::string> env;
    // Any JSON value; it stays null when the member is absent.
    kiv::json::Value addr;
    std::vector<Info> infos;
};
// Ten entries, the count named in the positional length errors; this order is both the write order
// and the positional index.
constexpr auto json_members(std::type_identity<Req>) {
    using namespace kiv::json;
    return record<Req>("Req", required("program", &Req::program), defaulted("args", &Req::args),
                       required("rows", &Req::rows), defaulted("delta", &Req::delta),
                       optional("op_id", &Req::op_id, absent_left_out), defaulted("ack", &Req::ack, default_ack),
                       defaulted("intent", &Req::intent, Intent::Control), defaulted("env", &Req::env),
                       defaulted("addr", &Req::addr), defaulted("infos", &Req::infos));
}

// A tagged outcome flattened into its record.
struct Outcome {
    std::size_t variant = 0;
    std::string by;
};
// Reads from and writes into the enclosing object rather than a member of its own; a variant's
// index in names is its variant number.
struct OutcomeCodec {
    static constexpr std::array<std::string_view, 2> names{"plain", "busy"};
    // Receives the whole record object, so it picks its own members out from the others; "by" is
    // required only for variant 1.
    kiv::json::Decoded<Outcome> read_rest(const kiv::json::Value& rest) const {
        auto role = rest.find("role");
        if (role == rest.end()) return std::unexpected(kiv::json::DecodeError::missing_field("role"));
        // Accepts the role either as a name or as an index into names; the tests show that 1 and
        // "busy" select the same variant while 2 and -1 are refused.
        auto idx = kiv::json::read_variant_index(*role, names);
        if (!idx) return std::unexpected(idx.error());
        Outcome o{*idx, {}};
        if (*idx == 1) {
            auto by = rest.find("by");
            if (by == rest.end()) return std::unexpected(kiv::json::DecodeError::missing_field("by"));
            auto s = kiv::json::decode<std::string>(*by);
            if (!s) return std::unexpected(s.error());
            o.by = *s;
        }
        return o;
    }
    void write_into(const Outcome& o, kiv::json::Value& obj) const {
        // Always writes the role by name, so a role read as an index comes back as text.
        kiv::json::append_member(obj, "role", std::string(names[o.variant]));
        if (o.variant == 1) kiv::json::append_member(obj, "by", o.by);
    }
};
struct Reply {
    std::uint64_t id = 0;
    Outcome outcome;
};
constexpr auto json_members(std::type_identity<Reply>) {
    using namespace kiv::json;
    // A Reply given as an array is refused as a whole, as FlattenedRecord shows.
    return record<Reply>("Reply", required("id", &Reply::id), flatten(&Reply::outcome, OutcomeCodec{}));
}

// A list member written only when it holds something.
struct Tags {
    std::string name;
    std::vector<std::string> tags;
};
constexpr auto json_members(std::type_identity<Tags>) {
    using namespace kiv::json;
    // empty_left_out drops the list from the output when it is empty; reading accepts it absent or
    // empty, but not null.
    return record<Tags>("Tags", required("name", &Tags::name), defaulted("tags", &Tags::tags, empty_left_out));
}

}  // namespace demo

namespace {

using kiv::json::decode;
using kiv::json::encode;
using kiv::json::parse;
using kiv::json::Value;

// Parses in the default merging mode and dereferences the result, so it is only for texts known to
// be valid.
Value J(std::string_view text) { return *parse(text); }

template <class T>
std::string err(std::string_view text) {
    // Returns "ok" or the decode error's text, so error cases compare as plain strings.
    auto r = decode<T>(J(text));
    return r ? std::string("ok") : r.error().fmt();
}

TEST(Engine, ReadsObjectWithDefaults) {
    // The unknown member "future" is skipped, members may come in any order, and an explicit null
    // for op_id reads as absent.
    auto r = decode<demo::Req>(J(R"({"rows":24,"future":{"x":[1]},"program":"sh","op_id":null})"));
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->program, "sh");
    EXPECT_TRUE(r->args.empty());
    EXPECT_EQ(r->rows, 24);
    EXPECT_FALSE(r->op_id);
    EXPECT_TRUE(r->ack);
    EXPECT_EQ(r->intent, demo::Intent::Control);
    EXPECT_TRUE(r->addr.is_null());
}

TEST(Engine, WritesInTableOrderAndOptionalForms) {
    demo::Req q;
    q.program = "p";
    q.rows = 3;
    q.delta = -2;
    q.env = {{"b", "1"}, {"B", "2"}};
    q.infos = {demo::Info{4, "e", std::nullopt, std::nullopt}};
    // env comes out in std::map order, so "B" precedes "b"; op_id and the absent mode are left
    // out, while the absent "by" is written as null.
    EXPECT_EQ(encode(q).dump(),
              R"({"program":"p","args":[],"rows":3,"delta":-2,"ack":true,"intent":"control","env":{"B":"2","b":"1"},)"
              R"("addr":null,"infos":[{"id":4,"endpoint":"e","by":null}]})");
    q.infos[0].mode = demo::Intent::Control;
    // A present mode is written with the Info codec's short name.
    EXPECT_NE(encode(q).dump().find(R"("by":null,"mode":"c"})"), std::string::npos);
    q.op_id = 0;
    // op_id 0 counts as present, not absent, so it appears in its table place between delta and
    // ack.
    EXPECT_NE(encode(q).dump().find(R"("delta":-2,"op_id":0,"ack")"), std::string::npos);
}

TEST(Engine, ErrorTexts) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Out-of-range integers report "invalid value" and wrong JSON kinds "invalid type"; a number
    // too large for 64 bits arrives as a double, so the u64 case names a floating point value.
    const Case cases[] = {
        {R"({})", "missing field `program`"},
        {R"({"program":"x"})", "missing field `rows`"},
        {R"({"rows":"5","program":"x"})", R"(invalid type: string "5", expected u16)"},
        {R"({"program":"x","rows":1.0})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"program":"x","rows":1e3})", "invalid type: floating point `1000.0`, expected u16"},
        {R"({"program":"x","rows":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"program":"x","rows":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"program":"x","rows":1,"delta":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"program":"x","rows":1,"delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"program":"x","rows":1,"op_id":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"program":"x","rows":1,"ack":null})", "invalid type: null, expected a boolean"},
        {R"({"program":"x","rows":1,"args":null})", "invalid type: null, expected a sequence"},
        {R"({"program":"x","rows":1,"args":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"program":"x","rows":1,"env":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"program":"x","rows":1,"env":[]})", "invalid type: sequence, expected a map"},
        {R"({"program":"x","rows":1,"intent":null})", "invalid type: null, expected string or map"},
        {R"({"program":"x","rows":1,"intent":"Take"})",
         "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
        {R"({"program":"x","rows":1,"intent":{}})", "invalid value: map, expected map with a single key"},
        {R"({"program":"x","rows":1,"intent":{"take":null,"viewer":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"program":"x","rows":1,"intent":{"take":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"program":"x","rows":1,"intent":{"nope":null}})",
         "unknown variant `nope`, expected one of `viewer`, `control`, `take`"},
        {R"({"program":"x","rows":1,"infos":[[]]})", "invalid length 0, expected struct Info with 4 elements"},
        {R"(null)", "invalid type: null, expected struct Req"},
        {R"("s")", R"(invalid type: string "s", expected struct Req)"},
        {R"(["x"])", "invalid length 2, expected struct Req with 10 elements"},
        {R"(["x",[],1,0,null,true,"take",{},null,[],7])", "invalid length 11, expected fewer elements in array"},
        // the first wrong member wins over a missing one
        {R"({"rows":true})", "invalid type: boolean `true`, expected u16"},
    };
    for (const auto& c : cases) EXPECT_EQ(err<demo::Req>(c.json), c.text) << c.json;
}

TEST(Engine, IntegerWidths) {
    // Each width's limit is accepted exactly and one past it is refused; "-0" reads as unsigned 0.
    EXPECT_EQ(*decode<std::uint64_t>(J("18446744073709551615")), 18446744073709551615ULL);
    EXPECT_EQ(decode<std::uint32_t>(J("4294967296")).error().fmt(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*decode<std::uint32_t>(J("4294967295")), 4294967295U);
    EXPECT_EQ(*decode<std::int32_t>(J("-2147483648")), -2147483648);
    EXPECT_EQ(*decode<std::uint64_t>(J("-0")), 0U);
    EXPECT_EQ(decode<std::uint64_t>(J("-1")).error().fmt(), "invalid value: integer `-1`, expected u64");
}

TEST(Engine, EnumForms) {
    EXPECT_EQ(*decode<demo::Intent>(J(R"("take")")), demo::Intent::Take);
    EXPECT_EQ(*decode<demo::Intent>(J(R"({"viewer":null})")), demo::Intent::Viewer);
    EXPECT_EQ(encode(demo::Intent::Viewer).dump(), R"("viewer")");
    // The expected-list wording follows the number of names: one name alone, two joined with "or",
    // and three or more separated by commas.
    auto two = kiv::json::enum_codec<demo::Intent, 2>({"a", "b"});
    EXPECT_EQ(two.read(J(R"("c")")).error().fmt(), "unknown variant `c`, expected `a` or `b`");
    auto one = kiv::json::enum_codec<demo::Intent, 1>({"a"});
    EXPECT_EQ(one.read(J(R"("c")")).error().fmt(), "unknown variant `c`, expected `a`");
}

TEST(Engine, EmptyLeftOutMember) {
    EXPECT_EQ(encode(demo::Tags{"a", {}}).dump(), R"({"name":"a"})");
    EXPECT_EQ(encode(demo::Tags{"a", {"x"}}).dump(), R"({"name":"a","tags":["x"]})");
    // Absent and empty lists decode alike in both forms, the positional one included.
    for (const char* text : {R"({"name":"a"})", R"({"name":"a","tags":[]})", R"(["a"])", R"(["a",[]])"}) {
        auto r = decode<demo::Tags>(J(text));
        ASSERT_TRUE(r) << text << ": " << r.error().fmt();
        EXPECT_TRUE(r->tags.empty()) << text;
    }
    auto r = decode<demo::Tags>(J(R"(["a",["x","y"]])"));
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(err<demo::Tags>(R"({"name":"a","tags":null})"), "invalid type: null, expected a sequence");
}

TEST(Engine, PositionalForm) {
    // A positional array may stop after its required members; the later defaulted ones take their
    // defaults.
    auto r = decode<demo::Req>(J(R"(["sh",[],24])"));
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->rows, 24);
    EXPECT_TRUE(r->ack);
    // Positions are fixed, so 24 lands in args, which expects a sequence.
    EXPECT_EQ(err<demo::Req>(R"(["sh",24])"), "invalid type: integer `24`, expected a sequence");
    auto i = decode<demo::Info>(J(R"([4])"));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->id, 4U);
    EXPECT_FALSE(i->by);
    // Info has four members, so a fifth element is refused.
    EXPECT_EQ(err<demo::Info>(R"([4,"e","b","v",1])"), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(err<demo::Info>(R"([4,"e","b","t"])"), "unknown variant `t`, expected `v` or `c`");
}

TEST(Engine, FlattenedRecord) {
    // Member order does not matter and the unknown "other" is skipped; role given as index 1
    // selects "busy".
    auto r = decode<demo::Reply>(J(R"({"by":"x","role":1,"id":7,"other":[]})"));
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->id, 7U);
    EXPECT_EQ(r->outcome.variant, 1U);
    EXPECT_EQ(r->outcome.by, "x");
    // Flattened members are written after id in write_into's order, with the role by name.
    EXPECT_EQ(encode(*r).dump(), R"({"id":7,"role":"busy","by":"x"})");
    EXPECT_EQ(err<demo::Reply>(R"({})"), "missing field `id`");
    EXPECT_EQ(err<demo::Reply>(R"({"id":1})"), "missing field `role`");
    EXPECT_EQ(err<demo::Reply>(R"({"id":1,"role":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(err<demo::Reply>(R"({"id":1,"role":-1})"), "invalid type: integer `-1`, expected variant identifier");
    EXPECT_EQ(err<demo::Reply>(R"({"id":1,"role":"Busy"})"), "unknown variant `Busy`, expected `plain` or `busy`");
    EXPECT_EQ(err<demo::Reply>(R"([1,"plain"])"), "invalid type: sequence, expected struct Reply");
}

TEST(Engine, RepeatedMembers) {
    // merged by the parser: last value wins, no error
    auto r = decode<demo::Info>(J(R"({"id":5,"id":6})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 6U);
    // kept by a strict parse: a declared member twice is refused, an undeclared one is not
    auto strict = [](std::string_view text) {
        // keep_all holds both occurrences, so the record walk sees the declared "id" twice; the
        // repeated undeclared "x" is ignored.
        auto r = kiv::json::decode_text<demo::Info>(text, kiv::json::Duplicates::keep_all);
        return r ? std::string("ok") : r.error().fmt();
    };
    EXPECT_EQ(strict(R"({"id":5,"id":6})"), "duplicate field `id`");
    EXPECT_EQ(strict(R"({"id":5,"x":1,"x":2})"), "ok");
    EXPECT_EQ(strict(R"([{"id":5}])"), "invalid type: map, expected u64");
    auto v = kiv::json::decode_text<demo::Req>(R"({"program":"p","rows":1,"addr":{"a":1,"b":2,"a":3}})",
                                               kiv::json::Duplicates::keep_all);
    ASSERT_TRUE(v) << v.error().fmt();
    // addr is a plain Value, so it is handed over merged: "a" keeps its first position and takes
    // its last value 3.
    EXPECT_EQ(v->addr.dump(), R"({"a":3,"b":2})");
}

}  // namespace
