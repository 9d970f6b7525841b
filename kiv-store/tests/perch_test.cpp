// perch tests: where the data folder, the identity files and each session's folder (its perch) are.
#include "store/perch.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
public:
    // Records each named variable's current value, or nullopt when it is unset, so the destructor
    // can tell a variable that was empty from one that was absent.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    // A variable that was unset before is unset again rather than set to an empty string, so later
    // tests see the environment unchanged.
    ~EnvGuard() {
        for (auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
    }
    // set and unset record nothing; only the names given to the constructor are restored, so a
    // test must list every variable it changes.
    static void set(const char* n, const char* v) { ::setenv(n, v, 1); }
    static void unset(const char* n) { ::unsetenv(n); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The five variables these tests change, guarded together so each test starts from, and returns
// to, the caller's environment.
const auto ALL_VARS = {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"};

TEST(Perch, PerchFolderTable) {
    struct Case {
        std::string name;
        std::optional<std::string> base;
        PerchKind kind;
        std::optional<std::string> folder;  // relative to the owlery folder "o"
    };
    using std::nullopt;
    // Built with an explicit length because the literal read as a C string would stop after "a";
    // this name holds a real NUL byte.
    const std::string nul_name("a\0b", 3);
    // The last suffix decides the kind: "x-psyche-w3" is Numbered with base "x-psyche". A -w
    // suffix needs a non-empty base and only ASCII digits after it, so "-w5" and "a-w5x" stay
    // Plain. An empty name, ".", "..", a separator, a colon, a NUL, or a derived or given base
    // that is not usable gives no folder. A given base replaces the derived one for a Numbered
    // name but leaves a Plain name alone.
    const Case cases[] = {
        {"main", nullopt, PerchKind::Plain, "o/main"},
        {"main-w3", nullopt, PerchKind::Numbered, "o/main/nested/main-w3"},
        {"main-psyche", nullopt, PerchKind::Psyche, "o/main/nested/main-psyche"},
        {"-w5", nullopt, PerchKind::Plain, "o/-w5"},
        {"a-w", nullopt, PerchKind::Plain, "o/a-w"},
        {"a-w5x", nullopt, PerchKind::Plain, "o/a-w5x"},
        {"a-w1-w", nullopt, PerchKind::Plain, "o/a-w1-w"},
        {"a-w\xd9\xa3", nullopt, PerchKind::Plain, "o/a-w\xd9\xa3"},  // an Arabic-Indic digit is no digit
        {"a-w-w1", nullopt, PerchKind::Numbered, "o/a-w/nested/a-w-w1"},
        {"a-w12-psyche", nullopt, PerchKind::Psyche, "o/a-w12/nested/a-w12-psyche"},
        {"x-psyche-w3", nullopt, PerchKind::Numbered, "o/x-psyche/nested/x-psyche-w3"},
        {"a-psyche-psyche", nullopt, PerchKind::Psyche, "o/a-psyche/nested/a-psyche-psyche"},
        {"-psyche", nullopt, PerchKind::Plain, "o/-psyche"},
        {"a-psyche", nullopt, PerchKind::Psyche, "o/a/nested/a-psyche"},
        {"main-w1", "other", PerchKind::Numbered, "o/other/nested/main-w1"},
        {"main", "other", PerchKind::Plain, "o/main"},
        {"..-psyche", nullopt, PerchKind::Psyche, nullopt},
        {"..-w1", nullopt, PerchKind::Numbered, nullopt},
        {"", nullopt, PerchKind::Plain, nullopt},
        {".", nullopt, PerchKind::Plain, nullopt},
        {"..", nullopt, PerchKind::Plain, nullopt},
        {"a/b", nullopt, PerchKind::Plain, nullopt},
        {"a\\b", nullopt, PerchKind::Plain, nullopt},
        {"c:x", nullopt, PerchKind::Plain, nullopt},
        {nul_name, nullopt, PerchKind::Plain, nullopt},
        {"a-w1", std::string("b\0c", 3), PerchKind::Numbered, nullopt},
        {"a-w1", "x/y", PerchKind::Numbered, nullopt},
        {"a-w1", "", PerchKind::Numbered, nullopt},
        {"a b \xe2\x82\xac", nullopt, PerchKind::Plain, "o/a b \xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(perch_kind(c.name), c.kind);
        // has_w_suffix must agree with the Numbered kind, so "a-w12-psyche" counts as Psyche, not
        // as having the suffix.
        EXPECT_EQ(has_w_suffix(c.name), c.kind == PerchKind::Numbered);
        // The view points into c.base, which outlives the call below.
        std::optional<std::string_view> base;
        if (c.base) base = *c.base;
        auto got = perch_dir_in("o", c.name, base);
        // An ASSERT, so a case that wrongly gets no folder stops before the folder is compared.
        ASSERT_EQ(got.has_value(), c.folder.has_value());
        if (got) {
            EXPECT_EQ(got->string(), *c.folder);
        }
    }
}

// Only the last suffix is stripped, so "a-w-w1" keeps "a-w"; a Plain name has no base.
TEST(Perch, BaseNames) {
    EXPECT_EQ(base_perch_name("main-w12", PerchKind::Numbered), "main");
    EXPECT_EQ(base_perch_name("a-w-w1", PerchKind::Numbered), "a-w");
    EXPECT_EQ(base_perch_name("a-psyche-psyche", PerchKind::Psyche), "a-psyche");
    EXPECT_EQ(base_perch_name("main", PerchKind::Plain), std::nullopt);
}

// Every identity file and the owlery folder are joined below the KIV_HOME value exactly as given,
// leading and trailing spaces included.
TEST(Perch, HomeFromKivHome) {
    EnvGuard guard(ALL_VARS);
    EnvGuard::set("KIV_HOME", " rel/dir ");
    EXPECT_EQ(home_dir().string(), " rel/dir ") << "taken unchanged, not trimmed";
    EXPECT_EQ(identity_dir().string(), " rel/dir /identity");
    EXPECT_EQ(epoch_path().string(), " rel/dir /identity/epoch");
    EXPECT_EQ(roster_path().string(), " rel/dir /identity/roster.json");
    EXPECT_EQ(subnet_path().string(), " rel/dir /identity/subnet.json");
    EXPECT_EQ(owlery_dir().string(), " rel/dir /owlery");
    EXPECT_EQ(perch_dir("main-w2")->string(), " rel/dir /owlery/main/nested/main-w2");
}

// The variables are set from lowest precedence up, and each step shows the new one winning. HOME
// is followed by an absolute XDG_DATA_HOME, then USERPROFILE (even empty), then a non-empty
// LOCALAPPDATA, then a non-empty UTF-8 KIV_HOME.
TEST(Perch, HomeFallbackOrder) {
    EnvGuard guard(ALL_VARS);
    for (const char* n : ALL_VARS) EnvGuard::unset(n);
    EnvGuard::set("HOME", "/h/u");
    EnvGuard::set("KIV_HOME", "");
    EXPECT_EQ(home_dir().string(), "/h/u/.local/share/kiv-core") << "no Windows variable: no stop";
    EnvGuard::set("KIV_HOME", "\xff\xfe");
    EXPECT_EQ(home_dir().string(), "/h/u/.local/share/kiv-core") << "KIV_HOME that is not UTF-8 is ignored";
    EnvGuard::set("XDG_DATA_HOME", "relative/x");
    EXPECT_EQ(home_dir().string(), "/h/u/.local/share/kiv-core") << "a relative XDG_DATA_HOME is ignored";
    EnvGuard::set("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(home_dir().string(), "/x/data/kiv-core");
    EnvGuard::set("USERPROFILE", "");
    EXPECT_EQ(home_dir().string(), "AppData/Local/kiv-core") << "an empty USERPROFILE gives a relative folder";
    EnvGuard::set("USERPROFILE", "/p/u");
    EXPECT_EQ(home_dir().string(), "/p/u/AppData/Local/kiv-core");
    EnvGuard::set("LOCALAPPDATA", "");
    EXPECT_EQ(home_dir().string(), "/p/u/AppData/Local/kiv-core");
    EnvGuard::set("LOCALAPPDATA", "/l/a");
    EXPECT_EQ(home_dir().string(), "/l/a/kiv-core");
    // KIV_HOME still holds bytes that are not UTF-8 here, so default_home_dir and home_dir agree.
    EXPECT_EQ(default_home_dir().string(), "/l/a/kiv-core");
    EnvGuard::set("KIV_HOME", "/k");
    EXPECT_EQ(home_dir().string(), "/k");
}

// With all five variables unset, only the shape is checked, since the home folder found differs
// from machine to machine.
TEST(Perch, HomeFromPasswordEntry) {
    EnvGuard guard(ALL_VARS);
    for (const char* n : ALL_VARS) EnvGuard::unset(n);
    const std::string home = home_dir().string();
    EXPECT_TRUE(home.ends_with("/.local/share/kiv-core")) << home;
    EXPECT_TRUE(home.starts_with("/")) << home;
}

}  // namespace
}  // namespace kiv
