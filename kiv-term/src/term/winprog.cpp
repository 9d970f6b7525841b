// winprog: program resolution for spawn requests: PATH and PATHEXT lookup, script interpreters.
#include "term/winprog.h"

#include <cstdint>

#include "base/env.h"
#include "base/file.h"
#include "base/utf8.h"

namespace kiv {
namespace {

constexpr char SEPARATOR = '/';

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string join(std::string_view folder, std::string_view file) {
    std::string out(folder);
    if (!out.empty() && out.back() != SEPARATOR) out += SEPARATOR;
    out += file;
    return out;
}

// A candidate exists when it is there (following links) and is no folder;
// any failure to look counts as missing.
bool exists_as_file(const std::string& path) {
    const auto kind = path_kind(path, Links::Follow);
    return kind && *kind != PathKind::Missing && *kind != PathKind::Folder;
}

// The lower-cased extension of the final component of a found candidate, or
// the empty text when it has none.
std::string candidate_extension(std::string_view path) {
    return extension_of(path).value_or(std::string());
}

}  // namespace

std::string file_name_part(std::string_view name) {
    size_t at = name.rfind(SEPARATOR);
    return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

std::optional<std::string> dir_part(std::string_view name) {
    size_t at = name.rfind(SEPARATOR);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(0, at));
}

std::optional<std::string> extension_of(std::string_view name) {
    std::string file = file_name_part(name);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return ascii_lower(std::string_view(file).substr(dot + 1));
}

ProgramKind classify_program(std::string path, std::string_view ext) {
    if (ext == "cmd" || ext == "bat") return ProgramKind::script(std::move(path));
    if (ext == "ps1") return ProgramKind::powershell(std::move(path));
    return ProgramKind::exe(std::move(path));
}

std::vector<std::string> pathext_list() {
    const std::string value = *env_text(EnvVar::PathExt);  // it has a fallback
    const std::string_view text = value;
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(';', start);
        if (at == std::string_view::npos) at = text.size();
        std::string_view piece = trim_unicode(text.substr(start, at - start));
        if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
        start = at + 1;
    }
    return out;
}

std::vector<std::string> path_dirs() {
    const std::optional<std::string> value = env_text(EnvVar::Path);
    if (!value) return {};
    const std::string_view text = *value;
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(':', start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

ProgramKind lookup_program(std::string_view name, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts) {
    // A name that carries an extension is taken as written: no search.
    if (auto ext = extension_of(name)) return classify_program(std::string(name), *ext);

    std::string file = file_name_part(name);
    std::optional<std::string> dir = dir_part(name);
    // The folder is searched with its separator kept, so "/prog" looks in "/"
    // rather than in the current folder.
    std::vector<std::string> own;
    if (dir) own.emplace_back(name.substr(0, dir->size() + 1));
    const std::vector<std::string>& search = dir ? own : dirs;

    // Folder-major: every extension in one folder before the next folder.
    for (const auto& folder : search) {
        for (const auto& e : exts) {
            std::string candidate = join(folder, file + e);
            if (exists_as_file(candidate)) return classify_program(candidate, candidate_extension(candidate));
        }
    }
    // Only then the bare name, which can only run as itself.
    if (dir) {
        std::string path(name);
        if (exists_as_file(path)) return ProgramKind::exe(std::move(path));
    } else {
        for (const auto& folder : dirs) {
            std::string candidate = join(folder, file);
            if (exists_as_file(candidate)) return ProgramKind::exe(std::move(candidate));
        }
    }
    return ProgramKind::not_found();
}

Resolved resolve_program(std::string_view name) {
    ProgramKind found = lookup_program(name, path_dirs(), pathext_list());
    switch (found.kind) {
        case ProgramKind::Kind::Script: return Resolved{"cmd.exe", {"/d", "/c", found.path}};
        case ProgramKind::Kind::PowerShell: return Resolved{"powershell.exe", {"-NoProfile", "-File", found.path}};
        case ProgramKind::Kind::Exe: return Resolved{found.path, {}};
        case ProgramKind::Kind::NotFound: break;
    }
    return Resolved{std::string(name), {}};
}

}  // namespace kiv
