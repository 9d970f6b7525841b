#include "quic/detail/lookup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

namespace kiv::quic::detail {

namespace {

struct Registered {
    PeerId id;
    std::vector<SocketAddr> addrs;
};

// Never destroyed: endpoints may still go while the process exits, on their
// own loop threads, after static destructors ran.
std::mutex& registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::uint64_t, Registered>& registry() {
    static auto* r = new std::map<std::uint64_t, Registered>;
    return *r;
}
std::atomic<std::uint64_t> next_token{1};

// Creates the folder when missing (private to the user).
std::filesystem::path directory(const std::string& dir) {
    if (dir.empty()) return {};
    ::mkdir(dir.c_str(), 0700);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    return dir;
}

// An entry's text (a few addresses; at most 64 KiB is read), through a
// close-on-exec descriptor.
std::string read_entry(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    while (text.size() < 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

LookupEntry::LookupEntry(const PeerId& id, std::vector<SocketAddr> addrs, const std::string& dir_text)
    : token_(next_token.fetch_add(1)) {
    {
        std::lock_guard lock(registry_mutex());
        registry()[token_] = Registered{id, addrs};
    }
    auto dir = directory(dir_text);
    if (dir.empty()) return;
    file_ = (dir / (peer_id_hex(id) + "-" + std::to_string(::getpid()) + "-" + std::to_string(token_))).string();
    std::string tmp = file_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        file_.clear();
        return;
    }
    std::string text;
    for (const auto& a : addrs) text += a.to_string() + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        file_.clear();
    }
}

LookupEntry::~LookupEntry() {
    {
        std::lock_guard lock(registry_mutex());
        registry().erase(token_);
    }
    if (!file_.empty()) ::unlink(file_.c_str());
}

std::vector<SocketAddr> lookup_addrs(const PeerId& id, const std::string& dir_text) {
    std::vector<SocketAddr> out;
    auto add = [&](const SocketAddr& a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    {
        std::lock_guard lock(registry_mutex());
        for (const auto& [token, r] : registry())
            if (r.id == id)
                for (const auto& a : r.addrs) add(a);
    }
    auto dir = directory(dir_text);
    if (dir.empty()) return out;
    std::string prefix = peer_id_hex(id) + "-";
    std::error_code ec;
    // Stepped with an error code: a range-for's increment would throw on a
    // failed directory read.
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.ends_with(".tmp")) continue;
        // name: <hex>-<pid>-<token>; an entry whose process is gone is stale.
        std::string rest = name.substr(prefix.size());
        auto dash = rest.find('-');
        if (dash == std::string::npos) continue;
        long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
            continue;
        }
        std::istringstream in(read_entry(entry.path().string()));
        std::string line;
        while (std::getline(in, line))
            if (auto a = SocketAddr::parse(line)) add(*a);
    }
    return out;
}

}  // namespace kiv::quic::detail
