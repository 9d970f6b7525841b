#pragma once
// The session record "info.json" in a session's perch folder, and its locked
// updates. An update holds an exclusive lock on ".info.lock" beside the
// record while it reads the whole record, changes it and writes all of it
// back, so concurrent updaters (threads or processes) keep each other's
// changes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/io_error.h"
#include "json/engine.h"
#include "store/atomic.h"  // STORE_LOCK_WAIT

namespace kiv {

// PidValue: a process id as it was written: a number (index 0) or a text
// (index 1); each is written back in its own form.
using PidValue = std::variant<std::uint32_t, std::string>;

// PsycheHostError: carried unchanged through every update.
struct PsycheHostError {
    std::string reason;
    std::string ts;
    std::uint32_t attempts = 0;
};

// InfoJson: one session record. The broker maintains driven_by, viewer_count
// and input_backpressure; every other member is kept as read and written back
// unchanged.
// Absent optional members are left out of the file.
struct InfoJson {
    std::string id;
    std::string started;
    PidValue pid;
    std::string session_id;
    std::string state;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> cwd;
    std::optional<std::string> status;
    std::optional<std::uint64_t> last_active_ms;
    std::optional<std::string> driven_by;
    std::optional<std::uint32_t> viewer_count;
    std::optional<std::string> rest_state;
    std::optional<std::uint64_t> dormant_since_ms;
    std::optional<std::uint64_t> auto_suspend_after_ms;
    std::optional<std::string> resources;
    std::optional<std::string> home_subnet;
    std::optional<std::string> adapter;
    std::optional<PsycheHostError> psyche_host_error;
    std::optional<bool> controllable;
    std::optional<bool> input_backpressure;
};

// Writes the record as compact JSON to PERCH/info.json through write_atomic.
// Takes no lock. Errors: kind invalid data with the JSON writer's text (a
// text that is not UTF-8); those of write_atomic.
IoResult<void> write_info(const std::filesystem::path& perch, const InfoJson& record);

// The record in PERCH/info.json, or none when 5 immediate tries all fail to
// read or parse it (read_file: anything but a regular file is unreadable).
// Takes no lock.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);

// The record in the text, or none when it is not a readable record.
std::optional<InfoJson> parse_info(std::string_view text);

// Under an exclusive lock on PERCH/.info.lock (LockedFile: created when
// missing, never truncated or removed, never opened through a symbolic link),
// reads the record, applies `change` and writes it back. Waits at most
// `lock_wait` for the lock, and as long for the lock of the temporary file
// it writes through, so a lock held elsewhere never stops the caller for
// good (0: one try of each); `change` runs with the lock held.
// Errors: lock_failure (atomic.h) of LockedFile::acquire (kind not found when
// the perch folder is missing, and nothing is created then; ELOOP for a
// symbolic link; kind timed out "{perch}/info.json is locked by another
// process"); kind not found "info.json absent or unreadable"; those of
// write_info.
IoResult<void> update_info(const std::filesystem::path& perch, const std::function<void(InfoJson&)>& change,
                           std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// The broker's members as they are kept in a record: driven_by set, or
// removed when none is given; viewer_count set, or removed when the count is
// 0; input_backpressure set to true, or removed when false.
void put_driven_by(InfoJson& record, std::optional<std::string_view> by);
void put_viewer_count(InfoJson& record, std::uint32_t count);
void put_input_backpressure(InfoJson& record, bool flag);

// update_info with put_driven_by, put_viewer_count or put_input_backpressure.
IoResult<void> set_driven_by(const std::filesystem::path& perch, std::optional<std::string_view> by);
IoResult<void> set_viewer_count(const std::filesystem::path& perch, std::uint32_t count);
IoResult<void> set_input_backpressure(const std::filesystem::path& perch, bool flag);

// A process id: an unsigned 32-bit number first, else a string.
struct PidCodec {
    using type = PidValue;
    json::Decoded<PidValue> read(const json::Value& v) const;
    json::Value write(const PidValue& pid) const;
};

constexpr auto json_members(std::type_identity<PsycheHostError>) {
    using namespace kiv::json;
    return record<PsycheHostError>("PsycheHostError", required("reason", &PsycheHostError::reason),
                                   required("ts", &PsycheHostError::ts),
                                   required("attempts", &PsycheHostError::attempts));
}

constexpr auto json_members(std::type_identity<InfoJson>) {
    using namespace kiv::json;
    using I = InfoJson;
    return record<I>("InfoJson", required("id", &I::id), required("started", &I::started),
                     required("pid", &I::pid, PidCodec{}), required("session_id", &I::session_id),
                     required("state", &I::state), optional("parent_pid", &I::parent_pid, absent_left_out),
                     optional("cwd", &I::cwd, absent_left_out), optional("status", &I::status, absent_left_out),
                     optional("last_active_ms", &I::last_active_ms, absent_left_out),
                     optional("driven_by", &I::driven_by, absent_left_out),
                     optional("viewer_count", &I::viewer_count, absent_left_out),
                     optional("rest_state", &I::rest_state, absent_left_out),
                     optional("dormant_since_ms", &I::dormant_since_ms, absent_left_out),
                     optional("auto_suspend_after_ms", &I::auto_suspend_after_ms, absent_left_out),
                     optional("resources", &I::resources, absent_left_out),
                     optional("home_subnet", &I::home_subnet, absent_left_out),
                     optional("adapter", &I::adapter, absent_left_out),
                     optional("psyche_host_error", &I::psyche_host_error, absent_left_out),
                     optional("controllable", &I::controllable, absent_left_out),
                     optional("input_backpressure", &I::input_backpressure, absent_left_out));
}

}  // namespace kiv
