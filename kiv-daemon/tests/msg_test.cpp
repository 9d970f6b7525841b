/*
 * Tests the protocol's message records as JSON. It checks how replies, events and requests are
 * written into an envelope, and how payloads are read from an object or a positional array, with
 * defaults and exact error texts. It also checks that written records read back equal, along with
 * the debug form, independent clones, and that a pairing code leaves no copy in released memory.
 * Helpers turn text into values and results into strings, so each case is one row of a table
 * compared with EXPECT_EQ. Cases never share state, so their order does not matter.
 */
#include "proto/msg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/testing/freed_watch.h"
#include "json/parse.h"
#include "proto/codec.h"
#include "store/storefile.h"  // wipe_value

namespace {

using namespace kiv;
using json::Value;

// Parses a literal written in a test. Bad JSON is flagged as a non-fatal failure naming the text,
// and a default-constructed Value comes back, so the affected case then fails on its comparison
// instead of crashing the run.
Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << "bad test JSON: " << text;
    return v ? *v : Value();
}

// The expected strings in the tables hold no whitespace and fix the order of keys, so every
// comparison relies on dump writing values in that compact form.
std::string compact(const Value& v) { return v.dump(); }

// Gives the whole envelope text. If writing fails, it returns "unwritable: " plus the error text,
// so the EXPECT_EQ that uses it shows the reason in the mismatch rather than dereferencing an
// empty result.
std::string body(const Envelope& e) {
    // envelope_json returns an expected-like result, so both the value and the error branch must
    // be handled before the text can be used.
    auto text = envelope_json(e);
    return text ? *text : "unwritable: " + text.error().text;
}

// Copies each char as one byte, so "abc" becomes {97, 98, 99}; the output case expects those three
// bytes as data_b64 "YWJj".
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads `json` as T. Success is shown as the record's written form, so every
// member's value (defaults included) is visible; failure as the error's text.
template <class T>
std::string rd(std::string_view text) {
    // J has already reported any bad JSON, so a failure here is about the reader alone.
    auto r = json::decode<T>(J(text));
    // On success the record is encoded again, so fields the reader filled with defaults show up in
    // the string. For example, SpawnReq read from program, rows and cols alone comes back with
    // args [], endpoint "", cwd null, env {} and translation_binary null. On failure the error's
    // fmt() text is compared verbatim.
    return r ? compact(json::encode(*r)) : r.error().fmt();
}

// Each case builds an envelope through to_envelope or a dedicated helper. The whole body is
// expected as protocol_version 1, then kind, then payload, in that order.
TEST(Msg, WrittenForms) {
    // A 64-character node id, used to show that node_id_hex is written verbatim once it is set.
    const std::string hex(64, 'a');
    // An enabled status whose addr is a JSON object; it is written nested as it stands, not as a
    // string. The empty NetStatusReply{} case further down writes no node_id_hex key but does
    // write addr as null.
    NetStatusReply enabled{true, hex, J(R"({"id":"x","addrs":["127.0.0.1:9"]})"), 2};
    // The fields follow the order of the written keys: stream_id 3, conn_id 1, remote_id_hex "ab",
    // next_seq 9, finished true, initiated_locally false.
    NetStreamsReply streams{{NetStreamInfo{3, 1, "ab", 9, true, false}}};
    // One session with no controller and one with an empty endpoint. They show that an unset
    // controller_by is written as null, while an empty endpoint is still written as "".
    SessionsReply one{{SessionInfo{4, "e1", 9, std::nullopt}, SessionInfo{5, "", 0, "alice"}}};
    // Pairs a built envelope with the kind and payload text it must produce.
    struct Case {
        Envelope env;
        std::string kind;
        std::string payload;  // exact compact JSON
    };
    // The table pins down two treatments of unset optionals. pid, code, controller_by, remote_addr
    // and NetStatusReply's addr are written as null. op_id, class, retry_after_secs, the notice's
    // stream_id and missed_from, and busy_controlled's by are left out entirely. Empty data is
    // written as an empty data_b64 string.
    const Case cases[] = {
        {to_envelope(Spawned{1, std::nullopt}), "spawned", R"({"session_id":1,"pid":null})"},
        {to_envelope(Spawned{1, 4242}), "spawned", R"({"session_id":1,"pid":4242})"},
        {to_envelope(ExitEvent{3, std::nullopt}), "exit", R"({"session_id":3,"code":null})"},
        {to_envelope(ExitEvent{3, -1}), "exit", R"({"session_id":3,"code":-1})"},
        {to_envelope(SessionsReply{}), "sessions-reply", R"({"sessions":[]})"},
        {to_envelope(one),
         "sessions-reply", R"({"sessions":[)"
         R"({"session_id":4,"endpoint":"e1","resume_seq":9,"controller_by":null},)"
         R"({"session_id":5,"endpoint":"","resume_seq":0,"controller_by":"alice"}]})"},
        {to_envelope(ErrorEvent{"no such session 9"}), "error", R"({"message":"no such session 9"})"},
        {to_envelope(BrainRestarted{false}), "brain-restarted", R"({"honored":false})"},
        {subscribed_reply_envelope(7, SubscribeOutcome::busy_controlled("alice")),
         "subscribed", R"({"session_id":7,"role":"busy_controlled","by":"alice"})"},
        {subscribed_reply_envelope(7, SubscribeOutcome::took_control()),
         "subscribed", R"({"session_id":7,"role":"took_control"})"},
        {subscribed_reply_envelope(8, SubscribeOutcome::controller()),
         "subscribed", R"({"session_id":8,"role":"controller"})"},
        {subscribed_reply_envelope(8, SubscribeOutcome::viewer()),
         "subscribed", R"({"session_id":8,"role":"viewer"})"},
        {viewer_evicted_event_envelope(5), "viewer_evicted", R"({"session_id":5})"},
        {size_event_envelope(2, 24, 80), "size", R"({"session_id":2,"rows":24,"cols":80})"},
        {output_event_envelope(2, 0, {}), "output", R"({"session_id":2,"seq":0,"data_b64":""})"},
        {output_event_envelope(2, 17, bytes("abc")),
         "output", R"({"session_id":2,"seq":17,"data_b64":"YWJj"})"},
        {applied_event_envelope(2, 9, true),
         "applied", R"({"session_id":2,"op_id":9,"applied_now":true})"},
        {displaced_event_envelope(2, "bob"), "displaced", R"({"session_id":2,"by":"bob"})"},
        {endpoint_injected_envelope("ep", false),
         "endpoint-injected", R"({"endpoint":"ep","delivered":false})"},
        {to_envelope(NetStatusReply{}),
         "net-status-reply", R"({"enabled":false,"addr":null,"conn_count":0})"},
        {to_envelope(enabled),
         "net-status-reply", R"({"enabled":true,"node_id_hex":")" + hex +
             R"(","addr":{"id":"x","addrs":["127.0.0.1:9"]},"conn_count":2})"},
        {to_envelope(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"}),
         "pair-joined", R"({"ok":true,"detail":"joined subnet 'home'"})"},
        {to_envelope(PairJoinReply{false, "rate-limited", 30, "slow down"}),
         "pair-joined", R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"slow down"})"},
        {net_dialed_envelope(1, "ab", std::nullopt, true, nullptr),
         "net-dialed", R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
        {net_dialed_envelope(1, "ab", 0, false, J(R"({"id":"x"})")),
         "net-dialed",
         R"({"conn_id":1,"remote_id_hex":"ab","op_id":0,"applied_now":false,"remote_addr":{"id":"x"}})"},
        {to_envelope(NetStreamOpened{4, 1, std::nullopt, true}),
         "net-stream-opened", R"({"stream_id":4,"conn_id":1,"applied_now":true})"},
        {to_envelope(NetSent{4, 0, false}),
         "net-sent", R"({"stream_id":4,"op_id":0,"applied_now":false})"},
        {to_envelope(streams),
         "net-streams-reply",
         R"({"streams":[{"stream_id":3,"conn_id":1,"remote_id_hex":"ab","next_seq":9,"finished":true,)"
         R"("initiated_locally":false}]})"},
        {net_stream_data_envelope(4, 2, {}), "net-stream-data", R"({"stream_id":4,"seq":2,"data_b64":""})"},
        {net_stream_data_envelope(4, 3, std::vector<std::uint8_t>{255}),
         "net-stream-data", R"({"stream_id":4,"seq":3,"data_b64":"/w=="})"},
        {net_stream_eof_envelope(4, 5), "net-stream-eof", R"({"stream_id":4,"next_seq":5})"},
        {net_presence_event_envelope(NetPresenceEvent{0, "connected", 1, "ab"}),
         "net-presence-event", R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},
        {to_envelope(NetSubscriptionNotice{4, "not-held", 10, 7, "m"}),
         "net-subscription-notice",
         R"({"stream_id":4,"cause":"not-held","next_seq":10,"missed_from":7,"message":"m"})"},
        {to_envelope(NetSubscriptionNotice{std::nullopt, "taken-over", 0, std::nullopt, "t"}),
         "net-subscription-notice", R"({"cause":"taken-over","next_seq":0,"message":"t"})"},
        // the brain client's request
        {to_envelope(NetDialReq{J(R"({"id":"x"})"), std::nullopt}),
         "net-dial", R"({"addr":{"id":"x"}})"},
        {to_envelope(NetDialReq{nullptr, 0}), "net-dial", R"({"addr":null,"op_id":0})"},
    };
    // The expected body is assembled around each payload, so a change to the envelope's key order
    // or to protocol_version fails every case at once.
    for (const auto& c : cases)
        EXPECT_EQ(body(c.env), R"({"protocol_version":1,"kind":")" + c.kind + R"(","payload":)" + c.payload + "}");
}

// Reads each payload through rd<T>, from either an object or an array. An array supplies the
// fields in declared order and may stop early once only defaulted fields remain. If it stops
// before a required field, the error is "invalid length N, expected struct X with M elements",
// where M is the number of fields; extra elements give "expected fewer elements in array". For
// example, SubscribeReq [1,2] reads as session_id 1 and from_seq 2, with intent defaulting to
// "control" and by to null.
TEST(Msg, ReadsPayloads) {
    using Read = std::string (*)(std::string_view);
    // Read is a plain function pointer, so instances of rd for different record types can share
    // one array of cases.
    struct Case {
        Read read;
        std::string_view json;
        // The expected text is either the record's written form or the error text, since rd folds
        // both outcomes into a single string.
        std::string_view want;  // the record's written form, or the error text
    };
    // Rules the rows fix: null is refused for defaulted non-optional fields (args, endpoint, env,
    // ack, finish), but counts as absent for optional ones (op_id, responder_addr,
    // retry_after_secs). Unknown keys are skipped, and with a duplicated key the last one wins, so
    // session_id 5 then 6 reads as 6. Integers are range-checked per width (u16 65536, u32
    // 4294967296 and i32 2147483648 are refused), and floats such as 1.0 are refused for integer
    // fields. env is written back sorted as "B", "a", "b". SubscribedReply accepts only an object,
    // with the role given either by name or by index, where 0 is controller, 2 is busy_controlled
    // and 3 is took_control.
    const Case cases[] = {
        // SpawnReq: a defaulted `args` before the required `rows` and `cols`
        {rd<SpawnReq>, R"({"program":"sh","rows":24,"cols":80})",
         R"({"program":"sh","args":[],"rows":24,"cols":80,)"
         R"("endpoint":"","cwd":null,"env":{},"translation_binary":null})"},
        {rd<SpawnReq>, R"(["sh"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
        {rd<SpawnReq>, R"(["sh",[]])", "invalid length 2, expected struct SpawnReq with 8 elements"},
        {rd<SpawnReq>, R"(["sh",[],24])", "invalid length 3, expected struct SpawnReq with 8 elements"},
        {rd<SpawnReq>, R"(["sh",24,80])", "invalid type: integer `24`, expected a sequence"},
        {rd<SpawnReq>, R"(["sh",["-c"],24,80])",
         R"({"program":"sh","args":["-c"],"rows":24,"cols":80,)"
         R"("endpoint":"","cwd":null,"env":{},"translation_binary":null})"},
        {rd<SpawnReq>, R"(["sh",[],1,2,"ep","/tmp",{"A":"1"},"tr"])",
         R"({"program":"sh","args":[],"rows":1,"cols":2,)"
         R"("endpoint":"ep","cwd":"/tmp","env":{"A":"1"},"translation_binary":"tr"})"},
        {rd<SpawnReq>, R"(["sh",[],1,2,"ep",null,{},null,9])", "invalid length 9, expected fewer elements in array"},
        {rd<SpawnReq>, R"({"program":"p","rows":0,"cols":0,"env":{"b":"1","a":"2","B":"3"}})",
         R"({"program":"p","args":[],"rows":0,"cols":0,)"
         R"("endpoint":"","cwd":null,"env":{"B":"3","a":"2","b":"1"},"translation_binary":null})"},
        {rd<SpawnReq>, R"({"program":"p","rows":1,"cols":1,"env":{"a":"x","b":1}})",
         "invalid type: integer `1`, expected a string"},
        {rd<SpawnReq>, R"({"program":"p","rows":1,"cols":1,"args":null})", "invalid type: null, expected a sequence"},
        {rd<SpawnReq>, R"({"program":"p","rows":1,"cols":1,"endpoint":null})", "invalid type: null, expected a string"},
        {rd<SpawnReq>, R"({"program":"p","rows":1,"cols":1,"env":null})", "invalid type: null, expected a map"},
        {rd<SpawnReq>, R"({"program":"p","rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
        {rd<SpawnReq>, R"({"endpoint":"e"})", "missing field `program`"},
        {rd<SpawnReq>, R"({"program":"p"})", "missing field `rows`"},
        {rd<SpawnReq>, R"({"cols":-1})", "invalid value: integer `-1`, expected u16"},
        // SubscribeReq and its intent
        {rd<SubscribeReq>, R"({"session_id":1,"from_seq":0})",
         R"({"session_id":1,"from_seq":0,"intent":"control","by":null})"},
        {rd<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"take","by":"me"})",
         R"({"session_id":1,"from_seq":0,"intent":"take","by":"me"})"},
        {rd<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"viewer":null}})",
         R"({"session_id":1,"from_seq":0,"intent":"viewer","by":null})"},
        {rd<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})",
         "invalid type: null, expected string or map"},
        {rd<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
         "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
        {rd<SubscribeReq>, R"([1,2])", R"({"session_id":1,"from_seq":2,"intent":"control","by":null})"},
        {rd<SubscribeReq>, R"([1])", "invalid length 1, expected struct SubscribeReq with 4 elements"},
        // InputReq
        {rd<InputReq>, R"({"session_id":1,"data_b64":"!!","op_id":null})",
         R"({"session_id":1,"data_b64":"!!","op_id":null,"ack":true})"},
        {rd<InputReq>, R"({"session_id":1,"data_b64":"","ack":false})",
         R"({"session_id":1,"data_b64":"","op_id":null,"ack":false})"},
        {rd<InputReq>, R"([1,"x"])", R"({"session_id":1,"data_b64":"x","op_id":null,"ack":true})"},
        {rd<InputReq>, R"([1,"x",5,false])", R"({"session_id":1,"data_b64":"x","op_id":5,"ack":false})"},
        {rd<InputReq>, R"({"session_id":1,"data_b64":"x","ack":null})", "invalid type: null, expected a boolean"},
        // KillReq, UnsubscribeReq, ResizeReq, EndpointInputReq
        {rd<KillReq>, R"({})", "missing field `session_id`"},
        {rd<KillReq>, R"([])", "invalid length 0, expected struct KillReq with 1 element"},
        {rd<KillReq>, R"([1,2])", "invalid length 2, expected fewer elements in array"},
        {rd<KillReq>, R"(null)", "invalid type: null, expected struct KillReq"},
        {rd<KillReq>, R"({"session_id":"5"})", R"(invalid type: string "5", expected u64)"},
        {rd<KillReq>, R"({"session_id":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {rd<KillReq>, R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
        {rd<KillReq>, R"({"session_id":5,"session_id":6})", R"({"session_id":6})"},
        {rd<KillReq>, R"({"future":{"x":[1]},"session_id":5})", R"({"session_id":5})"},
        {rd<UnsubscribeReq>, R"([1,2])", "invalid length 2, expected fewer elements in array"},
        {rd<ResizeReq>, R"({"session_id":1,"rows":2})", "missing field `cols`"},
        {rd<ResizeReq>, R"({"session_id":"1","rows":2})", R"(invalid type: string "1", expected u64)"},
        {rd<ResizeReq>, R"({"session_id":1,"rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16"},
        {rd<EndpointInputReq>, R"({"other":1})", "missing field `endpoint`"},
        {rd<EndpointInputReq>, R"(["e"])", "invalid length 1, expected struct EndpointInputReq with 2 elements"},
        // NetDialReq: `addr` null is a value, missing is an error
        {rd<NetDialReq>, R"({"addr":null})", R"({"addr":null})"},
        {rd<NetDialReq>, R"({})", "missing field `addr`"},
        {rd<NetDialReq>, R"({"addr":{"id":"x"},"op_id":null})", R"({"addr":{"id":"x"}})"},
        {rd<NetDialReq>, R"([{"id":"x"}])", R"({"addr":{"id":"x"}})"},
        {rd<NetDialReq>, R"([7,null])", R"({"addr":7})"},
        {rd<NetDialReq>, R"([null,3])", R"({"addr":null,"op_id":3})"},
        {rd<NetDialReq>, R"([])", "invalid length 0, expected struct NetDialReq with 2 elements"},
        {rd<NetDialReq>, R"(null)", "invalid type: null, expected struct NetDialReq"},
        // PairJoinReq: `responder_addr` null is absent, a number is present
        {rd<PairJoinReq>, R"({"subnet":"s","code":"123456","responder_addr":null})",
         R"({"subnet":"s","code":"123456"})"},
        {rd<PairJoinReq>, R"({"subnet":"s","code":"123456"})", R"({"subnet":"s","code":"123456"})"},
        {rd<PairJoinReq>, R"({"subnet":"s","code":"123456","responder_addr":5})",
         R"({"subnet":"s","code":"123456","responder_addr":5})"},
        {rd<PairJoinReq>, R"(["s","c"])", R"({"subnet":"s","code":"c"})"},
        {rd<PairJoinReq>, R"(["s"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
        {rd<PairJoinReq>, R"({})", "missing field `subnet`"},
        // NetStreamOpenReq, NetStreamSendReq, NetStreamSubscribeReq, NetPresenceSubscribeReq
        {rd<NetStreamOpenReq>, R"({"conn_id":7,"x":[1,2]})", R"({"conn_id":7})"},
        {rd<NetStreamSendReq>, R"({"stream_id":3,"data_b64":""})", R"({"stream_id":3,"data_b64":"","finish":false})"},
        {rd<NetStreamSendReq>, R"([3,"",null,true])", R"({"stream_id":3,"data_b64":"","finish":true})"},
        {rd<NetStreamSendReq>, R"({"stream_id":3,"data_b64":"","finish":null})",
         "invalid type: null, expected a boolean"},
        {rd<NetStreamSubscribeReq>, R"({"stream_id":-1,"from_seq":0})", "invalid value: integer `-1`, expected u64"},
        {rd<NetStreamSubscribeReq>, R"({"stream_id":"x"})", R"(invalid type: string "x", expected u64)"},
        {rd<NetPresenceSubscribeReq>, R"([1,2])", "invalid length 2, expected fewer elements in array"},
        // session replies and events
        {rd<Spawned>, R"({"session_id":1})", R"({"session_id":1,"pid":null})"},
        {rd<Spawned>, R"([1])", R"({"session_id":1,"pid":null})"},
        {rd<Spawned>, R"([1,null])", R"({"session_id":1,"pid":null})"},
        {rd<Spawned>, R"([1,42])", R"({"session_id":1,"pid":42})"},
        {rd<Spawned>, R"([1,4294967296])", "invalid value: integer `4294967296`, expected u32"},
        {rd<ExitEvent>, R"([1,-3])", R"({"session_id":1,"code":-3})"},
        {rd<ExitEvent>, R"({"session_id":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {rd<AppliedEvent>, R"([5,9])", R"({"session_id":5,"op_id":9,"applied_now":false})"},
        {rd<AppliedEvent>, R"({"session_id":5})", "missing field `op_id`"},
        {rd<SessionsReply>, R"({})", R"({"sessions":[]})"},
        {rd<SessionsReply>, R"([])", R"({"sessions":[]})"},
        {rd<SessionsReply>, R"({"sessions":[[4],{"session_id":5,"controller_by":"a"}]})",
         R"({"sessions":[{"session_id":4,"endpoint":"","resume_seq":0,"controller_by":null},)"
         R"({"session_id":5,"endpoint":"","resume_seq":0,"controller_by":"a"}]})"},
        {rd<SessionsReply>, R"({"sessions":[[4],[]]})",
         "invalid length 0, expected struct SessionInfo with 4 elements"},
        {rd<SizeEvent>, R"([1,24])", "invalid length 2, expected struct SizeEvent with 3 elements"},
        {rd<SizeEvent>, R"([1,65536,80])", "invalid value: integer `65536`, expected u16"},
        {rd<ViewerEvictedEvent>, R"([])", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
        {rd<DisplacedEvent>, R"({"session_id":1})", "missing field `by`"},
        {rd<OutputEvent>, R"([1,2])", "invalid length 2, expected struct OutputEvent with 3 elements"},
        {rd<ErrorEvent>, R"("oops")", R"(invalid type: string "oops", expected struct ErrorEvent)"},
        // SubscribedReply: object only, `session_id` first, then the role by name or index
        {rd<SubscribedReply>, R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
        {rd<SubscribedReply>, R"(null)", "invalid type: null, expected struct SubscribedReply"},
        {rd<SubscribedReply>, R"({})", "missing field `session_id`"},
        {rd<SubscribedReply>, R"({"role":"nope"})", "missing field `session_id`"},
        {rd<SubscribedReply>, R"({"role":"viewer","session_id":"x"})", R"(invalid type: string "x", expected u64)"},
        {rd<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
        {rd<SubscribedReply>, R"({"session_id":1,"Role":"viewer"})", "missing field `role`"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"controller"})", R"({"session_id":1,"role":"controller"})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"took_control"})", R"({"session_id":1,"role":"took_control"})"},
        {rd<SubscribedReply>, R"({"by":"x","role":"viewer","session_id":1,"z":[]})",
         R"({"session_id":1,"role":"viewer"})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":""})",
         R"({"session_id":1,"role":"busy_controlled","by":""})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":0})", R"({"session_id":1,"role":"controller"})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":2,"by":"a"})",
         R"({"session_id":1,"role":"busy_controlled","by":"a"})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":3})", R"({"session_id":1,"role":"took_control"})"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":4})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"Controller"})",
         "unknown variant `Controller`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":5})",
         "invalid type: integer `5`, expected a string"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":null})", "invalid type: null, expected variant identifier"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":-1})",
         "invalid type: integer `-1`, expected variant identifier"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":1.0})",
         "invalid type: floating point `1.0`, expected variant identifier"},
        {rd<SubscribedReply>, R"({"session_id":1,"role":{"viewer":null}})",
         "invalid type: map, expected variant identifier"},
        // network replies and events
        {rd<NetStatusReply>, R"({"enabled":false})", R"({"enabled":false,"addr":null,"conn_count":0})"},
        {rd<NetStatusReply>, R"({"enabled":true,"node_id_hex":null,"addr":{"a":1}})",
         R"({"enabled":true,"addr":{"a":1},"conn_count":0})"},
        {rd<NetStatusReply>, R"({"addr":null})", "missing field `enabled`"},
        {rd<NetStatusReply>, R"([true,"ab",null,3])",
         R"({"enabled":true,"node_id_hex":"ab","addr":null,"conn_count":3})"},
        {rd<PairJoinReply>, R"({"ok":true})", R"({"ok":true,"detail":""})"},
        {rd<PairJoinReply>, R"({"ok":false,"class":"wrong-code","retry_after_secs":null,"detail":"d"})",
         R"({"ok":false,"class":"wrong-code","detail":"d"})"},
        {rd<PairJoinReply>, R"({"ok":false,"detail":null})", "invalid type: null, expected a string"},
        {rd<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab"})",
         R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
        {rd<NetDialed>, R"([1,"ab"])", R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
        {rd<NetDialed>, R"([1,"ab",null,true,{"x":1}])",
         R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":{"x":1}})"},
        {rd<NetDialed>, R"([1])", "invalid length 1, expected struct NetDialed with 5 elements"},
        {rd<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab","applied_now":null})",
         "invalid type: null, expected a boolean"},
        {rd<NetStreamOpened>, R"({"stream_id":2,"conn_id":1})", R"({"stream_id":2,"conn_id":1,"applied_now":false})"},
        {rd<NetSent>, R"({"stream_id":2,"applied_now":true})", "missing field `op_id`"},
        {rd<NetSent>, R"({"stream_id":2,"op_id":null})", "invalid type: null, expected u64"},
        {rd<NetSent>, R"([2,3])", R"({"stream_id":2,"op_id":3,"applied_now":false})"},
        {rd<NetSent>, R"([1,2,true,4])", "invalid length 4, expected fewer elements in array"},
        {rd<NetSent>, R"([1,2,null])", "invalid type: null, expected a boolean"},
        {rd<NetStreamsReply>, R"({})", R"({"streams":[]})"},
        {rd<NetStreamsReply>, R"([])", R"({"streams":[]})"},
        {rd<NetStreamsReply>, R"({"streams":[[1,2,"ab",3]]})",
         R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,)"
         R"("finished":false,"initiated_locally":false}]})"},
        {rd<NetStreamsReply>, R"({"streams":[[1,2,"ab",3],[1,2,"ab"]]})",
         "invalid length 3, expected struct NetStreamInfo with 6 elements"},
        {rd<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
        {rd<NetStreamsReply>, R"({"streams":{}})", "invalid type: map, expected a sequence"},
        {rd<NetStreamData>, R"({"stream_id":1,"seq":2})", "missing field `data_b64`"},
        {rd<NetStreamData>, R"([1,2])", "invalid length 2, expected struct NetStreamData with 3 elements"},
        {rd<NetStreamEof>, R"({"next_seq":1})", "missing field `stream_id`"},
        {rd<NetStreamEof>, R"([1])", "invalid length 1, expected struct NetStreamEof with 2 elements"},
        {rd<NetPresenceEvent>, R"(null)", "invalid type: null, expected struct NetPresenceEvent"},
        {rd<NetPresenceEvent>, R"("x")", R"(invalid type: string "x", expected struct NetPresenceEvent)"},
        {rd<NetPresenceEvent>, R"([0,"connected",1])",
         "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
        {rd<NetPresenceEvent>, R"({"seq":0,"kind":"connected","conn_id":1})", "missing field `remote_id_hex`"},
        {rd<NetPresenceEvent>, R"([0,"connected",1,"ab"])",
         R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},
        // NetSubscriptionNotice: a cause not known here is read as it is
        {rd<NetSubscriptionNotice>, R"({"cause":"reset","next_seq":3,"stream_id":null,"missed_from":null})",
         R"({"cause":"reset","next_seq":3,"message":""})"},
        {rd<NetSubscriptionNotice>, R"({"stream_id":1,"cause":"of the future","next_seq":3,"more":[1]})",
         R"({"stream_id":1,"cause":"of the future","next_seq":3,"message":""})"},
        {rd<NetSubscriptionNotice>, R"({"stream_id":1,"next_seq":3})", "missing field `cause`"},
        {rd<NetSubscriptionNotice>, R"({"cause":"reset"})", "missing field `next_seq`"},
        {rd<NetSubscriptionNotice>, R"({"cause":"reset","next_seq":-1})", "invalid value: integer `-1`, expected u64"},
        {rd<NetSubscriptionNotice>, R"([1,"not-held",9,4,"m"])",
         R"({"stream_id":1,"cause":"not-held","next_seq":9,"missed_from":4,"message":"m"})"},
        {rd<NetSubscriptionNotice>, R"([1])",
         "invalid length 1, expected struct NetSubscriptionNotice with 5 elements"},
    };
    // Streams the input JSON with each failure, so a mismatch names the case that produced it.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.want) << c.json;
}

// What the broker writes, the brain client reads back unchanged, for every type
// read on the client side.
TEST(Msg, WrittenRepliesReadBack) {
    // Writes a record, dumps it to text, parses that text, decodes it, and compares the result
    // with the original. The ASSERT returns only from this lambda, so a failed decode skips that
    // sample's equality check while the remaining samples still run.
    auto check = [](const auto& msg) {
        using T = std::remove_cvref_t<decltype(msg)>;
        // Going through text as well as Value means that escaping, number formatting and key order
        // all take part in the round trip.
        auto back = json::decode<T>(J(compact(json::encode(msg))));
        ASSERT_TRUE(back) << back.error().fmt();
        EXPECT_EQ(*back, msg) << compact(json::encode(msg));
    };
    // The samples sit at the edges: SizeEvent rows 65535 is the largest u16, OutputEvent seq is
    // the largest u64, and ExitEvent code is the smallest i32. That code is spelled -2147483647 -
    // 1 because 2147483648 does not fit an int, so the literal with a leading minus would not have
    // type int. ErrorEvent carries a newline and quotes to exercise escaping, and NetStatusReply's
    // addr has its keys out of order.
    const auto samples = std::make_tuple(
        Spawned{1, 7}, SubscribedReply{2, SubscribeOutcome::busy_controlled("x")},
        SubscribedReply{2, SubscribeOutcome::took_control()}, SizeEvent{3, 65535, 0}, ViewerEvictedEvent{4},
        DisplacedEvent{5, "by"}, OutputEvent{6, 18446744073709551615ULL, "YWJj"}, ExitEvent{7, -2147483647 - 1},
        AppliedEvent{8, 9, true}, ErrorEvent{"e\n\"q\""},
        SessionsReply{{SessionInfo{1, "ep", 2, "c"}, SessionInfo{3, "", 0, std::nullopt}}},
        NetStatusReply{true, "ab", J(R"({"b":1,"a":[null]})"), 4}, PairJoinReply{false, "other", 5, "d"},
        NetDialed{1, "ab", 2, true, J(R"("addr")")}, NetStreamOpened{1, 2, 0, true}, NetSent{1, 2, true},
        NetStreamsReply{{NetStreamInfo{1, 2, "ab", 3, true, true}}}, NetStreamData{1, 2, ""}, NetStreamEof{1, 2},
        NetPresenceEvent{1, "disconnected", 2, "ab"}, NetSubscriptionNotice{1, "fell-behind", 9, 4, "m"},
        NetSubscriptionNotice{std::nullopt, "taken-over", 0, std::nullopt, ""}, NetDialReq{J("[1,2]"), 3});
    // Expands check over every tuple element, so each sample is checked with its own type deduced
    // as T.
    std::apply([&](const auto&... m) { (check(m), ...); }, samples);
}

// The debug form lists each field by name. An unset op_id prints as none, a null remote_addr
// prints as null, and a set remote_addr prints as compact JSON.
TEST(Msg, NetDialedDebugForm) {
    // The braced record is wrapped in parentheses because EXPECT_EQ is a macro: without them, the
    // commas inside the braces would split its arguments.
    EXPECT_EQ((NetDialed{3, "ab", std::nullopt, true, nullptr}.debug()),
              R"(NetDialed { conn_id: 3, remote_id_hex: "ab", op_id: none, applied_now: true, remote_addr: null })");
    EXPECT_EQ((NetDialed{3, "ab", 7, false, J(R"({"id":"x"})")}.debug()),
              R"(NetDialed { conn_id: 3, remote_id_hex: "ab", op_id: 7, applied_now: false, remote_addr: {"id":"x"} })");
}

// Changes the original and the copy in different fields after cloning; each must keep only its own
// change, which shows that they share no string storage.
TEST(Msg, PresenceEventCloneIsIndependent) {
    NetPresenceEvent ev{1, "connected", 2, "ab"};
    // clone() is called explicitly because it is the method under test, not the copy constructor.
    NetPresenceEvent copy = ev.clone();
    ev.kind = "disconnected";
    copy.remote_id_hex = "cd";
    // The clone keeps the original "connected" kind and takes only its own remote_id_hex change.
    EXPECT_EQ(copy, (NetPresenceEvent{1, "connected", 2, "cd"}));
    EXPECT_EQ(ev, (NetPresenceEvent{1, "disconnected", 2, "ab"}));
}

// A code too long to live inside a string object, so each copy of it is a
// heap block of its own; none may be released holding it.
constexpr std::string_view LONG_CODE = "9f1c-long-pairing-code-well-past-any-inline-buffer";

// The watch is given the code's bytes, and the test expects hits() to be zero once every record
// holding a copy has been destroyed. Each step inside the block produces or replaces a copy of the
// code in a different way, so that every path that frees such a buffer is covered.
TEST(Msg, APairJoinRequestLeavesNoCopyOfItsCodeInReleasedMemory) {
    // The watch must exist before any copy of the code is made, so that it sees every later
    // release.
    kiv::testing::FreedWatch watch(std::span(reinterpret_cast<const std::uint8_t*>(LONG_CODE.data()), LONG_CODE.size()));
    {
        // The code is placed in a std::string inside the Value, which gives it its own heap block,
        // as the constant's comment explains.
        Value payload{{"subnet", "s"}, {"code", std::string(LONG_CODE)}};
        // Decoding makes the record's own copy of the code, separate from the payload's copy.
        auto decoded = json::decode<PairJoinReq>(payload);
        // Called while payload is still in scope, so its copy of the code is wiped before the
        // Value's memory is released at the end of the block.
        wipe_value(payload);
        // If decoding fails, the test stops here; the hits check below is only reached with a real
        // decoded code.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->code, LONG_CODE);
        // Copy construction, move construction, copy assignment and move assignment each create or
        // free a buffer holding the code. The final assignment overwrites a record that already
        // holds the code, so the old buffer is released too.
        PairJoinReq copy = *decoded;
        PairJoinReq moved = std::move(copy);
        PairJoinReq assigned;
        assigned = moved;
        assigned = std::move(moved);
        assigned = *decoded;
    }
    // Checked after the block closes, once every record and the payload have been destroyed and
    // their memory released.
    EXPECT_EQ(watch.hits(), 0);
}

}  // namespace
