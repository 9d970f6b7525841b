// perch: where the data folder, the identity files and each session's folder (its perch) are.
#pragma once
// The data folder, the fixed paths of the identity files in it, and the perch
// folder of a terminal session named from its endpoint name. These functions
// only compute paths: none reads, creates or checks a file or folder, and
// nothing is cached (every call looks at the environment again).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// PerchKind: how an endpoint name places its perch folder. Psyche and
// Numbered names are companions, nested inside their base name's folder.
enum class PerchKind {
    Plain = 0,
    Psyche = 1,    // ends in "-psyche" and is longer than 7 bytes
    Numbered = 2,  // its last "-w" stands above byte 0 and is followed by ASCII digits only
};

// The data folder: `KIV_HOME` when set, valid UTF-8 and not empty (unchanged,
// a relative value stays relative), else default_home_dir(). Stops the
// calling thread when no folder can be located at all.
std::filesystem::path home_dir();

// The data folder used when `KIV_HOME` gives none, first that applies:
// `LOCALAPPDATA`/kiv-core; `USERPROFILE`/AppData/Local/kiv-core (relative,
// just AppData/Local/kiv-core, when `USERPROFILE` is empty);
// `XDG_DATA_HOME`/kiv-core when absolute; `HOME`/.local/share/kiv-core; the
// password entry's home/.local/share/kiv-core. Variables must be valid UTF-8
// (and, except `USERPROFILE`, not empty). Stops the calling thread, with a
// text naming the variables tried, when none applies.
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();  // D/identity
std::filesystem::path epoch_path();    // D/identity/epoch
std::filesystem::path roster_path();   // D/identity/roster.json
std::filesystem::path subnet_path();   // D/identity/subnet.json
std::filesystem::path owlery_dir();    // D/owlery

// Whether the name is Numbered: its last "-w" starts above byte 0 and is
// followed by one or more bytes, all ASCII digits.
bool has_w_suffix(std::string_view name);

// The kind of an endpoint name (the Numbered test is made first).
PerchKind perch_kind(std::string_view name);

// The base name of a companion name ("a-psyche-psyche" -> "a-psyche",
// "main-w12" -> "main"); none for a Plain name. Never resolved further.
std::optional<std::string> base_perch_name(std::string_view name, PerchKind kind);

// The perch folder of `name` under `owlery`: owlery/NAME for a Plain name
// (a given base is ignored), owlery/BASE/nested/NAME for a companion, with
// the given base or else base_perch_name. None when the name, or a
// companion's base, is not one plain path component: empty, ".", "..", or
// holding a backslash, slash, colon or NUL.
std::optional<std::filesystem::path> perch_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                                  std::optional<std::string_view> base);

// perch_dir_in applied to owlery_dir().
std::optional<std::filesystem::path> perch_dir(std::string_view name, std::optional<std::string_view> base = {});

}  // namespace kiv
