/*
 * Implements the end-to-end test helpers. It provides names for local sockets, temporary folders
 * that remove themselves, a detached thread serving a broker, a polling connect for brain clients,
 * and the debug text that failed expectations print.
 */
#include "helpers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread.h"
#include "json/quote.h"

namespace kiv::dockrun {

std::string unique_socket_name() {
    static std::atomic<std::uint32_t> counter{0};
    // Relaxed order is enough because only the uniqueness of each number matters. The pid keeps
    // names apart between processes: the third call in pid 812 gives kiv-daemon-d4a-812-2.sock.
    std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("kiv-daemon-d4a-{}-{}.sock", ::getpid(), n);
}

IoResult<TempDir> TempDir::create() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-dockrun-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return io_errno(errno, "create temporary folder");
    return TempDir(std::filesystem::path(tmpl));
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void serve_in_background(const std::shared_ptr<Broker>& broker) {
    auto started = spawn_thread("serve", [broker] { (void)Broker::serve(broker); });
    if (!started) testrun::fail("serve thread: " + started.error().text);
}

BrainClient connect_brain(const std::string& socket_name) {
    // Waits at most about three seconds (300 tries × 10 ms), so a broker whose serve thread has
    // only just started is given time.
    for (int attempt = 0; attempt < 300; ++attempt) {
        auto client = BrainClient::connect(socket_name);
        if (client) return std::move(*client);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testrun::fail("brain could not connect");
}

std::string io_error_debug(const IoError& error) {
    return fmt::format("IoError {{ kind: {}, text: {} }}", json::quote(io_kind_name(error.kind)),
                       json::quote(error.text));
}

}  // namespace kiv::dockrun
