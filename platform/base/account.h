#pragma once
// What the operating system says about this process's user and machine: the
// home folder of the user's account entry and the machine's host name. Both
// are plain look-ups; callers decide what an unusable answer means.
#include <optional>
#include <string>

namespace kiv {

// The home folder in the account entry of the real user; none when there is
// no entry, no home in it, or the entry cannot be read.
std::optional<std::string> account_home_dir();

// The machine's host name; none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace kiv
