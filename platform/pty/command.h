#pragma once
// CommandBuilder: what a child on a pseudo-terminal is to run: the program,
// its argument list (the program first), an optional working folder and the
// whole environment the child receives. A new command starts from this
// process's own environment; setting a variable replaces one of the same
// (case-sensitive) name or adds one, and nothing is ever removed.
//
// The helpers below turn a command into the concrete program file and
// working folder before the child starts, so the child itself only has to exec.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::pty {

class CommandBuilder {
public:
    explicit CommandBuilder(std::string program);

    void arg(std::string value);
    void cwd(std::string folder);
    // Replaces the variable called exactly `name`, or appends it.
    void env(std::string name, std::string value);

    const std::vector<std::string>& argv() const { return argv_; }
    const std::optional<std::string>& cwd() const { return cwd_; }
    const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
    // The value of `name` in the command's environment, if set.
    std::optional<std::string_view> get_env(std::string_view name) const;

private:
    std::vector<std::string> argv_;
    std::optional<std::string> cwd_;
    std::vector<std::pair<std::string, std::string>> env_;
};

// The program file for `name` along the PATH and PATHEXT of `cmd`'s own
// environment. A name holding "/" is a path and is taken as it is. A bare
// name is tried in each PATH folder (split at ":"; an empty entry is the
// current folder) first as it is, then with its extension set to each
// PATHEXT entry (".EXE" when unset); the first existing regular file wins.
// Without a match, or without PATH, the name itself is the file. A relative
// result (that name included) is made absolute against this process's
// current folder, because the child changes folder before it executes.
std::string find_program_file(const CommandBuilder& cmd, const std::string& name);

// The folder the child starts in: the command's folder when it is an existing
// folder, else HOME of the command's environment when that is one, else none
// (the child keeps this process's current folder).
std::optional<std::string> choose_working_folder(const CommandBuilder& cmd);

}  // namespace kiv::pty
