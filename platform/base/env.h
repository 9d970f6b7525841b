#pragma once
// The settings the program takes from its environment. ENV_SETTINGS names
// every variable it reads, the form of value it takes and what applies
// otherwise; env_text, env_count and env_present are the only readers of
// these settings (children are handed the environment whole, which is not
// reading a setting). A value its variable's form refuses counts as
// unset. Nothing is kept between calls: each reads the environment again,
// and a reader that must see one value for the life of the process keeps
// the first itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// EnvVar: one variable of the table (its entry's index).
enum class EnvVar : std::uint8_t {
    KivHome,
    LocalAppData,
    UserProfile,
    XdgDataHome,
    Home,
    XdgRuntimeDir,
    KivWedgeTrace,
    KivNtpServer,
    ComputerName,
    Path,
    PathExt,
    KivInputQueueDepth,
    KivInjectCommitDeadlineMs,
};

// EnvForm: which values a variable takes.
enum class EnvForm : std::uint8_t {
    Present,        // being set is the value: any value, even empty or not UTF-8
    Bytes,          // any value, even empty or not UTF-8
    NonEmpty,       // any value but the empty one
    Utf8,           // valid UTF-8, the empty value too
    NonEmptyUtf8,   // valid UTF-8 and not empty
    Count,          // decimal digits after an optional "+", nothing else, at most 2^64 - 1
    PositiveCount,  // a Count above 0
};

// EnvSetting: one variable. `fallback` is the value taken when the variable
// is unset or refused, in the variable's own form; none where its reader
// decides (the comment of the entry says what it does).
struct EnvSetting {
    EnvVar var;
    std::string_view name;
    EnvForm form;
    std::optional<std::string_view> fallback;
};

inline constexpr std::array ENV_SETTINGS = {
    // The data folder, as given (a relative value stays relative); otherwise
    // the first of the next four that applies, then the account entry's home
    // folder + .local/share/kiv-core (kiv-store perch.h).
    EnvSetting{EnvVar::KivHome, "KIV_HOME", EnvForm::NonEmptyUtf8, std::nullopt},
    EnvSetting{EnvVar::LocalAppData, "LOCALAPPDATA", EnvForm::NonEmptyUtf8, std::nullopt},  // + kiv-core
    // + AppData/Local/kiv-core; an empty value leaves that relative path.
    EnvSetting{EnvVar::UserProfile, "USERPROFILE", EnvForm::Utf8, std::nullopt},
    // + kiv-core, only when it is an absolute path.
    EnvSetting{EnvVar::XdgDataHome, "XDG_DATA_HOME", EnvForm::NonEmptyUtf8, std::nullopt},
    EnvSetting{EnvVar::Home, "HOME", EnvForm::NonEmptyUtf8, std::nullopt},  // + .local/share/kiv-core
    // + kiv-core: the local sockets' folder; otherwise /tmp/kiv-core-<uid>.
    EnvSetting{EnvVar::XdgRuntimeDir, "XDG_RUNTIME_DIR", EnvForm::NonEmpty, std::nullopt},
    // Turns the structured wedge traces on; read once per process.
    EnvSetting{EnvVar::KivWedgeTrace, "KIV_WEDGE_TRACE", EnvForm::Present, std::nullopt},
    // The pairing clock's one time server, "host:port", or "off" for none;
    // otherwise the built-in servers. Read only while the correction is on.
    EnvSetting{EnvVar::KivNtpServer, "KIV_NTP_SERVER", EnvForm::Utf8, std::nullopt},
    // The machine label, trimmed; a set value decides even when it gives no
    // label (blank or not UTF-8); unset, the host name does.
    EnvSetting{EnvVar::ComputerName, "COMPUTERNAME", EnvForm::Bytes, std::nullopt},
    // The folders a session's program name is looked up in, ":"-separated;
    // unset, none.
    EnvSetting{EnvVar::Path, "PATH", EnvForm::Bytes, std::nullopt},
    // The extensions tried on a program name without one, ";"-separated.
    EnvSetting{EnvVar::PathExt, "PATHEXT", EnvForm::Utf8, ".COM;.EXE;.BAT;.CMD"},
    // The capacity of each session's input queue, in chunks.
    EnvSetting{EnvVar::KivInputQueueDepth, "KIV_INPUT_QUEUE_DEPTH", EnvForm::PositiveCount, "4096"},
    // Milliseconds an injection keeps the input floor while no commit comes.
    EnvSetting{EnvVar::KivInjectCommitDeadlineMs, "KIV_INJECT_COMMIT_DEADLINE_MS", EnvForm::Count, "5000"},
};

constexpr const EnvSetting& env_setting(EnvVar var) { return ENV_SETTINGS[static_cast<std::size_t>(var)]; }

// Each entry stands at its variable's index.
constexpr bool env_settings_in_order() {
    for (std::size_t i = 0; i < ENV_SETTINGS.size(); ++i) {
        if (static_cast<std::size_t>(ENV_SETTINGS[i].var) != i) return false;
    }
    return true;
}
static_assert(env_settings_in_order());

// The number a Count value stands for; none for anything else (no digits, a
// sign other than one leading "+", any other byte, more than 2^64 - 1).
constexpr std::optional<std::uint64_t> parse_env_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The fallback of a Count or PositiveCount variable.
constexpr std::uint64_t env_count_fallback(EnvVar var) { return *parse_env_count(*env_setting(var).fallback); }

// The value a variable takes from `value` (none: unset) by its form, else its
// fallback; none when neither gives one. A Present variable's value is kept
// as it is.
std::optional<std::string> env_text_of(EnvVar var, std::optional<std::string_view> value);
// The same for a Count or PositiveCount variable, as its number.
std::uint64_t env_count_of(EnvVar var, std::optional<std::string_view> value);

// env_text_of and env_count_of applied to the process environment now.
std::optional<std::string> env_text(EnvVar var);
std::uint64_t env_count(EnvVar var);
// Whether the variable is set now, whatever its value.
bool env_present(EnvVar var);

}  // namespace kiv
