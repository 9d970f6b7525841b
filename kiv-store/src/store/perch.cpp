// perch: where the data folder, the identity files and each session's folder (its perch) are.
#include "store/perch.h"

#include "base/account.h"
#include "base/env.h"
#include "base/thread.h"
#include "base/utf8.h"

namespace kiv {

namespace {

std::optional<std::string> password_home() {
    auto home = account_home_dir();
    // An empty or non-UTF-8 account home counts as none, so default_home_dir goes on to stop the
    // thread.
    if (!home || home->empty() || !is_valid_utf8(*home)) return std::nullopt;
    return home;
}

bool is_plain_component(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    // The view has an explicit length of 4 so that it holds the NUL byte, where a plain literal
    // would end.
    return s.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto v = env_text(EnvVar::KivHome)) return std::filesystem::path(*v);
    return default_home_dir();
}

std::filesystem::path default_home_dir() {
    if (auto v = env_text(EnvVar::LocalAppData)) return std::filesystem::path(*v) / "kiv-core";
    if (auto v = env_text(EnvVar::UserProfile)) return std::filesystem::path(*v) / "AppData" / "Local" / "kiv-core";
    // A relative XDG_DATA_HOME is skipped and the search goes on to HOME.
    if (auto v = env_text(EnvVar::XdgDataHome); v && std::filesystem::path(*v).is_absolute()) {
        return std::filesystem::path(*v) / "kiv-core";
    }
    if (auto v = env_text(EnvVar::Home)) return std::filesystem::path(*v) / ".local" / "share" / "kiv-core";
    if (auto v = password_home()) return std::filesystem::path(*v) / ".local" / "share" / "kiv-core";
    // Reached only when every source fails; no return follows, since the calling thread stops
    // here.
    stop_thread(
        "no data folder: KIV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME and HOME give none, "
        "and the password entry has no home folder");
}

std::filesystem::path identity_dir() { return home_dir() / "identity"; }
std::filesystem::path epoch_path() { return identity_dir() / "epoch"; }
std::filesystem::path roster_path() { return identity_dir() / "roster.json"; }
std::filesystem::path subnet_path() { return identity_dir() / "subnet.json"; }
std::filesystem::path owlery_dir() { return home_dir() / "owlery"; }

bool has_w_suffix(std::string_view name) {
    // Only the last "-w" counts, and a match at byte 0 would leave no base, so "-w5" is not
    // Numbered. Example: "main-w12" finds at = 4 and digits "12", giving true; "a-w1-x" finds at =
    // 1 and digits "1-x", giving false.
    const std::size_t at = name.rfind("-w");
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = name.substr(at + 2);
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

PerchKind perch_kind(std::string_view name) {
    // Numbered is tested first, so "x-psyche-w3" is Numbered; "-psyche" alone, at 7 bytes, is
    // Plain.
    if (has_w_suffix(name)) return PerchKind::Numbered;
    if (name.size() > 7 && name.ends_with("-psyche")) return PerchKind::Psyche;
    return PerchKind::Plain;
}

std::optional<std::string> base_perch_name(std::string_view name, PerchKind kind) {
    switch (kind) {
        case PerchKind::Plain: return std::nullopt;
        case PerchKind::Psyche:
            // The kind comes from the caller and may not fit the name, so each case checks the
            // name again.
            if (!name.ends_with("-psyche")) return std::nullopt;
            return std::string(name.substr(0, name.size() - 7));
        case PerchKind::Numbered:
            if (!has_w_suffix(name)) return std::nullopt;
            return std::string(name.substr(0, name.rfind("-w")));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> perch_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                                  std::optional<std::string_view> base) {
    const PerchKind kind = perch_kind(name);
    // Checked before any path is built, since a slash or ".." in the name would lead outside the
    // owlery folder.
    if (!is_plain_component(name)) return std::nullopt;
    if (kind == PerchKind::Plain) return owlery / std::string(name);
    std::string base_name;
    if (base) {
        base_name = std::string(*base);
    } else if (auto b = base_perch_name(name, kind)) {
        base_name = std::move(*b);
    } else {
        return std::nullopt;
    }
    // A base given by the caller is checked here as well. Example: "main-w12" with no base gives
    // owlery/main/nested/main-w12.
    if (!is_plain_component(base_name)) return std::nullopt;
    return owlery / base_name / "nested" / std::string(name);
}

std::optional<std::filesystem::path> perch_dir(std::string_view name, std::optional<std::string_view> base) {
    return perch_dir_in(owlery_dir(), name, base);
}

}  // namespace kiv
