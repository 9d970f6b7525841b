#include "proto/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/freed_watch.h"
#include "json/parse.h"
#include "localsock/localsock.h"
#include "proto/msg.h"
#include "store/storefile.h"  // wipe_string

namespace {

using kiv::Envelope;
using kiv::IoKind;
using kiv::json::Value;

// An in-memory stream: reads come from `in` (at most `chunk` bytes per call),
// writes go to `out`.
struct MemStream {
    std::string in;
    std::size_t pos = 0;
    std::size_t chunk = 3;
    std::string out;
    int flushes = 0;
    int interrupts = 1;  // the first read and write are interrupted once

    kiv::IoResult<std::size_t> read(std::span<std::uint8_t> buf) {
        if (interrupts > 0) {
            --interrupts;
            return kiv::io_fail(IoKind::Interrupted, "interrupted");
        }
        std::size_t n = std::min({buf.size(), chunk, in.size() - pos});
        std::copy_n(in.data() + pos, n, buf.data());
        pos += n;
        return n;
    }
    kiv::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) {
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        return buf.size();
    }
    kiv::IoResult<void> flush() {
        ++flushes;
        return {};
    }
};

std::string prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string framed(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

kiv::IoResult<Envelope> read_body(std::string_view body) {
    MemStream s;
    s.in = framed(body);
    return kiv::read_frame(s);
}

// An envelope whose compact body is exactly `size` bytes.
Envelope sized(std::size_t size) {
    const std::size_t overhead = std::string(R"({"protocol_version":1,"kind":"x","payload":""})").size();
    return Envelope::make("x", std::string(size - overhead, 'a'));
}

TEST(Codec, BrainHelloExactBytes) {
    MemStream s;
    Envelope e = Envelope::make("hello", kiv::json::encode(kiv::Hello::make(kiv::Role::Brain)));
    ASSERT_TRUE(kiv::write_frame(s, e));
    const std::string body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
    ASSERT_EQ(body.size(), 85U);
    EXPECT_EQ(s.out, std::string("\x00\x00\x00\x55", 4) + body);
    EXPECT_EQ(s.flushes, 1);
    s.in = s.out;
    auto back = kiv::read_frame(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

TEST(Codec, BodyIsTheCompactEnvelopeForm) {
    Envelope e = Envelope::make("k\"\n\xc3\xa9", Value{{"z", {1, -2, 1.5, nullptr}}, {"a", "\x01"}});
    e.protocol_version = 7;
    EXPECT_EQ(*kiv::envelope_json(e), kiv::json::encode(e).dump());
    MemStream s;
    auto bad = kiv::write_frame(s, Envelope::make("x", std::string("\xff")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
    EXPECT_TRUE(s.out.empty());
}

TEST(Codec, SizeLimitBothWays) {
    MemStream w;
    w.interrupts = 0;
    ASSERT_TRUE(kiv::write_frame(w, sized(kiv::MAX_FRAME_LEN)));
    EXPECT_EQ(w.out.size(), 4 + kiv::MAX_FRAME_LEN);
    EXPECT_EQ(w.out.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    MemStream r;
    r.chunk = 1 << 20;
    r.in = w.out;
    auto back = kiv::read_frame(r);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), kiv::MAX_FRAME_LEN - 46);

    MemStream big;
    auto refused = kiv::write_frame(big, sized(kiv::MAX_FRAME_LEN + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::InvalidData);
    EXPECT_EQ(refused.error().text, "frame too large: 16777217 bytes");
    EXPECT_TRUE(big.out.empty());
    EXPECT_EQ(big.flushes, 0);

    MemStream in;
    in.in = prefix(kiv::MAX_FRAME_LEN + 1) + "{}";
    auto rr = kiv::read_frame(in);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().kind, IoKind::InvalidData);
    EXPECT_EQ(rr.error().text, "frame too large: 16777217 bytes");
    EXPECT_EQ(in.pos, 4U);  // the body is left unread
}

// A sink that takes at most 2 bytes per write until its budget is spent, then
// accepts nothing; and a source whose reads fail with a given error.
struct StingySink {
    explicit StingySink(std::size_t b) : budget(b) {}
    std::size_t budget;
    std::string out;
    int flushes = 0;
    kiv::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) {
        std::size_t n = std::min({buf.size(), budget, std::size_t{2}});
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        budget -= n;
        return n;
    }
    kiv::IoResult<void> flush() {
        ++flushes;
        return {};
    }
};
struct FailingSource {
    kiv::IoResult<std::size_t> read(std::span<std::uint8_t>) {
        return std::unexpected(kiv::IoError{IoKind::PermissionDenied, 13, "read refused"});
    }
};

TEST(Codec, ShortWritesWriteZeroAndReadErrors) {
    const Envelope e = Envelope::make("hello", kiv::json::encode(kiv::Hello::make(kiv::Role::Brain)));
    StingySink whole(1000);
    ASSERT_TRUE(kiv::write_frame(whole, e));  // short writes are continued
    EXPECT_EQ(whole.out.size(), 4U + 85U);
    EXPECT_EQ(whole.flushes, 1);
    for (std::size_t budget : {0, 3, 50}) {  // stops accepting in the prefix or the body
        StingySink s(budget);
        auto r = kiv::write_frame(s, e);
        ASSERT_FALSE(r) << budget;
        EXPECT_EQ(r.error().kind, IoKind::WriteZero);
        EXPECT_EQ(s.out.size(), budget);
        EXPECT_EQ(s.flushes, 0);
    }
    FailingSource src;
    auto r = kiv::read_frame(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);  // passed on unchanged
    EXPECT_EQ(r.error().os_code, 13);
    EXPECT_EQ(r.error().text, "read refused");
}

TEST(Codec, EndsOfStream) {
    struct Case {
        std::string bytes;
        IoKind kind;
    };
    const std::string ok = framed(R"({"protocol_version":1,"kind":"a"})");
    const Case cases[] = {
        {"", IoKind::UnexpectedEof},                            // clean close before a frame
        {std::string("\x00\x00", 2), IoKind::UnexpectedEof},    // cut inside the prefix
        {ok.substr(0, ok.size() - 1), IoKind::UnexpectedEof},   // cut inside the body
        {prefix(0), IoKind::InvalidData},                       // empty body is not JSON
    };
    for (const auto& c : cases) {
        MemStream s;
        s.in = c.bytes;
        auto r = kiv::read_frame(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    }
    MemStream two;
    two.in = ok;
    EXPECT_TRUE(kiv::read_frame(two));
    auto after = kiv::read_frame(two);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, IoKind::UnexpectedEof);
}

// The body's buffer follows the bytes that arrive, not the announced length:
// a peer that announces 16 MiB and sends little of it costs little memory,
// through read_frame and through a BufferedFrameReader alike.
TEST(Codec, BufferGrowsWithTheArrivingBody) {
    const std::size_t arrived_cases[] = {0, 10, kiv::FRAME_READ_STEP + 1, std::size_t{3} << 20};
    for (bool buffered : {false, true}) {
        for (std::size_t arrived : arrived_cases) {
            MemStream s;
            s.interrupts = 0;
            s.chunk = 1 << 16;
            s.in = prefix(kiv::MAX_FRAME_LEN) + std::string(arrived, ' ');
            kiv::BufferedFrameReader reader;
            kiv::testing::reset_largest_new();
            auto r = buffered ? reader.read(s) : kiv::read_frame(s);
            const std::size_t largest = kiv::testing::largest_new();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof) << arrived << " buffered " << buffered;
            // The arrived bytes are held somewhere: the watch saw that block.
            EXPECT_GE(largest, arrived) << arrived << " buffered " << buffered;
            EXPECT_LE(largest, 2 * arrived + kiv::FRAME_READ_STEP + 1) << arrived << " buffered " << buffered;
        }
    }
}

// A body may carry a pairing code: none of the buffers read_frame or a
// BufferedFrameReader grows through, over several read steps, is released
// holding it, whether the frame arrives whole or is cut short. (The body is
// refused at its first byte, so the JSON reader never copies the code.)
TEST(Codec, NoCopyOfTheBodyIsReleasedUnwiped) {
    static constexpr std::string_view CODE = "8c41-a-code-long-enough-to-live-on-the-heap-by-itself";
    const std::string body = "x" + std::string(CODE) + std::string(3 * kiv::BufferedFrameReader::BUFFER, ' ');
    for (bool buffered : {false, true}) {
        for (bool whole : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", buffered ? "buffered" : "read_frame", whole ? "whole" : "cut"));
            MemStream s;
            s.interrupts = 0;
            s.chunk = 1000;
            s.in = framed(body);
            if (!whole) s.in.resize(s.in.size() - 10);
            kiv::testing::FreedWatch watch(
                std::span(reinterpret_cast<const std::uint8_t*>(CODE.data()), CODE.size()));
            {
                kiv::BufferedFrameReader reader;
                auto r = buffered ? reader.read(s) : kiv::read_frame(s);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, whole ? IoKind::InvalidData : IoKind::UnexpectedEof);
            }
            EXPECT_EQ(watch.hits(), 0);
            kiv::wipe_string(s.in);
        }
    }
}

// A peer that closes with our bytes unread resets the connection: the cut frame
// still reads as end of stream.
TEST(Codec, ResetPeerIsEndOfStream) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    kiv::localsock::Stream mine(fds[0]);
    ASSERT_TRUE(mine.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("junk"), 4)));
    std::string half = framed(R"({"protocol_version":1,"kind":"a"})").substr(0, 10);
    ASSERT_EQ(::write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::close(fds[1]);
    auto r = kiv::read_frame(mine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof) << r.error().text;
}

TEST(Codec, EnvelopeBodies) {
    struct Case {
        std::string body;
        const char* result;  // compact form of the decoded envelope, or "refused"
    };
    const Case cases[] = {
        {R"({"kind":"x","protocol_version":7})", R"({"protocol_version":7,"kind":"x","payload":null})"},
        {R"({"protocol_version":0,"kind":"","x":[1,{}],"y":{"z":1}})", R"({"protocol_version":0,"kind":"","payload":null})"},
        {R"({"protocol_version":1,"kind":"a","kind":"b"})", "refused"},
        {R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})", "refused"},
        {R"({"protocol_version":1,"kind":"a","extra":1,"extra":2})", R"({"protocol_version":1,"kind":"a","payload":null})"},
        {R"([1,"x"])", R"({"protocol_version":1,"kind":"x","payload":null})"},
        {R"([1,"x",[2]])", R"({"protocol_version":1,"kind":"x","payload":[2]})"},
        {R"([1])", "refused"},
        {R"([1,"x",null,4])", "refused"},
        {R"({"protocol_version":-1,"kind":"x"})", "refused"},
        {R"({"protocol_version":4294967296,"kind":"x"})", "refused"},
        {R"({"protocol_version":1.0,"kind":"x"})", "refused"},
        {R"({"protocol_version":1,"kind":5})", "refused"},
        {R"({"kind":"x"})", "refused"},
        {R"("x")", "refused"},
        {R"({"protocol_version":1,"kind":"x"} 1)", "refused"},
        {std::string(R"({"protocol_version":1,"kind":"x"})") + std::string("\0junk", 5), "refused"},
        {"\xEF\xBB\xBF" R"({"protocol_version":1,"kind":"x"})", "refused"},
        {R"({"protocol_version":1,"kind":"x","payload":{"s":5,"t":0,"s":6}})",
         R"({"protocol_version":1,"kind":"x","payload":{"s":6,"t":0}})"},
        {" \n" R"({"protocol_version":1,"kind":"x"})" "\t", R"({"protocol_version":1,"kind":"x","payload":null})"},
    };
    for (const auto& c : cases) {
        auto r = read_body(c.body);
        std::string got = r ? *kiv::envelope_json(*r) : "refused";
        EXPECT_EQ(got, c.result) << c.body;
        if (!r) {
            EXPECT_EQ(r.error().kind, IoKind::InvalidData);
        }
    }
    EXPECT_EQ(read_body(R"({"protocol_version":1,"kind":"a","kind":"b"})").error().text, "duplicate field `kind`");
    EXPECT_EQ(read_body(R"([1])").error().text, "invalid length 1, expected struct Envelope with 3 elements");
}

TEST(Codec, NestingDepth) {
    // the envelope's own object is level 1, the payload array level 2
    auto body = [](int payload_depth) {
        return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(payload_depth, '[') +
               std::string(payload_depth, ']') + "}";
    };
    EXPECT_TRUE(read_body(body(126)));
    EXPECT_FALSE(read_body(body(127)));
}

// The buffered reader hands out the same frames and errors as read_frame
// however the bytes arrive, and frames that arrive together cost one read.
TEST(Codec, BufferedFrameReaderGivesWhatReadFrameGives) {
    const std::string small = framed(R"({"protocol_version":1,"kind":"a","payload":1})");
    const std::string large = framed(R"({"protocol_version":1,"kind":"b","payload":")" +
                                     std::string(3 * kiv::BufferedFrameReader::BUFFER, 'x') + "\"}");
    const std::string stream = small + large + small + framed("nope") + small;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        MemStream plain, buffered;
        plain.in = buffered.in = stream;
        plain.chunk = buffered.chunk = chunk;
        kiv::BufferedFrameReader reader;
        for (int i = 0; i < 6; ++i) {  // five frames (one not an envelope), then the end
            auto want = kiv::read_frame(plain);
            auto got = reader.read(buffered);
            ASSERT_EQ(got.has_value(), want.has_value()) << chunk << " frame " << i;
            if (want) {
                EXPECT_EQ(*got, *want);
            } else {
                EXPECT_EQ(got.error().kind, want.error().kind);
                EXPECT_EQ(got.error().text, want.error().text);
            }
        }
    }

    struct Counting : MemStream {
        int reads = 0;
        kiv::IoResult<std::size_t> read(std::span<std::uint8_t> buf) {
            ++reads;
            return MemStream::read(buf);
        }
    } together;
    together.interrupts = 0;
    together.in = small + small + small;
    together.chunk = together.in.size();
    kiv::BufferedFrameReader reader;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.read(together));
    EXPECT_EQ(together.reads, 1);

    MemStream cut;
    cut.in = small + prefix(kiv::MAX_FRAME_LEN + 1) + "{}";
    kiv::BufferedFrameReader limited;
    ASSERT_TRUE(limited.read(cut));
    auto refused = limited.read(cut);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "frame too large: 16777217 bytes");
}

// The output path writes its frames without the JSON tree; they must be the
// very bytes the general encoder gives, for every byte value and length
// (each base64 tail), at the largest numbers and at the frame limit.
TEST(Codec, OutputFramesEqualTheGeneralEncoding) {
    std::vector<std::uint8_t> every(256);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::uint64_t session_id, seq;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {1, 0, {}},
        {2, 17, {'a'}},
        {3, 18, {'a', 'b'}},
        {4, 19, {'a', 'b', 'c'}},
        {UINT64_MAX, UINT64_MAX, every},
        {7, 4096, std::vector<std::uint8_t>(8192, 0x5a)},
    };
    for (const Case& c : cases) {
        auto fast = kiv::encode_output_frame(c.session_id, c.seq, c.bytes);
        auto general = kiv::encode_frame(kiv::output_event_envelope(c.session_id, c.seq, c.bytes));
        ASSERT_TRUE(fast && general);
        EXPECT_EQ(*fast, *general) << c.bytes.size();
    }
    // The largest body that fits, and one byte of data (four of base64) more.
    const std::size_t overhead = kiv::encode_output_frame(1, 0, {})->size() - 4;
    const std::size_t fits = (kiv::MAX_FRAME_LEN - overhead) / 4 * 3;
    auto at_limit = kiv::encode_output_frame(1, 0, std::vector<std::uint8_t>(fits, 1));
    ASSERT_TRUE(at_limit);
    auto over = kiv::encode_output_frame(1, 0, std::vector<std::uint8_t>(fits + 3, 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, IoKind::InvalidData);
    EXPECT_EQ(over.error().text, "frame too large: " + std::to_string(at_limit->size()) + " bytes");
}

// Output bodies are read past the JSON reader when they have the writer's
// exact form; that must give what the reader gives, for those bodies and for
// every near miss, which must go to the reader.
TEST(Codec, OutputBodiesReadAsTheJsonReaderReadsThem) {
    auto by_reader = [](std::string_view body) -> kiv::IoResult<Envelope> {
        auto v = kiv::json::parse(body, kiv::json::Duplicates::keep_top_level);
        if (!v) return kiv::io_fail(IoKind::InvalidData, std::move(v.error().text));
        auto env = kiv::json::decode<Envelope>(std::move(*v));
        if (!env) return kiv::io_fail(IoKind::InvalidData, env.error().fmt());
        return std::move(*env);
    };
    auto body_of = [](std::string frame) { return frame.substr(4); };
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
    const std::string head = R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":)";
    const std::string bodies[] = {
        body_of(*kiv::encode_output_frame(3, 0, bytes)),
        body_of(*kiv::encode_output_frame(UINT64_MAX, UINT64_MAX, {})),
        head + R"(18446744073709551616,"data_b64":"AA=="}})",      // beyond 64 bits: a float
        head + R"(07,"data_b64":"AA=="}})",                        // a leading zero
        head + R"(7.0,"data_b64":"AA=="}})",
        head + R"(7e1,"data_b64":"AA=="}})",
        head + R"(-7,"data_b64":"AA=="}})",
        head + R"(7,"data_b64":"AA=="}})",                    // an escape
        head + R"(7,"data_b64":"A A="}})",
        head + R"(7,"data_b64":"AA=="}} )",
        head + R"(7,"data_b64":"AA=="}}x)",
        head + R"(7, "data_b64":"AA=="}})",
        head + R"(7,"data_b64":"AA==")",
        R"({"protocol_version":4294967296,"kind":"output","payload":{"session_id":3,"seq":7,"data_b64":""}})",
        R"({"protocol_version":1,"kind":"outputs","payload":{"session_id":3,"seq":7,"data_b64":""}})",
        R"({"protocol_version":1,"kind":"output","payload":{"seq":7,"session_id":3,"data_b64":""}})",
    };
    for (const std::string& body : bodies) {
        auto got = kiv::decode_envelope(body);
        auto want = by_reader(body);
        ASSERT_EQ(got.has_value(), want.has_value()) << body;
        if (want) {
            EXPECT_EQ(*got, *want) << body;
            EXPECT_EQ(got->payload.dump(), want->payload.dump()) << body;  // member order and number forms too
        } else {
            EXPECT_EQ(got.error().text, want.error().text) << body;
        }
    }
    EXPECT_EQ(*kiv::decode_envelope(bodies[0]), kiv::output_event_envelope(3, 0, bytes));
}

}  // namespace
