#pragma once
// Starting a child program: the fork, the child's set-up up to exec and the
// report of a failed step back to the parent. Every child starts with
// default signal dispositions, an empty signal mask and only descriptors 0-2;
// no handler of ours ever runs in it. The pty and proc layers build their
// children on this.
#include <sys/types.h>

#include <array>
#include <expected>
#include <string>
#include <vector>

namespace kiv {

// The highest descriptor number the process can hold, plus one; read before
// the fork (it is not async-signal-safe).
int descriptor_limit() noexcept;

// Closes every descriptor from 3 up except `keep` (-1 keeps none). Async-
// signal-safe; where close_range is not available it closes one by one
// below `limit`.
void close_from_three_except(int keep, int limit) noexcept;

// CStringList: the NULL-terminated array of C strings that exec takes, built
// before the fork so that the child only reads memory.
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

// ChildPlan: what the forked child becomes. Every pointer stays valid until
// start_child returns.
struct ChildPlan {
    const char* file = nullptr;  // the program file handed to exec
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // the folder to enter before exec, or none
    // The descriptors the child gets as 0, 1 and 2; -1 keeps what this
    // process has there. They may be any numbers, 0-2 included.
    std::array<int, 3> stdio{-1, -1, -1};
    // When set, the child leads a new session whose controlling terminal is
    // this descriptor.
    int controlling_terminal = -1;
};

// The step of a start that failed.
enum class ChildStep : int {
    ReportPipe = 1,       // creating the pipe the child reports on
    Fork,                 // the fork
    ReadReport,           // reading the child's report
    NewSession,           // in the child: setsid
    ControllingTerminal,  // in the child: taking the terminal
    Stdio,                // in the child: placing descriptors 0-2
    CloseRest,            // in the child: closing the others
    Chdir,                // in the child: entering the folder
    Exec,                 // in the child: exec
    EndedEarly,           // the child ended with a report cut short
};

struct ChildStartError {
    ChildStep step = ChildStep::Exec;
    int err = 0;  // the errno of the step; 0 for EndedEarly
};

// Forks and starts `plan` in the child. Returns the child's process id once
// exec has succeeded. A child that failed on its way to exec has been reaped
// when this returns; so has one whose report could not be read, after a
// SIGKILL (to its process group too when it leads a new session).
std::expected<pid_t, ChildStartError> start_child(const ChildPlan& plan);

}  // namespace kiv
