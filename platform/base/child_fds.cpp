#include "base/child_fds.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/owned_fd.h"

namespace kiv {

CStringList::CStringList(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
}

namespace {

// The attributes and file actions of one start; the first failure to set
// one up is kept.
class SpawnSetup {
public:
    SpawnSetup() {
        err_ = ::posix_spawnattr_init(&attr_);
        have_attr_ = err_ == 0;
        if (have_attr_) {
            err_ = ::posix_spawn_file_actions_init(&actions_);
            have_actions_ = err_ == 0;
        }
    }
    ~SpawnSetup() {
        if (have_actions_) ::posix_spawn_file_actions_destroy(&actions_);
        if (have_attr_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int result) {
        if (err_ == 0) err_ = result;
    }
    int error() const { return err_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool have_attr_ = false;
    bool have_actions_ = false;
    int err_ = 0;
};

// Copies made here of descriptors, closed when released.
struct HeldCopies {
    std::array<int, 3> fds{-1, -1, -1};
    ~HeldCopies() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
};

// The folder the child is to enter, held open so that the child enters this
// very folder, whatever becomes of its path meanwhile.
std::expected<OwnedFd, ChildStartError> settle_folder(const char* cwd) {
    OwnedFd folder(::open(cwd, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(ChildStartError{ChildStep::Chdir, errno});
    if (::faccessat(folder.get(), ".", X_OK, AT_EACCESS) != 0) {
        return std::unexpected(ChildStartError{ChildStep::Chdir, errno});
    }
    return folder;
}

// posix_spawn reports the errno of the step that failed but not the step:
// it is told apart here by what this process can check without effects.
// The folder was opened and checked before the start, so a failure is taken
// for the program's (only a folder whose rights change in between fails
// otherwise).
ChildStep failed_step(const ChildPlan& plan, int err) {
    // No step in the child fails so; making the process does.
    if (err == EAGAIN) return ChildStep::Start;
    if (plan.terminal != nullptr) {
        // Only taking the foreground of a terminal that did not become the
        // child's controlling terminal fails so.
        if (err == ENOTTY) return ChildStep::ControllingTerminal;
        const int fd = ::open(plan.terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return ChildStep::ControllingTerminal;
        ::close(fd);
    }
    return ChildStep::Exec;
}

}  // namespace

std::expected<pid_t, ChildStartError> start_child(const ChildPlan& plan) {
    SpawnSetup setup;
    if (setup.error() != 0) return std::unexpected(ChildStartError{ChildStep::Start, setup.error()});

    // Every signal, the two that glibc keeps for itself included: its own
    // full set leaves those out, and its spawn would leave them ignored.
    sigset_t every;
    std::memset(&every, 0xff, sizeof every);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (plan.terminal != nullptr) flags |= POSIX_SPAWN_SETSID;
    setup.check(::posix_spawnattr_setsigdefault(setup.attr(), &every));
    setup.check(::posix_spawnattr_setsigmask(setup.attr(), &none));
    setup.check(::posix_spawnattr_setflags(setup.attr(), flags));

    OwnedFd folder;
    if (plan.cwd != nullptr) {
        auto settled = settle_folder(plan.cwd);
        if (!settled) return std::unexpected(settled.error());
        folder = std::move(*settled);
        // First, while every descriptor is still where this process has it.
        setup.check(::posix_spawn_file_actions_addfchdir_np(setup.actions(), folder.get()));
    }

    HeldCopies copies;
    if (plan.terminal != nullptr) {
        // The first terminal a session leader opens becomes its controlling
        // terminal; taking the foreground then fails unless it did.
        setup.check(::posix_spawn_file_actions_addopen(setup.actions(), 0, plan.terminal, O_RDWR, 0));
        setup.check(::posix_spawn_file_actions_adddup2(setup.actions(), 0, 1));
        setup.check(::posix_spawn_file_actions_adddup2(setup.actions(), 0, 2));
        setup.check(::posix_spawn_file_actions_addtcsetpgrp_np(setup.actions(), 0));
    } else {
        for (int target = 0; target < 3; ++target) {
            int fd = plan.stdio[static_cast<std::size_t>(target)];
            if (fd < 0) continue;
            // A source among 0-2 is copied above them first, so that placing
            // one never overwrites another still to be placed.
            if (fd < 3) {
                fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (fd < 0) return std::unexpected(ChildStartError{ChildStep::Start, errno});
                copies.fds[static_cast<std::size_t>(target)] = fd;
            }
            setup.check(::posix_spawn_file_actions_adddup2(setup.actions(), fd, target));
        }
    }
    setup.check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
    if (setup.error() != 0) return std::unexpected(ChildStartError{ChildStep::Start, setup.error()});

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, plan.file, setup.actions(), setup.attr(), plan.argv, plan.envp);
    if (err != 0) return std::unexpected(ChildStartError{failed_step(plan, err), err});
    return pid;
}

}  // namespace kiv
