/*
 * Checks how decode_attach_intent reads JSON: each input is parsed, decoded, and its outcome
 * turned into one text (the variant's name or the exact error message) that is compared with a
 * table. The cases show the lower-case names accepted as a string or as the only key of an object
 * whose value is null, and every other shape refused with its own message.
 */
#include "net/attach.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace {

using kiv::AttachIntent;
using kiv::decode_attach_intent;

// Parser failures, decode errors and variants all end up as text, so each case needs one
// comparison; "unparsable test input" flags a broken table entry rather than a decoder result.
std::string read_text(std::string_view json) {
    auto v = kiv::json::parse(json);
    if (!v) return "unparsable test input";
    auto r = decode_attach_intent(*v);
    if (!r) return r.error().fmt();
    switch (*r) {
        case AttachIntent::Viewer: return "Viewer";
        case AttachIntent::Control: return "Control";
        case AttachIntent::Take: return "Take";
    }
    // Reached only when the decoded value is none of the three enumerators.
    return "out of range";
}

TEST(AttachIntent, ReadsNamesAndObjectFormsAndRefusesTheRest) {
    struct Case {
        std::string_view json;
        std::string want;
    };
    const Case cases[] = {
        {R"("viewer")", "Viewer"},
        {R"("control")", "Control"},
        {R"("take")", "Take"},
        {R"({"take":null})", "Take"},
        {R"({"viewer":null})", "Viewer"},
        {R"("Viewer")", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
        {R"("takeover")", "unknown variant `takeover`, expected one of `viewer`, `control`, `take`"},
        {R"("")", "unknown variant ``, expected one of `viewer`, `control`, `take`"},
        {R"({"Take":null})", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"take":null,"viewer":null})", "invalid value: map, expected map with a single key"},
        {R"({"take":1})", "invalid type: integer `1`, expected unit"},
        {R"({"take":"x"})", R"(invalid type: string "x", expected unit)"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"(["take"])", "invalid type: sequence, expected string or map"},
    };
    // Streams the input into any failure message, so a failing case names its JSON.
    for (const auto& c : cases) EXPECT_EQ(read_text(c.json), c.want) << c.json;
}

}  // namespace
