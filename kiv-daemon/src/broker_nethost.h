#pragma once
// NetHost: what the broker's network request handlers need of the network
// host a broker may own. The network host implements it; the handlers, the
// connection loop's clean-up and tests with a scripted host use only this.
//
// Every blocking operation here is called from a plain broker thread and
// blocks it for one operation at a time; none may be called from a task of
// the host's own runtime. Errors are I/O errors whose text is the whole
// message the broker passes on to its client ("no such conn {}" and "no such
// stream {}" of kind not found; the dial-timeout bound, a failed seed proof
// and library texts of kind other).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "broker_writer.h"
#include "json/value.h"
#include "msg.h"

namespace kiv {

struct NetHostConfig;  // the host's settings (nethost.h)

// A registered connection: its id and the peer's public key in hex.
struct NetConnRef {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
};

// The outcome of a pairing join, as the handler reports it in "pair-joined".
struct NetPairJoinOutcome {
    enum class Class { Joined, NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
    Class cls = Class::Other;
    std::optional<std::uint64_t> retry_after_secs;  // RateLimited only, when the refusal carried seconds
    std::string detail;                             // the success text or the error's display text
};

class NetHost {
public:
    virtual ~NetHost() = default;

    // Starts the network host (nethost.h). Errors: kind other "endpoint bind
    // failed: {}" with the endpoint library's text.
    static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);

    // Status ("net-status-reply").
    virtual std::uint64_t conn_count() const = 0;  // the loopback connection included
    virtual std::string node_id_hex() const = 0;
    virtual json::Value local_addr() const = 0;  // null when the address cannot be shown
    virtual std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const = 0;
    // Null for an unknown id, the loopback connection, or an address without transport addresses.
    virtual json::Value conn_remote_addr(std::uint64_t conn_id) const = 0;

    virtual void set_dial_timeout(std::chrono::milliseconds bound) = 0;
    virtual std::chrono::milliseconds dial_timeout() const = 0;

    // Checks that a JSON value is a peer address (the form of "net-status-reply"'s
    // `addr`). Error: the converter's text, shown after "bad net-dial addr: ".
    virtual std::expected<void, std::string> check_peer_addr(const json::Value& addr) const = 0;

    // Bounded operations (by the dial timeout).
    // `addr` has passed check_peer_addr.
    virtual IoResult<NetConnRef> dial(const json::Value& addr) = 0;
    virtual IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
    virtual IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) = 0;
    // The one loopback connection, made on first use; its remote id is the host's own key.
    virtual IoResult<NetConnRef> dial_loopback() = 0;
    // Unbounded: runs the joiner until it finishes. `responder_addr` has passed check_peer_addr.
    virtual NetPairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                         const std::optional<json::Value>& responder_addr) = 0;

    // Operation tables (in memory, for the life of the host).
    virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
    virtual std::optional<std::uint64_t> dialed_conn(std::uint64_t op_id) const = 0;
    virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
    virtual std::optional<std::uint64_t> opened_stream(std::uint64_t op_id) const = 0;

    // Streams and presence. A subscription replaces the previous subscriber;
    // an unsubscribe clears a slot only when it holds this very writer.
    // subscribe_stream errors: not found "no such stream {}".
    virtual IoResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer,
                                            std::uint64_t from_seq) = 0;
    virtual void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) = 0;
    virtual void subscribe_presence(const ConnWriterRef& writer, std::uint64_t from_seq) = 0;
    virtual void unsubscribe_presence(const ConnWriterRef& writer) = 0;
    virtual std::vector<NetStreamInfo> list_streams() const = 0;
};

}  // namespace kiv
