/*
 * Checks the environment readers against the table of settings. Each variable has a form that says
 * which values it takes; a refused value or an unset variable gives the setting's fallback where
 * it has one, and no value otherwise. Texts are tried through env_text_of and counts through
 * parse_env_count and env_count_of, both given the value directly. env_text, env_present and
 * env_count read the live environment, so the one test that sets variables unsets them again.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

namespace kiv {
namespace {

// The unset result, spelled in the results' own type so the case table and EXPECT_EQ take it like
// any other value.
constexpr std::optional<std::string> NO_VALUE = std::nullopt;

TEST(Env, EachFormTakesItsValuesAndOtherwiseTheFallback) {
    struct Case {
        EnvVar var;
        std::optional<std::string_view> value;  // none: unset
        std::optional<std::string> got;
    };
    // A form name ends the first row of its form. Present and Bytes keep any bytes, the empty text
    // included. NonEmpty refuses only the empty text. Utf8 refuses bytes that are not UTF-8.
    // PathExt falls back to its list for those bytes or when unset, but keeps an empty value.
    const Case cases[] = {
        {EnvVar::KivWedgeTrace, "", ""},  // Present
        {EnvVar::KivWedgeTrace, "\xff", "\xff"},
        {EnvVar::KivWedgeTrace, std::nullopt, NO_VALUE},
        {EnvVar::ComputerName, "", ""},  // Bytes
        {EnvVar::ComputerName, "\xff", "\xff"},
        {EnvVar::ComputerName, std::nullopt, NO_VALUE},
        {EnvVar::XdgRuntimeDir, "/run/u", "/run/u"},  // NonEmpty
        {EnvVar::XdgRuntimeDir, "\xff", "\xff"},
        {EnvVar::XdgRuntimeDir, "", NO_VALUE},
        {EnvVar::KivNtpServer, "", ""},  // Utf8
        {EnvVar::KivNtpServer, "h\xc3\xa9:123", "h\xc3\xa9:123"},
        {EnvVar::KivNtpServer, "h\xff", NO_VALUE},
        {EnvVar::KivHome, "rel", "rel"},  // NonEmptyUtf8
        {EnvVar::KivHome, "", NO_VALUE},
        {EnvVar::KivHome, "\xc0\xaf", NO_VALUE},
        {EnvVar::PathExt, ".X", ".X"},  // Utf8 with a fallback
        {EnvVar::PathExt, "", ""},
        {EnvVar::PathExt, "\xff", ".COM;.EXE;.BAT;.CMD"},
        {EnvVar::PathExt, std::nullopt, ".COM;.EXE;.BAT;.CMD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(env_text_of(c.var, c.value), c.got)
            << env_setting(c.var).name << " " << (c.value ? std::string(*c.value) : "<unset>");
    }
}

// A count is decimal digits with at most one leading plus; leading zeros are read past. Spaces, a
// minus, a hex prefix and anything past UINT64_MAX are refused rather than wrapped:
// 18446744073709551616 is one too many.
TEST(Env, Counts) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> n;
    };
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"0012", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_env_count(c.text), c.n) << c.text;
    // A Count takes 0; a PositiveCount gives its fallback for it.
    EXPECT_EQ(env_count_of(EnvVar::KivInjectCommitDeadlineMs, "0"), 0u);
    // KivInputQueueDepth is a PositiveCount, so "0" gives 4096 just as unset does.
    EXPECT_EQ(env_count_of(EnvVar::KivInputQueueDepth, "0"), 4096u);
    EXPECT_EQ(env_count_of(EnvVar::KivInputQueueDepth, std::nullopt), 4096u);
    // A text that is no count, such as "x", gives the fallback, here 5000.
    EXPECT_EQ(env_count_of(EnvVar::KivInjectCommitDeadlineMs, "x"), 5000u);
    // The fallbacks are constant expressions, checked when compiling.
    static_assert(env_count_fallback(EnvVar::KivInputQueueDepth) == 4096);
    static_assert(env_count_fallback(EnvVar::KivInjectCommitDeadlineMs) == 5000);
}

// The readers look at the environment at each call.
TEST(Env, ReadersSeeTheEnvironmentNow) {
    ::setenv("KIV_NTP_SERVER", "127.0.0.1:9", 1);
    EXPECT_EQ(env_text(EnvVar::KivNtpServer), "127.0.0.1:9");
    EXPECT_TRUE(env_present(EnvVar::KivNtpServer));
    ::setenv("KIV_NTP_SERVER", "\xff", 1);
    // A value that is not UTF-8 is no text, yet the variable still counts as present: presence
    // does not depend on the form.
    EXPECT_EQ(env_text(EnvVar::KivNtpServer), NO_VALUE);
    EXPECT_TRUE(env_present(EnvVar::KivNtpServer));
    ::unsetenv("KIV_NTP_SERVER");
    EXPECT_EQ(env_text(EnvVar::KivNtpServer), NO_VALUE);
    EXPECT_FALSE(env_present(EnvVar::KivNtpServer));

    ::setenv("KIV_INPUT_QUEUE_DEPTH", "+8", 1);
    EXPECT_EQ(env_count(EnvVar::KivInputQueueDepth), 8u);
    ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
    EXPECT_EQ(env_count(EnvVar::KivInputQueueDepth), 4096u);
}

TEST(Env, EveryVariableHasOneEntry) {
    std::set<std::string_view> names;
    // insert gives false for a name already seen, so each duplicate fails with its name printed.
    for (const EnvSetting& s : ENV_SETTINGS) EXPECT_TRUE(names.insert(s.name).second) << s.name;
}

}  // namespace
}  // namespace kiv
