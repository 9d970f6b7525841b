#include "quic/detail/lookup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include "base/signal_hold.h"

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

// The process id in an entry's name, "<id hex>-<pid>-<token>" with ".tmp"
// while it is being written; none for a name of any other form.
std::optional<long> entry_pid(std::string_view name) {
    if (name.ends_with(".tmp")) name.remove_suffix(4);
    constexpr std::size_t HEX_LEN = 2 * std::tuple_size_v<PeerId>;
    if (name.size() < HEX_LEN + 4 || name[HEX_LEN] != '-') return std::nullopt;
    const auto is_digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view rest = name.substr(HEX_LEN + 1);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !is_digits(rest.substr(0, dash)) || !is_digits(rest.substr(dash + 1)))
        return std::nullopt;
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc{} || end != rest.data() + dash) return std::nullopt;
    return pid;
}

// An entry whose process no longer runs: its endpoint cannot be reached.
bool pid_gone(long pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// Removes the entries, of any id, left by processes that are gone (ended
// without withdrawing them), so the folder holds about as many entries as
// there are live endpoints. Names are gathered first: removing entries while
// reading a folder may skip or repeat others.
void sweep_gone(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> gone;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto pid = entry_pid(it->path().filename().string());
        if (pid && *pid != ::getpid() && pid_gone(*pid)) gone.push_back(it->path());
    }
    for (const auto& path : gone) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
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
    sweep_gone(dir);
    file_ = (dir / (peer_id_hex(id) + "-" + std::to_string(::getpid()) + "-" + std::to_string(token_))).string();
    std::string tmp = file_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        file_.clear();
        return;
    }
    std::string text;
    for (const auto& a : addrs) text += a.to_string() + "\n";
    bool ok = false;
    {
        // Past the file-size limit the entry is not published, and the
        // process not ended by SIGXFSZ.
        SignalHold hold(SIGXFSZ, EFBIG);
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) hold.note_error(errno);
        ok = n == static_cast<ssize_t>(text.size());
    }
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
        auto pid = entry_pid(name);
        if (!pid) continue;
        if (pid_gone(*pid)) {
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
