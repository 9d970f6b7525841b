#include "proto/codec.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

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
    out.reserve(std::max<std::size_t>(128, 48 + kind->size() + payload->size()));
    out += fmt::format(R"({{"protocol_version":{},"kind":)", env.protocol_version);
    out += *kind;
    out += R"(,"payload":)";
    out += *payload;
    out += '}';
    return out;
}

namespace {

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
    std::string out(4, '\0');
    out.reserve(4 + body->size());
    put_length(out, 0, body->size());
    out += *body;
    return out;
}

IoResult<std::string> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                          std::span<const std::uint8_t> bytes) {
    std::string out(4, '\0');
    out.reserve(160 + (bytes.size() + 2) / 3 * 4);
    fmt::format_to(std::back_inserter(out),
                   R"({{"protocol_version":{},"kind":"output","payload":{{"session_id":{},"seq":{},"data_b64":")",
                   PROTOCOL_VERSION, session_id, seq);
    json::append_b64(out, bytes);
    out += R"("}})";
    const std::size_t body = out.size() - 4;
    if (body > MAX_FRAME_LEN) return std::unexpected(frame_too_large(body));
    put_length(out, 0, body);
    return out;
}

namespace {

bool take(std::string_view& s, std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
}

// An unsigned integer as the JSON reader reads one into an unsigned number:
// digits without a leading zero, within 64 bits, and no fraction or exponent.
bool take_unsigned(std::string_view& s, std::uint64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        const auto digit = static_cast<std::uint64_t>(s[n] - '0');
        if (out > (UINT64_MAX - digit) / 10) return false;
        out = out * 10 + digit;
        ++n;
    }
    if (n == 0 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    return s.empty() || (s[0] != '.' && s[0] != 'e' && s[0] != 'E');
}

// An "output" body exactly as encode_output_frame writes it, read without the
// JSON reader (which costs far more than the rest of a client's work per
// chunk); none for any other text, which the reader then takes. What it gives
// is what the reader would give for the same text.
std::optional<Envelope> read_output_body(std::string_view s) {
    std::uint64_t version = 0, session_id = 0, seq = 0;
    if (!take(s, R"({"protocol_version":)") || !take_unsigned(s, version) || version > UINT32_MAX) return std::nullopt;
    if (!take(s, R"(,"kind":"output","payload":{"session_id":)") || !take_unsigned(s, session_id)) return std::nullopt;
    if (!take(s, R"(,"seq":)") || !take_unsigned(s, seq) || !take(s, R"(,"data_b64":")")) return std::nullopt;
    const std::size_t quote = s.find('"');
    if (quote == std::string_view::npos || s.substr(quote) != R"("}})") return std::nullopt;
    const std::string_view data = s.substr(0, quote);
    if (!json::is_b64_text(data)) return std::nullopt;
    Envelope env;
    env.protocol_version = static_cast<std::uint32_t>(version);
    env.kind = "output";
    env.payload = json::Value::object();
    env.payload["session_id"] = session_id;
    env.payload["seq"] = seq;
    env.payload["data_b64"] = std::string(data);
    return env;
}

}  // namespace

IoResult<Envelope> decode_envelope(std::string_view body) {
    if (auto output = read_output_body(body)) return std::move(*output);
    auto v = json::parse(body, json::Duplicates::keep_top_level);
    if (!v) return io_fail(IoKind::InvalidData, std::move(v.error().text));
    auto env = json::decode<Envelope>(std::move(*v));
    if (!env) return io_fail(IoKind::InvalidData, env.error().fmt());
    return std::move(*env);
}

}  // namespace kiv
