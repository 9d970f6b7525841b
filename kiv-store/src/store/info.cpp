/*
 * Reads, writes and updates a session's info.json record. Writes encode the record as compact JSON
 * and replace the file through its temporary file. Updates take .info.lock first, then read,
 * change and write under it, so the read-modify-write of one updater never interleaves with
 * another's. The put_ helpers leave broker members out of the file when they hold their default
 * value.
 */
#include "store/info.h"

#include "base/file.h"
#include "store/atomic.h"
#include "store/storefile.h"

namespace kiv {

json::Decoded<PidValue> PidCodec::read(const json::Value& v) const {
    // An unsigned 32-bit number is tried first, so a numeric pid never decodes as text; any other
    // value, including a number that does not fit, is an error.
    if (auto n = json::Codec<std::uint32_t>{}.read(v)) return PidValue(std::in_place_index<0>, *n);
    if (v.is_string()) return PidValue(std::in_place_index<1>, v.get<std::string>());
    return std::unexpected(json::DecodeError::custom("data did not match any variant of untagged enum PidValue"));
}

json::Value PidCodec::write(const PidValue& pid) const {
    // The variant's index picks the JSON type, so a pid read as text is written back as text.
    if (pid.index() == 0) return json::Value(std::get<0>(pid));
    return json::Value(std::get<1>(pid));
}

namespace {

std::filesystem::path info_path(const std::filesystem::path& perch) {
    return perch / "info.json";
}

// write_info, waiting at most `lock_wait` for the temporary file's lock.
IoResult<void> write_info_waiting(const std::filesystem::path& perch, const InfoJson& record,
                                  std::chrono::milliseconds lock_wait) {
    auto text = json::to_compact(json::encode(record));
    if (!text) return io_fail(IoKind::InvalidData, text.error());
    const auto target = info_path(perch);
    // Only the lock wait differs from write_atomic, which lets update_info bound both of its lock
    // waits by its caller's value.
    return replace_file(target, temp_path_for(target), *text, RetryPolicy{}, OnRenameFailure::RemoveTemp, {},
                        TempFileRules{lock_wait});
}

}  // namespace

IoResult<void> write_info(const std::filesystem::path& perch, const InfoJson& record) {
    return write_info_waiting(perch, record, STORE_LOCK_WAIT);
}

std::optional<InfoJson> parse_info(std::string_view text) {
    return decode_store_text<InfoJson>(text);
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch) {
    const auto path = info_path(perch);
    // A few immediate tries ride over a reader meeting a replacement mid-way
    // on file systems where that can show.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto text = read_file(path);
        if (!text) continue;
        if (auto record = parse_info(*text)) return record;
    }
    return std::nullopt;
}

IoResult<void> update_info(const std::filesystem::path& perch, const std::function<void(InfoJson&)>& change,
                           std::chrono::milliseconds lock_wait) {
    // Held until this returns, on every way out.
    const std::filesystem::path lock_path = perch / ".info.lock";
    auto lock = LockedFile::acquire(lock_path, lock_wait);
    if (!lock) return std::unexpected(lock_failure(info_path(perch), lock_path, std::move(lock.error())));
    // The read happens under the lock, so the change applies to the latest written record, not one
    // read before waiting.
    auto record = read_info(perch);
    if (!record) return io_fail(IoKind::NotFound, "info.json absent or unreadable");
    // `change` runs with .info.lock held, so a slow change keeps other updaters waiting, each up
    // to its own lock_wait.
    change(*record);
    return write_info_waiting(perch, *record, lock_wait);
}

void put_driven_by(InfoJson& record, std::optional<std::string_view> by) {
    if (by) record.driven_by = std::string(*by);
    else record.driven_by.reset();
}

void put_viewer_count(InfoJson& record, std::uint32_t count) {
    // A count of 0 removes the member, so the file never shows viewer_count 0.
    if (count == 0) record.viewer_count.reset();
    else record.viewer_count = count;
}

void put_input_backpressure(InfoJson& record, bool flag) {
    if (flag) record.input_backpressure = true;
    else record.input_backpressure.reset();
}

IoResult<void> set_driven_by(const std::filesystem::path& perch, std::optional<std::string_view> by) {
    return update_info(perch, [&](InfoJson& r) { put_driven_by(r, by); });
}

IoResult<void> set_viewer_count(const std::filesystem::path& perch, std::uint32_t count) {
    return update_info(perch, [&](InfoJson& r) { put_viewer_count(r, count); });
}

IoResult<void> set_input_backpressure(const std::filesystem::path& perch, bool flag) {
    return update_info(perch, [&](InfoJson& r) { put_input_backpressure(r, flag); });
}

}  // namespace kiv
