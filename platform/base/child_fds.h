#pragma once
// Starting a child program. The child is made with posix_spawn, whose
// vfork-style start only holds up the calling thread, and only until the
// exec: a fork would copy the whole process and take its process-wide locks
// (the allocator's among them) meanwhile, so every other thread would wait.
// Every child starts with default signal dispositions, an empty signal mask
// and only descriptors 0-2; no handler of ours ever runs in it. The pty and
// proc layers build their children on this.
#include <sys/types.h>

#include <array>
#include <expected>
#include <string>
#include <vector>

namespace kiv {

// CStringList: the NULL-terminated array of C strings that exec takes.
class CStringList {
public:
    explicit CStringList(std::vector<std::string> items);
    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// ChildPlan: what the child becomes. Every pointer stays valid until
// start_child returns.
struct ChildPlan {
    const char* file = nullptr;  // the program file handed to exec
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The folder to enter before exec, or none. It is opened before the
    // start and entered by that descriptor.
    const char* cwd = nullptr;
    // The descriptors the child gets as 0, 1 and 2; -1 keeps what this
    // process has there. They may be any numbers, 0-2 included.
    std::array<int, 3> stdio{-1, -1, -1};
    // When set, the path of a terminal: the child leads a new session, opens
    // the terminal as 0, 1 and 2 (`stdio` is not used) and has it as its
    // controlling terminal.
    const char* terminal = nullptr;
};

// The step of a start that failed.
enum class ChildStep : int {
    Start = 1,            // making the process, or what it needs here first
    ControllingTerminal,  // in the child: opening the terminal and taking it
    Chdir,                // before the start: opening the folder, or its search permission
    Exec,                 // in the child: exec
};

struct ChildStartError {
    ChildStep step = ChildStep::Exec;
    int err = 0;  // the errno of the step
};

// Starts `plan` in a new process. Returns its process id once exec has
// succeeded. A child that failed on its way to exec has been reaped when this
// returns. A terminal that already controls another session is refused
// (ControllingTerminal); a folder that cannot be entered (Chdir) is refused
// before any process is made.
std::expected<pid_t, ChildStartError> start_child(const ChildPlan& plan);

}  // namespace kiv
