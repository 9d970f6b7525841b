// The terminal-session handlers. Each runs on its connection's thread: it
// looks a session up under the table's mutex, copies the references it needs
// and releases the table before anything slow (only "kill" keeps it while it
// kills, and "spawn" while it enters the session); a log's mutex is taken only
// after the table is released, and never while a connection is written to.
#include "broker/broker_sessions.h"

#include <chrono>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "broker/inject.h"
#include "broker/session.h"
#include "broker/wedge_trace.h"
#include "json/b64.h"
#include "proto/msg.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

HandlerResult fail(std::string text) { return std::unexpected(std::move(text)); }

std::string no_such_session(std::uint64_t id) { return fmt::format("no such session {}", id); }

// ---------------------------------------------------------------- session look-ups

// The entry of session `id`, or null when the table holds none. The caller
// holds the table's mutex.
Session* find_session(SessionTable& table, std::uint64_t id) {
    auto it = table.sessions.find(id);
    return it == table.sessions.end() ? nullptr : &it->second;
}

// The first entry, in the table's iteration order, that serves `endpoint`
// (compared byte for byte), or null. The caller holds the table's mutex.
Session* find_session(SessionTable& table, std::string_view endpoint) {
    for (auto& [id, session] : table.sessions) {
        if (session.endpoint == endpoint) return &session;
    }
    return nullptr;
}

// Takes the table's mutex, runs `locked` as soon as it is held, looks session
// `id` up and returns what `take` gives of its entry; `take` runs with the
// mutex still held. Error: "no such session {}".
template <class Take, class Locked = void (*)()>
auto with_session(SessionTable& table, std::uint64_t id, Take take, Locked locked = [] {})
    -> std::expected<std::invoke_result_t<Take&, Session&>, std::string> {
    std::lock_guard lock(table.mutex);
    locked();
    Session* session = find_session(table, id);
    if (!session) return std::unexpected(no_such_session(id));
    return take(*session);
}

// ---------------------------------------------------------------- translation steps
// A session spawned with a translation program gets an inject worker, which
// holds operator input back while an injection runs and carries injected text
// through the translation child (inject.h). Operator input passes
// `dispatch_input` (inject.h) on its way to the input writer.

IoResult<std::shared_ptr<TranslationWorker>> start_translation_for(const SpawnReq& req,
                                                                   const std::shared_ptr<InputWriter>& input) {
    if (!req.translation_binary) return nullptr;
    return start_translation(req.endpoint, input, *req.translation_binary);
}

// Tells the translation child that operator input arrived (not what it was).
void tell_translation_of_input(const std::shared_ptr<TranslationWorker>& worker) { worker->notify_operator_input(); }

// Queues an injection on a running worker; false when there is none to take
// it (no worker, a faulted one, or one that has ended).
bool queue_injection(const std::shared_ptr<TranslationWorker>& worker, const std::vector<std::uint8_t>& bytes) {
    if (!worker || worker->faulted()) return false;
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return worker->queue_job(InjectJob{lossy_utf8(raw, Utf8Repair::MaximalPrefix), bytes});
}

// ---------------------------------------------------------------- spawn helpers

// Texts the child would see cut short or changed are refused: a NUL ends a
// C string early, and "=" in a name would split it into another variable.
std::optional<std::string> refuse_unsafe_command(const SpawnReq& req) {
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(req.program)) return "the program name holds NUL";
    for (const auto& a : req.args) {
        if (has_nul(a)) return "an argument holds NUL";
    }
    if (req.cwd && has_nul(*req.cwd)) return "the working folder holds NUL";
    for (const auto& [name, value] : req.env) {
        if (has_nul(name) || name.find('=') != std::string::npos)
            return "an environment variable name holds \"=\" or NUL";
        if (has_nul(value)) return "an environment variable value holds NUL";
    }
    return std::nullopt;
}

// How long a spawn that could not complete waits for its killed child on
// its own thread, when no thread can be had to reap it.
constexpr std::chrono::milliseconds ABANDON_REAP_WAIT{2000};

// A child whose session cannot be completed is not left running: it is killed
// and reaped on a thread of its own, or else on this one.
void abandon_child(const std::shared_ptr<Pty>& pty) {
    (void)kill_pty(*pty);
    if (spawn_thread("reaper", [pty] { (void)wait_pty(*pty); })) return;
    auto reaped = wait_pty_for(*pty, ABANDON_REAP_WAIT);
    if (!reaped || !*reaped) {
        write_diag_line("SPAWN_CHILD_UNREAPED: pid {}: not reaped {} ms after it was killed: {}",
                        pty_pid(*pty).value_or(0), ABANDON_REAP_WAIT.count(),
                        reaped ? std::string("still running") : reaped.error().fmt());
    }
}

}  // namespace

std::shared_ptr<SessionTable> make_session_table() { return std::make_shared<SessionTable>(); }

void detach_connection(SessionTable& table, std::span<const std::uint64_t> attached, const ConnWriterRef& writer) {
    std::lock_guard table_lock(table.mutex);
    for (std::uint64_t id : attached) {
        Session* session = find_session(table, id);
        if (!session) continue;
        session->log->with_log([&](OutputLog& log) { log.detach(writer); });
    }
}

HandlerResult spawn(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<SpawnReq>(request);
    if (!req) return fail(req.error());
    if (req->endpoint.size() > MAX_SESSION_TEXT_LEN) {
        return fail(
            fmt::format("bad spawn endpoint: {} bytes, more than {}", req->endpoint.size(), MAX_SESSION_TEXT_LEN));
    }
    if (auto refused = refuse_unsafe_command(*req)) {
        return fail("spawn failed: " + PtyError::spawn(*refused).fmt());
    }

    std::vector<std::pair<std::string, std::string>> env(req->env.begin(), req->env.end());
    auto spawned = spawn_program(req->program, req->args, pty_size(req->rows, req->cols), req->cwd, env);
    if (!spawned) return fail("spawn failed: " + spawned.error().fmt());
    std::shared_ptr<Pty> pty = std::move(*spawned);

    // A thread of the session that cannot start ends what came before it:
    // the child is killed and reaped, the threads started end with the parts
    // they hold, and neither the table nor the record keeps anything of the
    // session (the record hears of it only once it is complete). The output
    // reader starts last, so no output flows before every other thread is
    // there, and the entry goes into the table only after it: the spawner
    // hears nothing of a session that never was but its error, and no viewer
    // can attach to one.
    const std::uint64_t id = broker.take_session_id();
    const std::optional<std::uint32_t> pid = pty_pid(*pty);
    auto abandon = [&](std::string text) {
        abandon_child(pty);
        return fail(std::move(text));
    };
    auto input = make_pty_input_writer(pty, req->endpoint);
    if (!input) return abandon("spawn failed: " + input.error().text);
    auto log = std::make_shared<SharedOutputLog>(id, broker.ring_cap(), req->endpoint, req->rows, req->cols,
                                                 MonotonicClock{}, broker.controller_stall());
    auto drop_controller = [&] { log->with_log([](OutputLog& l) { l.drop_controller(); }); };
    if (auto attached = log->with_log([&](OutputLog& l) { return l.attach_controller(writer, std::nullopt, 0); });
        !attached) {
        return abandon("spawn failed: " + attached.error().text);
    }
    auto translation = start_translation_for(*req, *input);
    if (!translation) {
        drop_controller();
        return abandon("spawn failed: " + translation.error().text);
    }
    // It waits for its start until the entry is in the table, so that a
    // child which ends at once still leaves no entry behind.
    auto watch = start_exit_watcher(pty, log, broker.sessions(), id);
    if (!watch) {
        drop_controller();
        return abandon("spawn failed: " + watch.error().text);
    }
    auto reader = start_output_reader(*pty, log);
    if (!reader) {
        drop_controller();
        return abandon("drain failed: " + reader.error().fmt());
    }
    {
        std::lock_guard lock(broker.sessions()->mutex);
        broker.sessions()->sessions.emplace(id, Session{pty, std::move(*input), std::move(*reader), log,
                                                        req->endpoint, std::move(*translation)});
    }
    watch->go();
    log->with_log([](OutputLog& l) { l.start_record(); });
    send_envelope(*writer, to_envelope(Spawned{id, pid}));
    return id;
}

HandlerResult subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<SubscribeReq>(request);
    if (!req) return fail(req.error());
    if (req->by && req->by->size() > MAX_SESSION_TEXT_LEN) {
        return fail(fmt::format("bad subscribe by: {} bytes, more than {}", req->by->size(), MAX_SESSION_TEXT_LEN));
    }
    const bool trace = wedge_trace_enabled();
    const auto before_table = trace ? Clock::now() : Clock::time_point{};

    auto found = with_session(
        *broker.sessions(), req->session_id, [](const Session& s) { return s.log; },
        [&] {
            if (trace) wedge_subscribe_sessions_locked(req->session_id, whole_micros(Clock::now() - before_table));
        });
    if (!found) return fail(found.error());
    const OutputLogRef& log = *found;

    const auto before_log = trace ? Clock::now() : Clock::time_point{};
    Clock::time_point held;
    IoResult<SubscribeOutcome> outcome = log->with_log([&](OutputLog& l) {
        held = trace ? Clock::now() : Clock::time_point{};
        return l.attach(writer, req->from_seq, req->intent, req->by);
    });
    if (trace) {
        wedge_subscribe_attached(req->session_id, whole_micros(held - before_log), whole_micros(Clock::now() - held));
    }
    if (!outcome) return fail("subscribe failed: " + outcome.error().text);

    const auto before_reply = trace ? Clock::now() : Clock::time_point{};
    send_envelope(*writer, subscribed_reply_envelope(req->session_id, std::move(*outcome)));
    if (trace) wedge_subscribe_replied(req->session_id, whole_micros(Clock::now() - before_reply));
    return req->session_id;
}

HandlerResult unsubscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<UnsubscribeReq>(request);
    if (!req) return fail(req.error());
    auto found = with_session(*broker.sessions(), req->session_id, [](const Session& s) { return s.log; });
    if (!found) {
        write_diag_line("DBG unsubscribe: no session {}", req->session_id);
        return std::nullopt;
    }
    const OutputLogRef& log = *found;
    log->with_log([&](OutputLog& l) { l.detach(writer); });
    return std::nullopt;
}

HandlerResult input(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<InputReq>(request);
    if (!req) return fail(req.error());
    auto bytes = json::decode_b64(req->data_b64);
    if (!bytes) return fail("bad input base64: " + bytes.error().fmt());

    auto found = with_session(*broker.sessions(), req->session_id,
                              [](const Session& s) { return std::pair(s.input, s.translation); });
    if (!found) return fail(found.error());
    const auto& [input, translation] = *found;
    if (translation) tell_translation_of_input(translation);

    // Delivered: kept in the input floor or queued. A chunk the full queue
    // dropped is not delivered, so a journaled op stays unapplied and a retry
    // delivers it.
    auto deliver = [&]() -> IoResult<void> {
        if (dispatch_input(translation, *bytes)) return {};
        switch (input->send(*bytes)) {
            case InputSent::Queued:
                return {};
            case InputSent::DroppedFull:
                return io_fail(IoKind::WouldBlock, "input queue is full");
            case InputSent::DroppedClosed:
                break;
        }
        return io_fail(IoKind::BrokenPipe, "input queue is closed");
    };

    if (!req->op_id) {
        (void)deliver();
        return std::nullopt;
    }
    auto applied = broker.journal()->apply(EffectKey{req->session_id, *req->op_id}, EffectKind::Pty, deliver);
    if (!applied) return fail("input enqueue failed: " + applied.error().text);
    if (req->ack) send_envelope(*writer, applied_event_envelope(req->session_id, *req->op_id, *applied));
    return std::nullopt;
}

HandlerResult resize(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<ResizeReq>(request);
    if (!req) return fail(req.error());
    auto found = with_session(*broker.sessions(), req->session_id,
                              [](const Session& s) { return std::pair(s.pty, s.log); });
    if (!found) return fail(found.error());
    const auto& [pty, log] = *found;
    if (!log->with_log([&](OutputLog& l) { return l.is_controller(writer); }))
        return fail("resize is controller-exclusive: only the interactive controller may resize");
    auto resized = resize_pty(*pty, pty_size(req->rows, req->cols));
    if (!resized) return fail("resize failed: " + resized.error().fmt());
    log->with_log([&](OutputLog& l) { l.set_size(req->rows, req->cols); });
    return std::nullopt;
}

HandlerResult kill_session(Broker& broker, Envelope& request, const ConnWriterRef&) {
    auto req = decode_payload<KillReq>(request);
    if (!req) return fail(req.error());
    auto killed = with_session(*broker.sessions(), req->session_id, [](Session& s) { return kill_pty(*s.pty); });
    if (!killed) return fail(killed.error());
    if (!*killed) return fail("kill failed: " + killed->error().fmt());
    return std::nullopt;
}

HandlerResult list_sessions(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    struct Taken {
        std::uint64_t id;
        std::string endpoint;
        OutputLogRef log;
    };
    std::vector<Taken> taken;
    {
        std::lock_guard lock(broker.sessions()->mutex);
        for (const auto& [id, session] : broker.sessions()->sessions) taken.push_back({id, session.endpoint, session.log});
    }
    SessionsReply reply;
    for (const Taken& t : taken) {
        reply.sessions.push_back(t.log->with_log([&](OutputLog& l) {
            return SessionInfo{t.id, t.endpoint, l.resume_seq(), l.controller_by()};
        }));
    }
    send_envelope(*writer, to_envelope(reply));
    return std::nullopt;
}

HandlerResult endpoint_input(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<EndpointInputReq>(request);
    if (!req) return fail(req.error());
    auto bytes = json::decode_b64(req->data_b64);
    if (!bytes) return fail("bad endpoint-input base64: " + bytes.error().fmt());
    wedge_inject_enter(req->endpoint);

    const auto before = Clock::now();
    std::shared_ptr<InputWriter> input;
    std::shared_ptr<TranslationWorker> translation;
    {
        SessionTable& table = *broker.sessions();
        std::lock_guard lock(table.mutex);
        const Session* session = find_session(table, req->endpoint);
        if (wedge_trace_enabled()) {
            wedge_inject_lock(req->endpoint, whole_micros(Clock::now() - before), table.sessions.size(),
                              session != nullptr);
        }
        if (session) {
            input = session->input;
            translation = session->translation;
        }
    }
    if (!input) {
        wedge_inject_unresolved(req->endpoint);
        send_envelope(*writer, endpoint_injected_envelope(req->endpoint, false));
        return std::nullopt;
    }
    if (translation && queue_injection(translation, *bytes)) {
        write_diag_line("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", req->endpoint, bytes->size());
        send_envelope(*writer, endpoint_injected_envelope(req->endpoint, true));
        return std::nullopt;
    }
    // Raw delivery skips the input floor: it is queued even while an injection holds it.
    write_diag_line("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", req->endpoint,
                    bytes->size());
    // Bytes the input queue refused are not reported as delivered.
    const bool delivered = input->send(std::move(*bytes)) == InputSent::Queued;
    send_envelope(*writer, endpoint_injected_envelope(req->endpoint, delivered));
    return std::nullopt;
}

HandlerResult brain_restart(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    bool honored = false;
    if (const auto& flag = broker.restart_flag()) {
        flag->store(true, std::memory_order_seq_cst);
        honored = true;
    }
    send_envelope(*writer, to_envelope(BrainRestarted{honored}));
    return std::nullopt;
}

}  // namespace kiv
