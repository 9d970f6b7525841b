/*
 * Reads the real user's home folder from the account entry, doubling getpwuid_r's buffer while it
 * reports ERANGE, and the host name.
 */
#include "base/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kiv {

std::optional<std::string> account_home_dir() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
        // Gives up past 1 MiB rather than doubling without end.
        if (buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> host_name() {
    char host[256] = {};
    // One byte short, so the zeroed last byte still ends a truncated name.
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return std::string(host);
}

}  // namespace kiv
