/*
 * Turns a CommandBuilder into the program file and working folder the child needs. The constructor
 * copies this process's environment through env(), which does a linear, case-sensitive scan of a
 * vector of pairs: a name keeps the position where it was first set and takes its latest value.
 * find_program_file walks PATH with split and join, tries PATHEXT suffixes through with_extension,
 * and checks each candidate with stat. Every result goes through absolute, which prefixes getcwd's
 * folder to a relative path. choose_working_folder checks the command's own folder first, then
 * HOME.
 */
#include "pty/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace kiv::pty {
namespace {

bool is_regular_file(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty pieces are kept: "a::b" gives {"a", "", "b"}, "" gives {""}, and a trailing separator
// gives a trailing empty piece.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::string& folder, const std::string& file) {
    // An empty PATH entry yields the bare name, which absolute later ties to the current folder.
    if (folder.empty()) return file;
    if (folder.back() == '/') return folder + file;
    return folder + "/" + file;
}

// `path` with its extension (after the last "." of the final component that
// is not its first character) replaced by `ext`, which starts with its dot.
std::string with_extension(const std::string& path, std::string_view ext) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // For example, "/usr/bin/tool.sh" becomes "/usr/bin/tool.EXE", and "a.b/tool" becomes
    // "a.b/tool.EXE" because its only dot lies before the final component. "/usr/bin/.profile"
    // becomes "/usr/bin/.profile.EXE" because a leading dot is not an extension.
    std::string stem = (dot != std::string::npos && dot > base) ? path.substr(0, dot) : path;
    return stem + std::string(ext);
}

std::string current_folder() {
    std::string buf(PATH_MAX, '\0');
    // The buffer starts at PATH_MAX bytes and doubles on each ERANGE; any other error gives an
    // empty result.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    // Cuts the buffer at the NUL that getcwd wrote.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

std::string absolute(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::string here = current_folder();
    // When the current folder cannot be read, the path stays relative.
    if (here.empty()) return path;
    return join(here, path);
}

}  // namespace

CommandBuilder::CommandBuilder(std::string program) {
    argv_.push_back(std::move(program));
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        // Entries without "=" or with an empty name are skipped; the value is split at the first
        // "=", so "A=b=c" sets A to "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        env(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
}

void CommandBuilder::arg(std::string value) { argv_.push_back(std::move(value)); }

void CommandBuilder::cwd(std::string folder) { cwd_ = std::move(folder); }

void CommandBuilder::env(std::string name, std::string value) {
    for (auto& [n, v] : env_) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    env_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> CommandBuilder::get_env(std::string_view name) const {
    for (const auto& [n, v] : env_) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::string find_program_file(const CommandBuilder& cmd, const std::string& name) {
    // Any name holding "/", "./x" included, skips the search.
    if (name.find('/') != std::string::npos) return absolute(name);
    if (name.empty()) return name;
    // Without a match the name itself is the file, taken against this
    // process's folder like every other relative result: left relative, exec
    // would look in the child's working folder, which the search never saw.
    auto path = cmd.get_env("PATH");
    if (!path) return absolute(name);
    std::vector<std::string> exts;
    if (auto pathext = cmd.get_env("PATHEXT")) {
        // Entries without a leading dot are dropped, so ".COM;BAT;.EXE" gives {".COM", ".EXE"}; a
        // PATHEXT that is set but empty adds no extension at all, unlike an unset one.
        for (auto& piece : split(*pathext, ';')) {
            if (!piece.empty() && piece.front() == '.') exts.push_back(piece);
        }
    } else {
        exts.push_back(".EXE");
    }
    // A PATH set to "" splits into {""}, so only the current folder is searched.
    for (const auto& folder : split(*path, ':')) {
        std::string candidate = join(folder, name);
        if (is_regular_file(candidate)) return absolute(candidate);
        for (const auto& ext : exts) {
            std::string other = with_extension(candidate, ext);
            if (is_regular_file(other)) return absolute(other);
        }
    }
    return absolute(name);
}

std::optional<std::string> choose_working_folder(const CommandBuilder& cmd) {
    // A folder that is set but missing falls back to HOME without any error.
    if (cmd.cwd() && is_folder(*cmd.cwd())) return *cmd.cwd();
    if (auto home = cmd.get_env("HOME"); home && is_folder(std::string(*home))) return std::string(*home);
    return std::nullopt;
}

}  // namespace kiv::pty
