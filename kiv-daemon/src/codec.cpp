/*
 * Builds and reads the control protocol's frames: a 4-byte big-endian body length followed by the
 * compact JSON envelope. encode_frame serialises any envelope. encode_output_frame writes terminal
 * output straight into the frame text with its bytes in base64, without building a JSON value.
 * decode_envelope turns a frame body back into an Envelope, reporting every failure as
 * InvalidData.
 */
#include "codec.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "json/b64.h"
#include "json/parse.h"

namespace kiv {

IoError frame_too_large(std::uint64_t len) {
    return IoError::make(IoKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

IoResult<std::string> envelope_json(const Envelope& env) {
    // Written member by member so that the payload is not copied into a new object.
    auto kind = json::to_compact(json::Value(env.kind));
    if (!kind) return io_fail(IoKind::InvalidData, std::move(kind.error()));
    auto payload = json::to_compact(env.payload);
    if (!payload) return io_fail(IoKind::InvalidData, std::move(payload.error()));
    std::string out;
    // 48 covers the fixed text around kind and payload. Example: an 8-byte kind and a 20-byte
    // payload give max(128, 76) = 128.
    out.reserve(std::max<std::size_t>(128, 48 + kind->size() + payload->size()));
    out += fmt::format(R"({{"protocol_version":{},"kind":)", env.protocol_version);
    out += *kind;
    out += R"(,"payload":)";
    out += *payload;
    out += '}';
    return out;
}

namespace {

// Writes the low 32 bits big-endian; example: 300 becomes bytes 00 00 01 2C. Callers check
// MAX_FRAME_LEN first.
void put_length(std::string& out, std::size_t at, std::size_t len) {
    out[at] = static_cast<char>(len >> 24);
    out[at + 1] = static_cast<char>(len >> 16);
    out[at + 2] = static_cast<char>(len >> 8);
    out[at + 3] = static_cast<char>(len);
}

}  // namespace

IoResult<std::string> encode_frame(const Envelope& env) {
    auto body = envelope_json(env);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->size() > MAX_FRAME_LEN) return std::unexpected(frame_too_large(body->size()));
    // Four zero bytes hold the place of the length, which is filled in once the body size is
    // known.
    std::string out(4, '\0');
    out.reserve(4 + body->size());
    put_length(out, 0, body->size());
    out += *body;
    return out;
}

IoResult<std::string> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                          std::span<const std::uint8_t> bytes) {
    std::string out(4, '\0');
    // The base64 text takes 4 characters per started group of 3 bytes. Example: 10 bytes give 16,
    // so 176 bytes are reserved.
    out.reserve(160 + (bytes.size() + 2) / 3 * 4);
    fmt::format_to(std::back_inserter(out),
                   R"({{"protocol_version":{},"kind":"output","payload":{{"session_id":{},"seq":{},"data_b64":")",
                   PROTOCOL_VERSION, session_id, seq);
    json::append_b64(out, bytes);
    out += R"("}})";
    // The body excludes the 4-byte prefix, and its size is checked only after the whole frame is
    // built.
    const std::size_t body = out.size() - 4;
    if (body > MAX_FRAME_LEN) return std::unexpected(frame_too_large(body));
    put_length(out, 0, body);
    return out;
}

IoResult<Envelope> decode_envelope(std::string_view body) {
    auto v = json::parse(body, json::Duplicates::keep_top_level);
    // Both parse errors and envelope decoding errors come back as InvalidData.
    if (!v) return io_fail(IoKind::InvalidData, std::move(v.error().text));
    auto env = json::decode<Envelope>(std::move(*v));
    if (!env) return io_fail(IoKind::InvalidData, env.error().display());
    return std::move(*env);
}

}  // namespace kiv
