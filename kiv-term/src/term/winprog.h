// winprog: program resolution for spawn requests: PATH and PATHEXT lookup, script interpreters.
#pragma once
// Program resolution: from the program of a spawn request (bare name, name
// with an extension, or path) works out what to execute and which arguments
// to put in front of the request's arguments. Lookup tries each PATH folder
// with each PATHEXT extension, as a command prompt would; a command script
// runs under "cmd.exe", a PowerShell script under "powershell.exe". Both
// variables are read afresh at every call; nothing is cached and nothing
// here fails.
//
// On this platform a name's separator is "/", PATH splits at ":" and folders
// join with "/"; letter case of file names is significant.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Resolved: what to start: the program file or interpreter and its leading
// arguments (possibly none).
struct Resolved {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Resolved&) const = default;
};

// ProgramKind: the outcome of a search: run the file itself (Exe), a "cmd" or
// "bat" script (Script), a "ps1" script (PowerShell), or nothing was found.
struct ProgramKind {
    enum class Kind { Exe, Script, PowerShell, NotFound };
    Kind kind = Kind::NotFound;
    std::string path;  // empty for NotFound

    static ProgramKind exe(std::string p) { return {Kind::Exe, std::move(p)}; }
    static ProgramKind script(std::string p) { return {Kind::Script, std::move(p)}; }
    static ProgramKind powershell(std::string p) { return {Kind::PowerShell, std::move(p)}; }
    static ProgramKind not_found() { return {Kind::NotFound, {}}; }
    bool operator==(const ProgramKind&) const = default;
};

// The program and leading arguments for `name`, from PATH and PATHEXT.
Resolved resolve_program(std::string_view name);

// Searches for `name` in `dirs` with `exts` (see the .cpp for the order).
ProgramKind lookup_program(std::string_view name, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts);

// Script for "cmd"/"bat", PowerShell for "ps1", Exe for anything else;
// `ext` is lower-case without its dot.
ProgramKind classify_program(std::string path, std::string_view ext);

// The extensions of PATHEXT (".COM;.EXE;.BAT;.CMD" when unset or not valid
// UTF-8): pieces between ";", trimmed of white space, empty ones dropped, a
// "." put in front where missing; order and letter case kept.
std::vector<std::string> pathext_list();

// The folders of PATH in order (empty when unset); empty entries are kept and
// stand for the current folder.
std::vector<std::string> path_dirs();

// The text after the last separator (the whole name without one).
std::string file_name_part(std::string_view name);
// The text before the last separator; absent without one.
std::optional<std::string> dir_part(std::string_view name);
// The lower-cased (ASCII) text after the last "." of the file name part;
// absent without a "." or when the only candidate dot starts the file name.
std::optional<std::string> extension_of(std::string_view name);

}  // namespace kiv
