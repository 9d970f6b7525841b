#include "broker/inject.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/broker.h"
#include "json/b64.h"
#include "proto/codec.h"
#include "proto/transport.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

std::string helper(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "translation_helpers" / name).string();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Stands in for the terminal: collects what the input writer writes. The
// writer's thread may outlive a test, so what it writes into is shared.
class Terminal {
public:
    InputSink sink() const {
        return [state = state_](std::span<const std::uint8_t> chunk) {
            std::lock_guard lock(state->mutex);
            state->written.insert(state->written.end(), chunk.begin(), chunk.end());
            state->grew.notify_all();
        };
    }
    // What was written once at least `n` bytes arrived (or after a minute).
    Bytes wait_for(std::size_t n) const {
        std::unique_lock lock(state_->mutex);
        state_->grew.wait_for(lock, testing::WAIT_LIMIT, [&] { return state_->written.size() >= n; });
        return state_->written;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable grew;
        Bytes written;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool floor_open(TranslationWorker& w) {
    std::lock_guard lock(w.floor().mutex);
    return w.floor().floor.is_open();
}

InjectJob job(std::string_view text) { return InjectJob{std::string(text), bytes_of(text)}; }

DeadlineSource fixed(DeadlineMs d) {
    return [d] { return d; };
}

TEST(InjectFloor, BuffersOnlyWhileOpenAndClosesWhenEmpty) {
    InjectFloor f;
    EXPECT_FALSE(f.buffer_if_open(bytes_of("a")));
    f.open_floor();
    EXPECT_TRUE(f.buffer_if_open(bytes_of("ab")));
    EXPECT_TRUE(f.buffer_if_open(bytes_of("c")));
    EXPECT_EQ(f.take_or_close(), bytes_of("abc"));
    EXPECT_TRUE(f.is_open());  // taking leaves it held: bytes may still come
    EXPECT_EQ(f.take_or_close(), std::nullopt);
    EXPECT_FALSE(f.is_open());
    f.open_floor();
    EXPECT_EQ(f.take_or_close(), std::nullopt);  // reopening starts empty
}

TEST(Inject, KeysAndTextPrecedeOperatorBytesHeldMeanwhile) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    auto worker = start_translation("ep", writer, helper("answer.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("list files")));
    ASSERT_TRUE(testing::wait_until([&] { return floor_open(*worker); }));
    const Bytes op = bytes_of("xy");
    EXPECT_TRUE(dispatch_input(worker, op));
    // the child answers once it hears of operator input
    worker->notify_operator_input();
    EXPECT_EQ(term.wait_for(5), (Bytes{0x0D, 0x6C, 0x73, 'x', 'y'}));
    ASSERT_TRUE(testing::wait_until([&] { return !floor_open(*worker); }));
    EXPECT_FALSE(dispatch_input(worker, op));
    EXPECT_FALSE(worker->faulted());
}

TEST(Inject, CommitFalseStillCommits) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    auto worker = start_translation("ep", writer, helper("commit_false.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("one")));
    ASSERT_TRUE(worker->queue_job(job("two")));
    EXPECT_EQ(term.wait_for(2), bytes_of("aa"));
    EXPECT_FALSE(worker->faulted());
}

TEST(Inject, ZeroDeadlineFaultsAtOnceAfterTheFlush) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    ::testing::internal::CaptureStderr();
    auto worker = start_translation("ep", writer, helper("answer.sh"), fixed(DeadlineMs(0))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("x")));
    ASSERT_TRUE(testing::wait_until([&] { return worker->faulted(); }));
    ASSERT_TRUE(testing::wait_until([&] { return !worker->queue_job(job("later")); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Workers of earlier tests may still print while this one captures, so
    // each line is looked for after the one that must precede it.
    const auto open = err.find("WEDGE_TRACE: inject_worker: FLOOR OPEN");
    const auto elapsed = err.find("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit)", open);
    const auto flush = err.find("WEDGE_TRACE: flush_inject_floor: enqueued 0 buffered controller bytes", elapsed);
    const auto fault = err.find(
        "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating binary, reverting to raw "
        "inject\n",
        flush);
    ASSERT_NE(open, std::string::npos) << err;
    ASSERT_NE(elapsed, std::string::npos) << err;
    ASSERT_NE(flush, std::string::npos) << err;
    ASSERT_NE(fault, std::string::npos) << err;
    EXPECT_LT(open, elapsed);
    EXPECT_LT(elapsed, flush);
    EXPECT_LT(flush, fault);
    // after the fault the floor stays closed: operator bytes pass
    EXPECT_FALSE(dispatch_input(worker, bytes_of("z")));
}

TEST(Inject, ADelayBeyondTheDeadlineEndsAtItUncommitted) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    ::testing::internal::CaptureStderr();
    // The child asks for an hour's pause before its commit.
    auto worker = start_translation("ep", writer, helper("delay_then_commit.sh"), fixed(DeadlineMs(500))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("x")));
    ASSERT_TRUE(testing::wait_until([&] { return worker->faulted(); }));
    // The fault is marked before its line is written; the worker stops taking
    // jobs only after it.
    ASSERT_TRUE(testing::wait_until([&] { return !worker->queue_job(job("later")); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"));
}

TEST(Inject, ChildGoneMidInjectionFlushesHeldBytesThenFaults) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    ::testing::internal::CaptureStderr();
    auto worker = start_translation("ep", writer, helper("exit_on_input.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("first")));
    // The child says when it holds the injection: told of input before, it
    // would exit without ever taking it.
    ASSERT_EQ(term.wait_for(4), bytes_of("took"));
    ASSERT_TRUE(floor_open(*worker));
    EXPECT_TRUE(dispatch_input(worker, bytes_of("op")));
    worker->notify_operator_input();  // the child exits on it
    EXPECT_EQ(term.wait_for(6), bytes_of("tookop"));
    ASSERT_TRUE(testing::wait_until([&] { return worker->faulted(); }));
    ASSERT_TRUE(testing::wait_until([&] { return !worker->queue_job(job("later")); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) \u2192 no commit"));
    EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: flush_inject_floor: enqueued 2 buffered controller bytes"));
    EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"));
}

TEST(Inject, JobsQueuedBehindAFaultedInjectionAreDeliveredRaw) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    auto worker = start_translation("ep", writer, helper("exit_on_input.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->queue_job(job("first")));
    ASSERT_EQ(term.wait_for(4), bytes_of("took"));  // the child holds the first
    ASSERT_TRUE(worker->queue_job(job("second")));  // waits behind the first
    worker->notify_operator_input();
    EXPECT_EQ(term.wait_for(10), bytes_of("tooksecond"));
}

TEST(Inject, AnInjectionTheChildCannotTakeIsDeliveredRaw) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    ::testing::internal::CaptureStderr();
    auto worker = start_translation("ep", writer, helper("exit_at_once.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    // Once the child has exited (left for the worker to reap), its input is
    // gone and the injection cannot be written.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(worker->process()->pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(worker->queue_job(job("lost?")));
    EXPECT_EQ(term.wait_for(5), bytes_of("lost?"));
    ASSERT_TRUE(testing::wait_until([&] { return worker->faulted(); }));
    ASSERT_TRUE(testing::wait_until([&] { return !worker->queue_job(job("later")); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: stdin write failed \u2014 terminating binary, reverting to raw "
                               "inject\n"));
}

// None when the file cannot be read (a thread that ended meanwhile).
std::optional<std::string> first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

TEST(Inject, WorkerAndReaderThreadsAreUnnamed) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    auto worker = start_translation("ep", writer, helper("type_back.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    // The typed bytes passed both threads: the reader read the commands and
    // the worker carried them out.
    ASSERT_TRUE(worker->queue_job(job("x")));
    EXPECT_EQ(term.wait_for(6), bytes_of("typed\r"));
    // A thread given no name keeps the one of the thread that started it.
    const std::optional<std::string> main_name = first_line("/proc/self/comm");
    ASSERT_TRUE(main_name.has_value());
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (auto name = first_line(task.path() / "comm")) {
            EXPECT_EQ(*name, *main_name) << task.path();
        }
    }
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Inject, MissingProgramRunsRaw) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    ::testing::internal::CaptureStderr();
    auto worker = start_translation("ep", writer, "/nonexistent/kiv-translator").value();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(worker, nullptr);
    EXPECT_THAT(err, HasSubstr("TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: No such file or directory (os "
                               "error 2) \u2014 degrading to raw inject\n"));
    EXPECT_FALSE(dispatch_input(nullptr, bytes_of("a")));
}

TEST(Inject, ReleasingTheWorkerTerminatesTheChild) {
    Terminal term;
    auto writer = InputWriter::create(term.sink(), "").value();
    auto worker = start_translation("ep", writer, helper("drain_input.sh"), fixed(DeadlineMs(UINT64_MAX))).value();
    ASSERT_NE(worker, nullptr);
    const pid_t pid = worker->process()->pid();
    std::weak_ptr<TranslationProcess> process = worker->process();
    worker.reset();
    // the worker terminates and reaps the child, then lets the process go
    EXPECT_TRUE(testing::wait_until([&] { return process.expired(); }));
    EXPECT_NE(::kill(pid, 0), 0);
}


// ---------------------------------------------------------------- through the broker

// A netless broker on a fresh socket name, and one brain connection to it.
class BrokerSession {
public:
    BrokerSession() {
        static std::atomic<unsigned> counter{0};
        name_ = fmt::format("kiv-inject-test-{}-{}.sock", ::getpid(), counter++);
        auto bound = Broker::bind_netless(name_, dir_ / "effects.log");
        EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().text);
        broker_ = *bound;
        EXPECT_TRUE(spawn_thread("serve", [b = broker_] { (void)Broker::serve(b); }));
        auto c = connect_local(name_);
        EXPECT_TRUE(c.has_value());
        stream_ = std::move(*c);
        // A frame that never comes fails the test instead of hanging it.
        EXPECT_TRUE(testing::guard_reads(stream_.fd()));
        EXPECT_TRUE(send_hello(stream_, Role::Brain).has_value());
    }

    void send(std::string_view kind, json::Value payload) {
        ASSERT_TRUE(write_frame(stream_, Envelope::make(kind, std::move(payload))).has_value());
    }
    // The next frame other than "output"; output is gathered meanwhile.
    Envelope next() {
        for (;;) {
            auto e = read_frame(stream_);
            EXPECT_TRUE(e.has_value());
            if (!e) return Envelope::make("read failed");
            if (e->kind != "output") return std::move(*e);
            auto bytes = json::decode_b64(e->payload.at("data_b64").get<std::string>());
            if (bytes) output_.append(bytes->begin(), bytes->end());
        }
    }
    // Reads until the output holds `text` `times` times.
    void wait_output(std::string_view text, std::size_t times) {
        while (count(text) < times) {
            auto e = read_frame(stream_);
            ASSERT_TRUE(e.has_value()) << "output so far: " << output_;
            if (e->kind != "output") continue;
            auto bytes = json::decode_b64(e->payload.at("data_b64").get<std::string>());
            if (bytes) output_.append(bytes->begin(), bytes->end());
        }
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (auto at = output_.find(needle); at != std::string::npos; at = output_.find(needle, at + 1)) ++n;
        return n;
    }
    // Spawns cat with the translation program; answers the session id.
    std::uint64_t spawn_cat(const std::string& translation) {
        send("spawn", json::Value{{"program", "cat"}, {"rows", 24}, {"cols", 80}, {"translation_binary", translation}});
        Envelope e = next();
        EXPECT_EQ(e.kind, "spawned") << e.payload.dump();
        return e.kind == "spawned" ? e.payload.at("session_id").get<std::uint64_t>() : 0;
    }
    json::Value inject(std::string_view text) {
        send("endpoint-input", json::Value{{"endpoint", ""}, {"data_b64", json::encode_b64(text)}});
        Envelope e = next();
        EXPECT_EQ(e.kind, "endpoint-injected") << e.payload.dump();
        return e.payload;
    }

private:
    testing::TempDir tmp_{"kiv-inject"};
    std::filesystem::path dir_ = tmp_.path();
    std::string name_;
    std::shared_ptr<Broker> broker_;
    LocalStream stream_;
    std::string output_;
};

TEST(InjectThroughBroker, InjectedTextGoesThroughTheChild) {
    BrokerSession b;
    ::testing::internal::CaptureStderr();
    b.spawn_cat(helper("type_back.sh"));
    const json::Value reply = b.inject("hello");
    // the terminal echoes the typed line and cat repeats it
    b.wait_output("typed", 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, (json::Value{{"endpoint", ""}, {"delivered", true}}));
    EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT: (5 bytes \u2192 translation binary)\n"));
    EXPECT_EQ(b.count("hello"), 0u);
}

TEST(InjectThroughBroker, MissingProgramRunsTheSessionRaw) {
    BrokerSession b;
    ::testing::internal::CaptureStderr();
    b.spawn_cat("/nonexistent/kiv-translator");
    const json::Value reply = b.inject("raw\n");
    b.wait_output("raw", 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, (json::Value{{"endpoint", ""}, {"delivered", true}}));
    EXPECT_THAT(err, HasSubstr("TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: "));
    EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT: (4 bytes, idle-direct"));
}

}  // namespace
}  // namespace kiv
