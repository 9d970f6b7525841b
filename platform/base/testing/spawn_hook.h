#pragma once
// Test support: lets a test step in around the starts of child programs. It
// replaces the program's posix_spawn with one that runs the installed hooks
// around the real call, so a test program includes it in exactly one file.
// Hooks are installed and removed while no other thread starts a child.
// Header-only; tests only.
#include <dlfcn.h>
#include <spawn.h>

#include <functional>

namespace kiv::testing {

struct SpawnHook {
    // Runs before the real start; an error number other than 0 is returned
    // as the start's own, and nothing is started.
    std::function<int()> before;
    // Runs after a real start that failed, with its error number.
    std::function<void(int)> after_failure;
};

// The hooks in force; empty ones do nothing.
inline SpawnHook& spawn_hook() {
    static SpawnHook hook;
    return hook;
}

}  // namespace kiv::testing

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "posix_spawn"));
    kiv::testing::SpawnHook& hook = kiv::testing::spawn_hook();
    if (hook.before) {
        if (const int err = hook.before(); err != 0) return err;
    }
    const int err = real(pid, path, actions, attr, argv, envp);
    if (err != 0 && hook.after_failure) hook.after_failure(err);
    return err;
}
