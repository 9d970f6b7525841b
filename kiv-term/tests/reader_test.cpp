#include "term/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "term_fixture.h"

namespace kiv {
namespace {

using testing_term::child_program;
using testing_term::Collector;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(CountDsrQueries, Table) {
    struct Row {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<uint64_t> counts;  // per chunk
        uint8_t end_state;
    };
    const std::vector<Row> rows = {
        {"plain text", {"hello"}, {0}, 0},
        {"one query", {"a\x1b[6nb"}, {1}, 0},
        {"two queries", {"\x1b[6n..\x1b[6n"}, {2}, 0},
        {"split after ESC [", {"x\x1b[", "6ny"}, {0, 1}, 0},
        {"split after ESC", {"\x1b", "[6n"}, {0, 1}, 0},
        {"split into single bytes", {"\x1b", "[", "6", "n"}, {0, 0, 0, 1}, 0},
        {"ESC ESC [ 6 n", {"\x1b\x1b[6n"}, {1}, 0},
        {"ESC [ 6 ESC [ 6 n", {"\x1b[6\x1b[6n"}, {1}, 0},
        {"ESC [ 5 n", {"\x1b[5n"}, {0}, 0},
        {"ESC [ ? 6 n", {"\x1b[?6n"}, {0}, 0},
        {"query start left open", {"\x1b[6"}, {0}, 3},
        {"ESC ends a chunk", {"ab\x1b"}, {0}, 1},
        {"queries among long text", {std::string(300, 'x') + "\x1b[6n" + std::string(70, 'y') + "\x1b[6n"}, {2}, 0},
        {"long text, then a query cut", {std::string(100, 'x') + "\x1b[", "6n" + std::string(100, 'y')}, {0, 1}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        uint8_t state = 0;
        for (size_t i = 0; i < r.chunks.size(); ++i) EXPECT_EQ(count_dsr_queries(state, bytes(r.chunks[i])), r.counts[i]);
        EXPECT_EQ(state, r.end_state);
    }
}

// A reader over pipes: the test writes the "output" and reads the "input".
class PipeReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(in_[0], F_SETFL, O_NONBLOCK), 0);
        writer_ = std::make_shared<PtyWriter>();
        writer_->sink = std::make_unique<pty::Writer>(OwnedFd(in_[1]));
    }
    void TearDown() override {
        if (out_[1] >= 0) ::close(out_[1]);
        ::close(in_[0]);
    }
    // Starts the reader; the sink records each chunk and what the child's
    // input held when the chunk arrived.
    void start() {
        auto seen = seen_;
        auto out = out_collector_;
        int in = in_[0];
        handle_ = spawn_pty_reader(std::make_unique<pty::Reader>(OwnedFd(out_[0])), writer_,
                                   [seen, out, in](std::span<const std::byte> c) {
                                       seen->push_back(drain(in));
                                       (*out)(c);
                                   })
                      .value();
    }
    void emit(std::string_view text) { ASSERT_EQ(::write(out_[1], text.data(), text.size()), ssize_t(text.size())); }
    void end_output() {
        ::close(out_[1]);
        out_[1] = -1;
        EXPECT_TRUE(handle_.thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    }
    static std::string drain(int fd) {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    // Waits (up to the guard) until the child's input holds `n` bytes.
    std::string input(size_t n) {
        std::string got;
        testing::wait_until([&] {
            got += drain(in_[0]);
            return got.size() >= n;
        });
        return got;
    }

    int out_[2]{-1, -1};
    int in_[2]{-1, -1};
    std::shared_ptr<PtyWriter> writer_;
    std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Collector> out_collector_ = std::make_shared<Collector>();
    ReaderHandle handle_;
};

const std::string ANSWER = "\x1b[1;1R";

TEST_F(PipeReader, AnswersComeBeforeTheChunkThatCompletesTheQuery) {
    start();
    emit("a\x1b[6nb\x1b[6n");
    ASSERT_TRUE(out_collector_->wait_chunks(1));
    emit("c\x1b[");
    ASSERT_TRUE(out_collector_->wait_chunks(2));
    emit("6nd");
    ASSERT_TRUE(out_collector_->wait_chunks(3));
    emit("plain");
    ASSERT_TRUE(out_collector_->wait_chunks(4));
    end_output();
    // What the child's input held as each chunk reached the sink.
    EXPECT_EQ(*seen_, (std::vector<std::string>{ANSWER + ANSWER, "", ANSWER, ""}));
    EXPECT_EQ(out_collector_->chunks(), (std::vector<std::string>{"a\x1b[6nb\x1b[6n", "c\x1b[", "6nd", "plain"}));
    EXPECT_EQ(handle_.dsr_answered(), 3u);
    EXPECT_EQ(handle_.bytes_read(), out_collector_->all().size());
}

TEST_F(PipeReader, OutputWithoutQueriesWritesNothingAndEndsOnEof) {
    start();
    std::string total;
    for (int i = 0; i < 50; ++i) {
        std::string piece = "chunk " + std::to_string(i) + " \x1b[5n\x1b[?6n\n";
        total += piece;
        emit(piece);
    }
    end_output();
    EXPECT_EQ(out_collector_->all(), total);
    EXPECT_EQ(handle_.bytes_read(), total.size());
    EXPECT_EQ(handle_.dsr_answered(), 0u);
    EXPECT_EQ(drain(in_[0]), "");
}

TEST_F(PipeReader, BusyWriterDoesNotBlockTheOutputAndTheAnswerFollows) {
    start();
    {
        // An input write holding the lock (as one blocked on a full terminal would).
        std::unique_lock busy(writer_->lock);
        emit("x\x1b[6n");
        ASSERT_TRUE(out_collector_->wait_chunks(1));
        EXPECT_EQ(drain(in_[0]), "");
        EXPECT_EQ(handle_.dsr_answered(), 0u);
    }
    // No further output comes: the carried answer still gets written.
    EXPECT_EQ(input(6), ANSWER);
    end_output();
    EXPECT_EQ(handle_.dsr_answered(), 1u);
}

// A child that asks for the cursor while nobody reads its input: the output
// still flows, the answers the input cannot take are owed up to the bound
// and the rest dropped, and the owed ones follow, whole, once the input has
// room again.
TEST_F(PipeReader, AFullInputNeverStopsTheOutputAndOwedAnswersFollowLater) {
    ASSERT_GT(::fcntl(in_[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(in_[1], F_SETFL, O_NONBLOCK), 0);  // as the terminal's master is
    auto out = out_collector_;
    handle_ = spawn_pty_reader(std::make_unique<pty::Reader>(OwnedFd(out_[0])), writer_,
                               [out](std::span<const std::byte> c) { (*out)(c); })
                  .value();
    constexpr uint64_t QUERIES = 3000;
    std::string all;
    for (uint64_t i = 0; i < QUERIES; i += 100) {
        std::string piece;
        for (int j = 0; j < 100; ++j) piece += "\x1b[6n";
        all += piece;
        emit(piece);
    }
    emit("end");
    EXPECT_TRUE(out_collector_->wait_for("end")) << "the output stalled behind the full input";
    EXPECT_TRUE(out_collector_->all() == all + "end");
    const uint64_t answered = handle_.dsr_answered();
    EXPECT_LT(answered, QUERIES);
    EXPECT_EQ(handle_.dsr_dropped(), QUERIES - answered - MAX_OWED_ANSWERS);
    // The input drains: everything owed follows, in whole answers.
    std::string got;
    EXPECT_TRUE(testing::wait_until([&] {
        got += drain(in_[0]);
        return handle_.dsr_answered() + handle_.dsr_dropped() == QUERIES;
    }));
    got += drain(in_[0]);
    EXPECT_EQ(handle_.dsr_answered(), answered + MAX_OWED_ANSWERS);
    std::string want;
    for (uint64_t i = 0; i < handle_.dsr_answered(); ++i) want += ANSWER;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    end_output();
}

// A bounded join gives up while the reader still waits for output, and
// sees it end once the output has.
TEST_F(PipeReader, JoinForGivesUpWhileTheReaderRunsAndSeesItsEnd) {
    start();
    emit("x");
    EXPECT_FALSE(handle_.thread.join_for(std::chrono::milliseconds(20)));
    ::close(out_[1]);
    out_[1] = -1;
    EXPECT_TRUE(handle_.thread.join_for(testing::WAIT_LIMIT));
    EXPECT_EQ(out_collector_->all(), "x");
}

TEST_F(PipeReader, StopEndsTheThreadBeforeItsNextRead) {
    // The stop is set while the first chunk is being handed on, so the
    // thread finds it before reading again.
    auto shared = std::make_shared<ReaderHandle>();
    auto out = out_collector_;
    *shared = spawn_pty_reader(std::make_unique<pty::Reader>(OwnedFd(out_[0])), writer_,
                               [shared, out](std::span<const std::byte> c) {
                                   shared->request_stop();
                                   (*out)(c);
                               })
                  .value();
    ReaderHandle handle = *shared;
    emit("first");
    EXPECT_TRUE(handle.thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    EXPECT_EQ(out_collector_->all(), "first");
    // The ended thread has released the output source: the pipe has no reader.
    struct pollfd p{out_[1], 0, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLERR);
    EXPECT_EQ(handle.bytes_read(), 5u);
}

// A chunk counts as read from the moment it was read, and as handed on only
// once the sink has returned: what lies between is in the reader's hand.
TEST_F(PipeReader, AChunkIsHandedOnOnlyOnceTheSinkReturned) {
    auto shared = std::make_shared<ReaderHandle>();
    auto counts = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
    auto out = out_collector_;
    *shared = spawn_pty_reader(std::make_unique<pty::Reader>(OwnedFd(out_[0])), writer_,
                               [shared, counts, out](std::span<const std::byte> c) {
                                   counts->emplace_back(shared->bytes_read(), shared->bytes_handed());
                                   (*out)(c);
                               })
                  .value();
    handle_ = *shared;
    emit("first");
    ASSERT_TRUE(out_collector_->wait_chunks(1));
    emit("second");
    ASSERT_TRUE(out_collector_->wait_chunks(2));
    end_output();
    EXPECT_EQ(*counts, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}, {11, 5}}));
    EXPECT_EQ(handle_.bytes_read(), 11u);
    EXPECT_EQ(handle_.bytes_handed(), 11u);
}

TEST(PtyReaderEndToEnd, RawModeChildReceivesTheCursorReport) {
    auto pty = spawn_program(child_program(), {"dsr"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().fmt();
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(wait_pty(**pty)->code, 0u);
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    EXPECT_NE(out->all().find("answer 1b 5b 31 3b 31 52"), std::string::npos) << out->all();
    EXPECT_EQ(reader->dsr_answered(), 1u);
}

TEST(PtyReaderEndToEnd, OutputArrivesWholeChunkByChunk) {
    auto pty = spawn_program(child_program(), {"lines", "3000"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value());
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(wait_pty(**pty)->code, 0u);
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    std::string want;
    for (int i = 0; i < 3000; ++i) want += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(out->all(), want);
    EXPECT_EQ(reader->bytes_read(), want.size());
    auto chunks = out->chunks();
    EXPECT_GT(chunks.size(), 1u);
    for (const auto& c : chunks) EXPECT_LE(c.size(), 8192u);
}

TEST(PtyReaderEndToEnd, InputWriterBlockedOnAFullTerminalDoesNotStopTheOutput) {
    auto pty = spawn_program(child_program(), {"flood", "20000"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value());
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    // Far more input than the terminal holds: this write blocks, holding the
    // writer's lock, while the child floods its output with queries.
    std::thread input([p = *pty] { (void)write_input(*p, std::string(1 << 20, 'a')); });
    bool done = out->wait_for("flood done");
    if (!done) (void)kill_pty(**pty);
    EXPECT_TRUE(done) << "the output stalled behind the blocked input writer";
    auto st = wait_pty(**pty);
    input.join();
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    EXPECT_EQ(st->code, done ? 0u : 1u);
    EXPECT_LE(reader->dsr_answered(), 20000u);
}

// Answers into a child's input that is full, and input written behind them:
// the output never waits, and the child reads whole answers with the input
// after them, never inside one, though the full input took a part of an
// answer.
TEST(PtyReaderEndToEnd, OwedAnswersAndInputNeverInterleave) {
    testing::TempDir dir;
    const std::string go = (dir.path() / "go").string();
    // Raw, so the input passes unchanged; it reads nothing until told, then
    // hands back all it gets up to a "!".
    const std::string script = "stty raw -echo; printf '\\033[6n%.0s' $(seq 5000); printf asked; "
                               "while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf '<'; exec '" +
                               child_program() + "' echo-until '!'";
    auto pty = spawn_program("/bin/sh", {"-c", script}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().fmt();
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    bool asked = out->wait_for("asked");
    if (!asked) (void)kill_pty(**pty);
    ASSERT_TRUE(asked) << "the output stalled behind the full input";
    EXPECT_GT(reader->dsr_dropped(), 0u);
    // Written behind the owed answers: it waits for room, holding the lock.
    std::atomic<bool> written{false};
    std::thread input([p = *pty, &written] {
        (void)write_input(*p, std::string_view("INPUT"));
        written.store(true);
    });
    { std::ofstream(go).put('\n'); }
    // The end goes in only once every answer is written or dropped, and the
    // input is in.
    bool settled = testing::wait_until(
        [&] { return written.load() && reader->dsr_answered() + reader->dsr_dropped() == 5000u; });
    if (settled) settled = write_input(**pty, std::string_view("!")).has_value();
    const bool done = settled && out->wait_for(">");
    if (!done) (void)kill_pty(**pty);
    input.join();
    EXPECT_TRUE(settled) << reader->dsr_answered() << " answered, " << reader->dsr_dropped() << " dropped";
    EXPECT_EQ(wait_pty(**pty)->code, done ? 0u : 1u);
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    const std::string all = out->all();
    const std::string echoed = all.substr(all.find('<') + 1, all.rfind('>') - all.find('<') - 1);
    const std::size_t at = echoed.find("INPUT");
    ASSERT_NE(at, std::string::npos) << echoed.size();
    const std::string before = echoed.substr(0, at), after = echoed.substr(at + 5);
    auto whole_answers = [](const std::string& text) {
        if (text.size() % ANSWER.size() != 0) return false;
        for (std::size_t i = 0; i < text.size(); i += ANSWER.size())
            if (text.compare(i, ANSWER.size(), ANSWER) != 0) return false;
        return true;
    };
    EXPECT_TRUE(whole_answers(before)) << before.size();
    EXPECT_TRUE(whole_answers(after)) << after.size();
    EXPECT_EQ((before.size() + after.size()) / ANSWER.size(), reader->dsr_answered());
    EXPECT_EQ(reader->dsr_answered() + reader->dsr_dropped(), 5000u);
}

TEST(PtyReaderEndToEnd, StartTwiceIsRefused) {
    auto pty = spawn_program(child_program(), {"exit", "0"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value());
    auto first = start_pty_reader(**pty, [](std::span<const std::byte>) {});
    ASSERT_TRUE(first.has_value());
    bool called = false;
    auto second = start_pty_reader(**pty, [&called](std::span<const std::byte>) { called = true; });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().fmt(), "the surface reader was already taken");
    EXPECT_EQ(wait_pty(**pty)->code, 0u);
    EXPECT_TRUE(first->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kiv
