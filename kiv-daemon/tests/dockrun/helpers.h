#pragma once
// Helpers shared by the end-to-end tests: socket names unique in the process,
// temporary folders, brokers served on their own threads, brain clients that
// wait for their broker, and the expectation forms whose failure texts the
// runner reports.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/io_error.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "testrun/runner.h"

namespace kiv::dockrun {

// "kiv-daemon-d4a-{pid}-{n}.sock" with a process-wide counter from 0.
std::string unique_socket_name();

// A temporary folder, removed recursively (errors ignored) when released.
class TempDir {
public:
    // Errors: the operating system's error of the folder's creation.
    static IoResult<TempDir> create();
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Starts one plain thread running Broker::serve on its own reference; its
// result is discarded and nothing ever joins it.
void serve_in_background(const std::shared_ptr<Broker>& broker);

// Tries BrainClient::connect up to 300 times, 10 ms apart; then fails the
// test with "brain could not connect".
BrainClient connect_brain(const std::string& socket_name);

// The debug form of an I/O error, as failed expectations show it.
std::string io_error_debug(const IoError& error);

// expect T: the value, or the test fails with "T: " and the error's debug form.
template <class T>
T expect(IoResult<T> result, std::string_view text) {
    if (!result) testrun::fail(fmt::format("{}: {}", text, io_error_debug(result.error())));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// expect failure T: the error, or the test fails with "T: " and the reply's debug form.
template <class T, class Debug>
IoError expect_failure(IoResult<T> result, std::string_view text, Debug debug) {
    if (result) testrun::fail(fmt::format("{}: {}", text, debug(*result)));
    return std::move(result.error());
}

// assert equal A, B (with an optional text).
template <class A, class B>
void assert_equal(const A& left, const B& right, std::string_view text = {}) {
    if (left == right) return;
    std::string shown = fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right);
    if (!text.empty()) shown = fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", text, left, right);
    testrun::fail(std::move(shown));
}

}  // namespace kiv::dockrun
