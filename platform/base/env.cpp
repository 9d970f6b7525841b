/*
 * Reads a setting from the process environment through its table entry, checks the value against
 * the entry's form, and falls back to the entry's default when the variable is unset or refused;
 * the _of variants take the value as given, so the same rules apply to a value not read from the
 * environment.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace kiv {

namespace {

std::optional<std::string_view> raw_value(EnvVar var) {
    // getenv needs a NUL-terminated name, which a string_view does not promise.
    const std::string name(env_setting(var).name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool form_takes(EnvForm form, std::string_view value) {
    switch (form) {
        case EnvForm::Present:
        case EnvForm::Bytes: return true;
        case EnvForm::NonEmpty: return !value.empty();
        case EnvForm::Utf8: return is_valid_utf8(value);
        case EnvForm::NonEmptyUtf8: return !value.empty() && is_valid_utf8(value);
        case EnvForm::Count: return parse_env_count(value).has_value();
        // A refused value reads as 0 here, so both 0 and bad text are refused.
        case EnvForm::PositiveCount: return parse_env_count(value).value_or(0) > 0;
    }
    return false;
}

}  // namespace

std::optional<std::string> env_text_of(EnvVar var, std::optional<std::string_view> value) {
    const EnvSetting& setting = env_setting(var);
    if (value && form_takes(setting.form, *value)) return std::string(*value);
    if (setting.fallback) return std::string(*setting.fallback);
    return std::nullopt;
}

std::uint64_t env_count_of(EnvVar var, std::optional<std::string_view> value) {
    // The form has already accepted the value, so parse_env_count gives a number here.
    if (value && form_takes(env_setting(var).form, *value)) return *parse_env_count(*value);
    return env_count_fallback(var);
}

std::optional<std::string> env_text(EnvVar var) { return env_text_of(var, raw_value(var)); }

std::uint64_t env_count(EnvVar var) { return env_count_of(var, raw_value(var)); }

bool env_present(EnvVar var) { return raw_value(var).has_value(); }

}  // namespace kiv
