#include "broker/outputlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <new>
#include <thread>

#include "base/testing/heap_count.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "json/b64.h"
#include "proto/codec.h"
#include "store/info.h"
#include "store/perch.h"
#include "support/conn_pair.h"


namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One control connection as the log sees it (the writer) and as its client
// reads it. The test drops its own writer reference once the log holds it, so
// the client reads the end of the stream once its sender is done with it.
struct Conn : testing::ConnPair {
    // Every frame up to the end of the stream; `seen`, when given, counts them as they arrive.
    std::vector<Envelope> read_to_end(std::atomic<std::size_t>* seen = nullptr) {
        std::vector<Envelope> out;
        for (;;) {
            auto e = read_frame(client);
            if (!e) {
                EXPECT_EQ(e.error().kind, IoKind::UnexpectedEof) << e.error().text;
                return out;
            }
            out.push_back(std::move(*e));
            if (seen) seen->store(out.size());
        }
    }
};

std::vector<std::string> kinds(const std::vector<Envelope>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.kind);
    return out;
}

std::uint64_t seq_of(const Envelope& e) { return e.payload.at("seq").get<std::uint64_t>(); }

std::vector<std::uint8_t> chunk(std::size_t n, std::uint8_t fill = 'x') { return std::vector<std::uint8_t>(n, fill); }

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    MonotonicClock fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds d) { ms->fetch_add(d.count()); }
};

// A data folder with one session record under the endpoint "ep".
struct Record {
    testing::TempDir tmp{"kiv-outputlog"};
    fs::path home = tmp.path();
    fs::path perch;
    Record() {
        ::setenv("KIV_HOME", home.c_str(), 1);
        perch = *perch_dir("ep");
        fs::create_directories(perch);
        InfoJson info;
        info.id = "ep";
        info.pid = std::uint32_t{1};
        EXPECT_TRUE(write_info(perch, info).has_value());
    }
    ~Record() { ::unsetenv("KIV_HOME"); }
    // Whether the record comes to satisfy `holds`: it is written on a thread
    // of its own (record.h).
    template <class Holds>
    bool reaches(Holds holds) const {
        return testing::wait_until([&] {
            auto now = read_info(perch);
            return now && holds(*now);
        });
    }
};

enum class Holder { None, NoBy, ByA };

struct RuleCase {
    Holder holder;
    std::optional<std::string> by;
    AttachIntent intent;
    SubscribeOutcome outcome;
    bool new_is_controller;
    bool displaced;
};

TEST(OutputLogAttach, RuleTable) {
    using O = SubscribeOutcome;
    const std::optional<std::string> none, a = "a", b = "b";
    const std::vector<RuleCase> cases = {
        // Viewers always view.
        {Holder::None, none, AttachIntent::Viewer, O::viewer(), false, false},
        {Holder::ByA, a, AttachIntent::Viewer, O::viewer(), false, false},
        // A free slot is taken by control and take.
        {Holder::None, none, AttachIntent::Control, O::controller(), true, false},
        {Holder::None, b, AttachIntent::Take, O::controller(), true, false},
        // The same by replaces silently (both absent included).
        {Holder::NoBy, none, AttachIntent::Control, O::controller(), true, false},
        {Holder::NoBy, none, AttachIntent::Take, O::controller(), true, false},
        {Holder::ByA, a, AttachIntent::Control, O::controller(), true, false},
        {Holder::ByA, a, AttachIntent::Take, O::controller(), true, false},
        // No by against a holder with one: a viewer.
        {Holder::ByA, none, AttachIntent::Control, O::viewer(), false, false},
        {Holder::ByA, none, AttachIntent::Take, O::viewer(), false, false},
        // A holder without by is replaced silently by anyone with a by.
        {Holder::NoBy, b, AttachIntent::Control, O::controller(), true, false},
        {Holder::NoBy, b, AttachIntent::Take, O::controller(), true, false},
        // Different bys: take displaces, control is refused.
        {Holder::ByA, b, AttachIntent::Take, O::took_control(), true, true},
        {Holder::ByA, b, AttachIntent::Control, O::busy_controlled("a"), false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RuleCase& c = cases[i];
        SCOPED_TRACE(i);
        Conn old_ctl, req;
        {
            OutputLog log(1, 16, "", 24, 80);
            if (c.holder != Holder::None)
                log.attach_controller(old_ctl.writer, c.holder == Holder::ByA ? a : none, 0);
            old_ctl.writer.reset();
            EXPECT_EQ(log.attach(req.writer, 0, c.intent, c.by), c.outcome);
            EXPECT_EQ(log.is_controller(req.writer), c.new_is_controller);
            if (c.new_is_controller) {
                EXPECT_EQ(log.controller_by(), c.by);
            }
            EXPECT_EQ(log.viewer_count(), c.outcome == O::viewer() ? 1u : 0u);
            req.writer.reset();
        }
        if (c.holder != Holder::None) {
            auto frames = old_ctl.read_to_end();
            EXPECT_EQ(kinds(frames), c.displaced ? std::vector<std::string>{"displaced"} : std::vector<std::string>{});
            if (c.displaced) {
                EXPECT_EQ(frames[0].payload.at("by"), "b");
            }
        }
    }
}

TEST(OutputLogAttach, TheViewerCapHoldsForEveryWayOfBecomingAViewer) {
    OutputLog log(1, 16, "", 24, 80);
    Conn holder;
    log.attach_controller(holder.writer, std::string("a"), 0);
    std::vector<Conn> viewers(OutputLog::VIEWER_CAP);
    for (auto& v : viewers) ASSERT_EQ(log.attach(v.writer, 0, AttachIntent::Viewer, std::nullopt), SubscribeOutcome::viewer());
    Conn extra;
    const auto cap = SubscribeOutcome::busy_controlled("viewer cap reached");
    EXPECT_EQ(log.attach(extra.writer, 0, AttachIntent::Viewer, std::nullopt), cap);
    EXPECT_EQ(log.attach(extra.writer, 0, AttachIntent::Control, std::nullopt), cap);
    EXPECT_EQ(log.attach(extra.writer, 0, AttachIntent::Take, std::nullopt), cap);
    EXPECT_EQ(log.viewer_count(), OutputLog::VIEWER_CAP);
    // Controller attaches are not limited by the viewers.
    EXPECT_EQ(log.attach(extra.writer, 0, AttachIntent::Take, std::string("b")), SubscribeOutcome::took_control());
}

TEST(OutputLogRing, TheChunkBeyondTheCapacityPushesOutTheOldest) {
    Conn viewer, late;
    {
        OutputLog log(3, 4096, "", 24, 80);
        for (int i = 0; i < 4097; ++i) log.append(chunk(3, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(log.first_seq(), 1u);
        EXPECT_EQ(log.next_seq(), 4097u);
        EXPECT_EQ(log.attach(viewer.writer, 0, AttachIntent::Viewer, std::nullopt), SubscribeOutcome::viewer());
        EXPECT_EQ(log.attach(late.writer, 5000, AttachIntent::Viewer, std::nullopt), SubscribeOutcome::viewer());
        log.append(chunk(1));
        viewer.writer.reset();
        late.writer.reset();
    }
    auto frames = viewer.read_to_end();
    ASSERT_EQ(frames.size(), 1u + 4096u + 1u);
    EXPECT_EQ(frames[0].kind, "size");
    EXPECT_EQ(frames[0].payload.at("rows"), 24);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].kind, "output");
        ASSERT_EQ(seq_of(frames[i]), i);
    }
    // A from_seq beyond the newest: "size" only, then live output with its own seq.
    auto late_frames = late.read_to_end();
    ASSERT_EQ(kinds(late_frames), (std::vector<std::string>{"size", "output"}));
    EXPECT_EQ(seq_of(late_frames[1]), 4097u);
}

// Viewers of a full ring that read nothing share the ring's chunks: together
// they hold a reference per chunk and the frame each has in hand, far less
// than one copy of the ring, and each still gets the whole ring in order.
TEST(OutputLogViewers, ViewersThatReadNothingHoldNoCopyOfTheRing) {
    constexpr std::size_t RING = 1024, CHUNK_BYTES = 8192;
    std::vector<Conn> viewers(OutputLog::VIEWER_CAP);
    {
        OutputLog log(10, RING, "", 24, 80);
        for (std::size_t i = 0; i < RING; ++i) log.append(chunk(CHUNK_BYTES, static_cast<std::uint8_t>(i)));
        const std::int64_t before = testing::heap_bytes_live();
        for (auto& v : viewers) ASSERT_EQ(log.attach(v.writer, 0, AttachIntent::Viewer, std::nullopt), SubscribeOutcome::viewer());
        const std::int64_t added = testing::heap_bytes_live() - before;
        const std::int64_t per_viewer = RING * 64 + 64 * 1024;  // a reference per chunk, a frame or two
        EXPECT_LT(added, static_cast<std::int64_t>(OutputLog::VIEWER_CAP) * per_viewer)
            << "the ring itself holds " << RING * CHUNK_BYTES << " bytes";
        for (auto& v : viewers) v.writer.reset();
    }
    for (std::size_t n : {std::size_t{0}, viewers.size() - 1}) {
        SCOPED_TRACE(n);
        auto frames = viewers[n].read_to_end();
        ASSERT_EQ(frames.size(), 1 + RING);
        EXPECT_EQ(frames[0].kind, "size");
        for (std::size_t i = 0; i < RING; ++i) {
            ASSERT_EQ(seq_of(frames[1 + i]), i);
            ASSERT_EQ(json::decode_b64(frames[1 + i].payload.at("data_b64").get<std::string>()),
                      chunk(CHUNK_BYTES, static_cast<std::uint8_t>(i)));
        }
    }
}

TEST(OutputLogViewers, AViewerThatStopsReadingGetsItsQueueThenEvicted) {
    Record record;
    Conn viewer, other;
    auto log = std::make_unique<OutputLog>(4, 4096, "ep", 24, 80);
    log->start_record();
    log->attach(viewer.writer, 0, AttachIntent::Viewer, std::nullopt);
    log->attach(other.writer, 0, AttachIntent::Viewer, std::nullopt);
    EXPECT_TRUE(record.reaches([](const InfoJson& r) { return r.viewer_count == 2u; }));
    other.writer.reset();
    viewer.writer.reset();
    // `other` keeps reading on a thread of its own; `viewer` reads nothing.
    std::vector<Envelope> other_frames;
    std::atomic<std::size_t> other_seen{0};
    std::jthread reader([&] { other_frames = other.read_to_end(&other_seen); });
    // Should an assertion end the test early, the log goes first, so the
    // reader sees the end of its stream and can be joined.
    struct ReleaseLogFirst {
        std::unique_ptr<OutputLog>& log;
        ~ReleaseLogFirst() { log.reset(); }
    } release_log_first{log};
    std::uint64_t appended = 0;
    while (log->viewer_count() == 2 && appended < 1'000'000) {
        // Keep the reading viewer well inside its queue, however slowly its
        // thread is scheduled; only the viewer that reads nothing may fall behind.
        ASSERT_TRUE(testing::wait_until([&] { return other_seen.load() + 128 >= appended + 1; }));
        log->append(chunk(1024));
        ++appended;
    }
    ASSERT_EQ(log->viewer_count(), 1u);
    EXPECT_TRUE(record.reaches([](const InfoJson& r) { return r.viewer_count == 1u; }));
    const std::uint64_t evicted_at = log->next_seq() - 1;

    auto frames = viewer.read_to_end();
    ASSERT_GE(frames.size(), 2u + OutputLog::VIEWER_QUEUE);
    EXPECT_EQ(frames.front().kind, "size");
    EXPECT_EQ(frames.back().kind, "viewer_evicted");
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) ASSERT_EQ(seq_of(frames[i]), i - 1);
    EXPECT_EQ(frames.size() - 2, evicted_at);  // the refused event was not sent

    for (int i = 0; i < 3; ++i) log->append(chunk(1));
    // The reading viewer is released with the session; it hears of no eviction.
    log.reset();
    reader.join();
    ASSERT_FALSE(other_frames.empty());
    EXPECT_NE(other_frames.back().kind, "viewer_evicted");
    EXPECT_EQ(seq_of(other_frames.back()), evicted_at + 3);
}

TEST(OutputLogViewers, DetachRemovesEveryEntryOfTheConnectionAndResizeReachesViewersOnly) {
    Record record;
    Conn both, viewer;
    {
        OutputLog log(5, 16, "ep", 24, 80);
        log.start_record();
        log.attach_controller(both.writer, std::string("me"), 0);
        EXPECT_TRUE(record.reaches([](const InfoJson& r) { return r.driven_by == "me"; }));
        log.attach(both.writer, 0, AttachIntent::Viewer, std::nullopt);
        log.attach(both.writer, 0, AttachIntent::Viewer, std::nullopt);
        log.attach(viewer.writer, 0, AttachIntent::Viewer, std::nullopt);
        EXPECT_TRUE(record.reaches([](const InfoJson& r) { return r.viewer_count == 3u; }));
        log.set_size(40, 100);
        log.detach(both.writer);
        EXPECT_FALSE(log.has_controller());
        EXPECT_EQ(log.viewer_count(), 1u);
        EXPECT_TRUE(record.reaches([](const InfoJson& r) { return !r.driven_by && r.viewer_count == 1u; }));
        EXPECT_EQ(log.rows(), 40);
        both.writer.reset();
        viewer.writer.reset();
    }
    // "both" got the initial and the new size once per viewer entry, nothing as controller.
    EXPECT_EQ(kinds(both.read_to_end()), (std::vector<std::string>{"size", "size", "size", "size"}));
    auto frames = viewer.read_to_end();
    ASSERT_EQ(kinds(frames), (std::vector<std::string>{"size", "size"}));
    EXPECT_EQ(frames[1].payload.at("rows"), 40);
    EXPECT_EQ(frames[1].payload.at("cols"), 100);
}

TEST(OutputLogController, AStalledControllerIsDroppedAtTheFirstRefusalAfterFiveSeconds) {
    Record record;
    ManualClock clock;
    Conn ctl;
    SharedOutputLog shared(std::uint64_t{6}, std::size_t{4096}, std::string("ep"), std::uint16_t{24},
                           std::uint16_t{80}, clock.fn());
    shared.with_log([](OutputLog& log) { log.start_record(); });
    EXPECT_EQ(shared.with_log([&](OutputLog& log) {
        return log.attach(ctl.writer, 0, AttachIntent::Take, std::string("ctl"));
    }),
              SubscribeOutcome::controller());
    EXPECT_TRUE(record.reaches([](const InfoJson& r) { return r.driven_by == "ctl"; }));
    // The client reads nothing: its socket fills, then its queue; events are lost but it stays.
    for (std::size_t i = 0; i < OutputLog::CONTROLLER_QUEUE + 1000; ++i) drain(shared, chunk(4096));
    clock.advance(4999ms);
    drain(shared, chunk(4096));
    EXPECT_TRUE(shared.with_log([&](OutputLog& log) { return log.is_controller(ctl.writer); }));
    clock.advance(1ms);
    drain(shared, chunk(4096));
    EXPECT_FALSE(shared.with_log([](OutputLog& log) { return log.has_controller(); }));
    EXPECT_TRUE(record.reaches([](const InfoJson& r) { return !r.driven_by; }));
    ctl.writer.reset();
    ctl.client.shutdown();  // its blocked sender fails and ends
}

// A controller that fell behind is sent what queued up for it in long runs:
// every accepted event arrives once and in order, nothing accepted before the
// first loss is missing, and the resume seq ends one past the events that
// arrived without a gap. (Where the first gap falls depends on when the
// sender ran; that there is one at most once the queue filled does not.)
TEST(OutputLogController, ABackedUpQueueArrivesWholeAndInOrder) {
    ManualClock clock;  // never moved: the stalled controller is not dropped for it
    Conn ctl;
    SharedOutputLog shared(std::uint64_t{9}, std::size_t{16}, std::string(), std::uint16_t{24}, std::uint16_t{80},
                           clock.fn());
    shared.with_log([&](OutputLog& log) { log.attach_controller(ctl.writer, std::nullopt, 0); });
    ctl.writer.reset();
    // The client reads nothing yet: its socket fills, then the queue, and the
    // rest is lost; far more is appended than socket and queue hold.
    const std::uint64_t appended = 4 * OutputLog::CONTROLLER_QUEUE;
    for (std::uint64_t i = 0; i < appended; ++i) drain(shared, chunk(1024));
    // Its sender writes what is queued, then ends and lets the connection go.
    shared.with_log([](OutputLog& log) { log.drop_controller(); });
    auto frames = ctl.read_to_end();
    ASSERT_GE(frames.size(), OutputLog::CONTROLLER_QUEUE);
    ASSERT_LT(frames.size(), appended);
    std::uint64_t unbroken = 0;  // length of the run of seqs 0, 1, 2, ... at the front
    while (unbroken < frames.size() && seq_of(frames[unbroken]) == unbroken) ++unbroken;
    // The queue took every event until it was first full.
    EXPECT_GE(unbroken, OutputLog::CONTROLLER_QUEUE);
    for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_GT(seq_of(frames[i]), seq_of(frames[i - 1])) << i;
    EXPECT_EQ(shared.with_log([](OutputLog& log) { return log.resume_seq(); }), unbroken);
}

TEST(OutputLogController, AControllerWhoseSenderHasGoneIsDroppedAtTheNextOutput) {
    Conn ctl;
    SharedOutputLog shared(std::uint64_t{7}, std::size_t{16}, std::string(), std::uint16_t{24}, std::uint16_t{80});
    shared.with_log([&](OutputLog& log) { log.attach_controller(ctl.writer, std::nullopt, 0); });
    ctl.writer.reset();
    ctl.client = localsock::Stream();  // the client goes away
    EXPECT_TRUE(testing::wait_until([&] {
        drain(shared, chunk(8));
        return !shared.with_log([](OutputLog& log) { return log.has_controller(); });
    }));
}

TEST(OutputLogController, ResumeSeqFollowsWhatTheControllerReceivedWithoutAGap) {
    Conn ctl;
    OutputLog log(8, 16, "", 24, 80);
    for (int i = 0; i < 4; ++i) log.append(chunk(2));
    log.attach_controller(ctl.writer, std::nullopt, 0);  // backlog 0-3
    for (int i = 0; i < 6; ++i) log.append(chunk(2));     // live 4-9
    for (std::uint64_t want = 0; want < 10; ++want) {
        auto e = read_frame(ctl.client);
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(seq_of(*e), want);
    }
    ASSERT_TRUE(testing::wait_until([&] { return log.resume_seq() == 10; }));
    EXPECT_EQ(log.controller_by(), std::nullopt);
    // A new controller from seq 8 does not lower it.
    Conn next;
    log.attach_controller(next.writer, std::string("n"), 8);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_frame(next.client).has_value());
    EXPECT_EQ(log.resume_seq(), 10u);
}

// "exit" goes to the controller and every viewer behind what is queued for
// them, also to a controller whose lane is full; nobody else hears it.
TEST(OutputLogExit, ExitFollowsWhatIsQueuedEvenPastAFullLane) {
    ManualClock clock;  // never moved: the stalled controller is not dropped for it
    Conn ctl, viewer, gone;
    {
        OutputLog log(11, 16, "", 24, 80, clock.fn());
        log.attach_controller(gone.writer, std::nullopt, 0);
        log.attach_controller(ctl.writer, std::nullopt, 0);
        gone.writer.reset();
        ctl.writer.reset();
        // The client reads nothing: its socket, then its lane fill.
        for (std::size_t i = 0; i < 2 * OutputLog::CONTROLLER_QUEUE; ++i) log.append(chunk(1024));
        log.attach_viewer(viewer.writer, log.next_seq() - 3);
        viewer.writer.reset();
        log.send_exit(share_frame(encode_frame(Envelope::make("exit", json::Value{{"session_id", 11}, {"code", 0}}))));
        EXPECT_TRUE(log.has_controller());
    }
    auto ctl_frames = ctl.read_to_end();
    ASSERT_GT(ctl_frames.size(), OutputLog::CONTROLLER_QUEUE);
    EXPECT_EQ(ctl_frames.back().kind, "exit");
    for (std::size_t i = 0; i + 1 < ctl_frames.size(); ++i) ASSERT_EQ(ctl_frames[i].kind, "output") << i;
    EXPECT_EQ(kinds(viewer.read_to_end()), (std::vector<std::string>{"size", "output", "output", "output", "exit"}));
    EXPECT_EQ(kinds(gone.read_to_end()), std::vector<std::string>{});
}

// "exit" is the session's last event: output that a process left holding
// the terminal writes after it reaches nobody and is not kept.
TEST(OutputLogExit, NoOutputIsTakenAfterTheExit) {
    Conn ctl, viewer;
    {
        OutputLog log(12, 16, "", 24, 80);
        log.attach_controller(ctl.writer, std::nullopt, 0);
        log.attach_viewer(viewer.writer, 0);
        ctl.writer.reset();
        viewer.writer.reset();
        log.append(chunk(3));
        log.send_exit(share_frame(encode_frame(Envelope::make("exit", json::Value{{"session_id", 12}, {"code", 0}}))));
        log.append(chunk(3));
        EXPECT_EQ(log.next_seq(), 1u);
    }
    EXPECT_EQ(kinds(ctl.read_to_end()), (std::vector<std::string>{"output", "exit"}));
    EXPECT_EQ(kinds(viewer.read_to_end()), (std::vector<std::string>{"size", "output", "exit"}));
}

}  // namespace
}  // namespace kiv
