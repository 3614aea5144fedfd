// corvane-bridge: link health, the stream checker, record and replay, the open failures, and
// corvane-control through the bridge while its board is unplugged and plugged back in. The
// board is a pseudo-terminal behind a link at a path of the test's choosing, as /dev/ttyUSB0
// would be. Run with --reader SECONDS, this binary is a console reader built from
// corvane-control's own acquisition thread, for the tests that need no window.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridged_control.h"
#include "capture.h"
#include "check.h"
#include "clock.h"
#include "device.h"
#include "emulator.h"
#include "fakedev.h"
#include "health.h"
#include "main.h"
#include "packet.h"
#include "private_dev.h"
#include "processes.h"
#include "session.h"
#include "stream.h"
#include "support.h"

namespace {

// A board paced at rate packets a second for 3 s, read as a loaded machine reads a tty: each
// read 1 to 40 ms after the last (a fixed pseudo-random walk), taking what came since, at most
// what a tty holds (FULL_READ), the next a moment later when more waits; none while the reader
// is stalled, from stall_s for a second. backlog packets wait before the first read.
std::vector<CaptureChunk> pacedReads(double rate, double stall_s = -1, long long backlog = 0)
{
    std::vector<CaptureChunk> chunks;
    std::uint32_t seed = 12345;
    long long k = -backlog;
    Bytes waiting;
    for (std::int64_t at = 0; at < 3000000000;) {
        if (!waiting.empty()) {
            at += 5000000;  // the read after a full one, late on a loaded machine
        } else {
            seed = seed * 1103515245u + 12345u;
            at += std::int64_t(1 + (seed >> 16) % 40) * 1000000;
            if (at >= stall_s * 1e9 && at < (stall_s + 1) * 1e9) continue;
        }
        for (; double(k) / rate * 1e9 <= double(at); k++) {
            float q[4];
            tumble(k, q);
            encodePacket(waiting, q[0], q[1], q[2], q[3], std::uint8_t(k));
        }
        CaptureChunk c;
        c.ns = at;
        const std::size_t n = std::min(waiting.size(), FULL_READ);
        c.bytes.assign(waiting.begin(), waiting.begin() + long(n));
        waiting.erase(waiting.begin(), waiting.begin() + long(n));
        if (!c.bytes.empty()) chunks.push_back(c);
    }
    return chunks;
}

//----------------------------------------------------------------------------------
// Link health on a scripted stream
//----------------------------------------------------------------------------------
TEST(LinkHealth, StatusLinesAndSummaryOfAScriptedStream)
{
    const std::int64_t MS = 1000000;
    LinkHealth health;
    healthStart(health, 0);
    std::vector<std::string> lines;

    Bytes unit;
    for (int i = 0; i < 10; i++) encodePacket(unit, 1, 0, 0, 0);
    healthFeed(health, unit.data(), unit.size(), 100 * MS);

    Bytes junk = {0x01, 0x02, 0x03, 0x04, 0x05};  // no start byte: trimmed
    encodePacket(junk, 0, 1, 0, 0);
    healthFeed(health, junk.data(), junk.size(), 200 * MS);

    Bytes falseStart = {PACKET_START_BYTE, 0x11, 0x12, 0x13, 0x14};  // byte 18 on is the packet's 14th
    encodePacket(falseStart, 0, 0, 1, 0);
    healthFeed(health, falseStart.data(), falseStart.size(), 300 * MS);

    Bytes odd = encodePacket(std::numeric_limits<float>::quiet_NaN(), 0, 0, 0);
    encodePacket(odd, 2, 0, 0, 0);       // norm 2
    encodePacket(odd, 1.005f, 0, 0, 0);  // within 1 %
    healthFeed(health, odd.data(), odd.size(), 400 * MS);
    lines.push_back(healthStatus(health, "present", 500 * MS));

    Bytes fast;
    for (int i = 0; i < 400; i++) encodePacket(fast, 0, 0, 0, 1);
    healthFeed(health, fast.data(), fast.size(), 600 * MS);
    lines.push_back(healthStatus(health, "present", 1000 * MS));
    lines.push_back(healthStatus(health, "present", 1500 * MS));
    lines.push_back(healthStatus(health, "present", 2100 * MS));
    health.unplugs++;
    lines.push_back(healthStatus(health, "unplugged", 2600 * MS));
    lines.push_back(healthStatus(health, "reopening", 3100 * MS));

    const std::vector<std::string> expected = {
        "board present | 30/s of 606 | 15 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 100 ms",
        "board present | 800/s of 606 | 415 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 200 ms | above the line's limit",
        "board present | 0/s of 606 | 415 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 200 ms",
        "board present | 0/s of 606 | 415 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 200 ms | no packet for 1 s",
        "board unplugged | 0/s of 606 | 415 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 200 ms",
        "board reopening | 0/s of 606 | 415 packets | dropped 10 B | false starts 1 | non-finite 1 | off unit 1 | "
        "longest gap 200 ms",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(healthSummary(health, 4000 * MS),
              "415 packets in 4.0 s (104/s), dropped 10 B, false starts 1, non-finite 1, off unit 1, longest gap "
              "200 ms, unplugged 1 time");
}

// The status line judges the rate with the jitter of late reads: a board paced at the limit is
// never above it, one a little faster is, and what waited for full reads (after a stall, or
// before the open) is no rate.
TEST(LinkHealth, JudgesTheRateAgainstTheLineLimitWithTheReadsJitter)
{
    struct Case {
        double rate, stall_s;
        long long backlog;
        bool above;  // in every status line
    };
    for (const Case &k :
         {Case{LINE_LIMIT, -1, 0, false}, Case{650, -1, 0, true}, Case{500, 1, 0, false}, Case{100, -1, 600, false}}) {
        LinkHealth health;
        healthFound(health, 0);
        std::int64_t nextStatus = STATUS_PERIOD_NS;
        int aboveLines = 0, lines = 0;
        for (const CaptureChunk &c : pacedReads(k.rate, k.stall_s, k.backlog)) {
            for (; c.ns >= nextStatus; nextStatus += STATUS_PERIOD_NS, lines++)
                aboveLines +=
                    healthStatus(health, "present", nextStatus).find("above the line's limit") != std::string::npos;
            healthFeed(health, c.bytes.data(), c.bytes.size(), c.ns, c.bytes.size() >= FULL_READ);
        }
        // Above in every line but the first, whose first read's packets are left out.
        EXPECT_EQ(aboveLines, k.above ? lines - 1 : 0)
            << k.rate << "/s, stalled at " << k.stall_s << " s, " << k.backlog << " waiting";
    }
}

// "no packet for N s" and the summary's rate count from the moment the board was found, not
// from the start of a wait for it; after an unplug, from its return.
TEST(LinkHealth, CountsFromTheMomentTheBoardWasFound)
{
    const std::int64_t S = 1000000000;
    LinkHealth health;
    EXPECT_EQ(healthStatus(health, "not yet found", 5 * S).find("no packet"), std::string::npos);
    healthFound(health, 10 * S);
    EXPECT_EQ(healthStatus(health, "present", 10 * S + S / 2).find("no packet"), std::string::npos);
    EXPECT_NE(healthStatus(health, "present", 12 * S + S / 2).find("| no packet for 2 s"), std::string::npos);
    const Bytes packets = sequence(0, 100);
    healthFeed(health, packets.data(), packets.size(), 13 * S);
    health.unplugs++;
    healthFound(health, 20 * S);
    EXPECT_NE(healthStatus(health, "present", 21 * S).find("| no packet for 1 s"), std::string::npos);
    EXPECT_EQ(healthSummary(health, 20 * S).substr(0, 26), "100 packets in 10.0 s (10/");
}

TEST(LinkHealth, CountsAStreamCutIntoAnyPiecesAlike)
{
    // Framing state carries across chunks: the same bytes in 1-byte or 1000-byte pieces.
    EmulatorOptions faults;
    faults.motion = EMULATOR_SEQUENCE;
    faults.junkEvery = 7;
    faults.falseStartEvery = 5;
    faults.strayEvery = 3;
    Bytes stream;
    for (long long k = 0; k < 300; k++)
        for (const Bytes &piece : emulatorFrame(faults, k).pieces)
            stream.insert(stream.end(), piece.begin(), piece.end());
    std::vector<std::string> summaries;
    CaptureCout framingLog;  // the codec's own lines
    for (std::size_t size : {std::size_t(1), std::size_t(19), std::size_t(1000)}) {
        LinkHealth health;
        healthStart(health, 0);
        for (std::size_t at = 0; at < stream.size(); at += size)
            healthFeed(health, stream.data() + at, std::min(size, stream.size() - at), 0);
        EXPECT_EQ(health.packets, 300) << size;
        EXPECT_EQ(health.falseStarts, 60) << size;
        summaries.push_back(healthSummary(health, 1000000000));
    }
    EXPECT_EQ(summaries[0], summaries[1]);
    EXPECT_EQ(summaries[0], summaries[2]);
}

// A board already streaming is opened anywhere in a packet: the program gets the packets that
// follow whole, never the cut one's tail, in whatever pieces the bytes come.
TEST(Alignment, PassesPacketsWholeFromAnOpenAnywhereInOne)
{
    Bytes packets;
    for (int k = 0; k < 3; k++) encodePacket(packets, 1, float(k), 0, 0);
    // A packet whose y carries the end byte where a start in the tail before it would want it.
    Bytes shaped = encodePacket(1, 0, 0, 0);
    shaped[13] = PACKET_END_BYTE;
    const Bytes falseTail = {PACKET_START_BYTE, 0x22, 0x33, 0x44, 0x55};  // 18 on: shaped[13]
    struct Case {
        const char *name;
        Bytes before, whole;
    };
    const Bytes tail(packets.begin() + 8, packets.begin() + 19);
    const Case cases[] = {
        {"at a packet's start", {}, packets},
        {"in a packet's middle", tail, packets},
        {"in a tail that shapes a packet's start", falseTail,
         [&] {
             Bytes b = shaped;
             b.insert(b.end(), packets.begin(), packets.end());
             return b;
         }()},
        {"after text", Bytes(200, 'x'), packets},
        {"before text", tail,
         [&] {
             Bytes b(packets.begin(), packets.begin() + PACKET_SIZE);
             for (char c : std::string("dbg: ok\n")) b.push_back(std::uint8_t(c));
             b.insert(b.end(), packets.begin() + PACKET_SIZE, packets.end());
             return b;
         }()},
    };
    for (const Case &c : cases) {
        Bytes stream = c.before;
        stream.insert(stream.end(), c.whole.begin(), c.whole.end());
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(19), stream.size()}) {
            Alignment a;
            alignStart(a);
            Bytes out;
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                std::size_t n = std::min(piece, stream.size() - at);
                const std::uint8_t *passed = alignStep(a, stream.data() + at, n, std::int64_t(at));
                out.insert(out.end(), passed, passed + n);
            }
            EXPECT_EQ(out, c.whole) << c.name << ", in pieces of " << piece;
        }
    }
    // A lone packet after a tail waits for the next one, or for the board to go quiet.
    Alignment lone;
    alignStart(lone);
    Bytes one = tail;
    one.insert(one.end(), packets.begin(), packets.begin() + PACKET_SIZE);
    std::size_t n = one.size();
    alignStep(lone, one.data(), n, 0);
    EXPECT_EQ(n, 0u);
    alignQuiet(lone, ALIGN_QUIET_NS - 1, n);
    EXPECT_EQ(n, 0u) << "passed before the board went quiet";
    const std::uint8_t *passed = alignQuiet(lone, ALIGN_QUIET_NS, n);
    EXPECT_EQ(Bytes(passed, passed + n), Bytes(packets.begin(), packets.begin() + PACKET_SIZE));
    // A stream with no packet in it is held in bounded memory and never passed.
    Alignment text;
    alignStart(text);
    const Bytes letters(100000, 'y');
    n = letters.size();
    alignStep(text, letters.data(), n, 0);
    alignQuiet(text, 10 * ALIGN_QUIET_NS, n);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(text.held.size(), 2 * PACKET_SIZE);
}

//----------------------------------------------------------------------------------
// The checker, on crafted streams
//----------------------------------------------------------------------------------
struct Crafted {
    const char *name;
    std::vector<CaptureChunk> (*make)();
    std::set<std::string> findings;
};
void PrintTo(const Crafted &c, std::ostream *out)
{
    *out << c.name;
}

// n packets from quaternion(k), one chunk each, spaced by period_ms; edit may change each packet.
std::vector<CaptureChunk> stream(int n, double period_ms, void (*quaternion)(long long, float[4]),
                                 void (*edit)(long long, Bytes &) = nullptr)
{
    std::vector<CaptureChunk> chunks;
    for (long long k = 0; k < n; k++) {
        float q[4];
        quaternion(k, q);
        CaptureChunk c;
        c.ns = std::int64_t(double(k) * period_ms * 1e6);
        c.bytes = encodePacket(q[0], q[1], q[2], q[3], std::uint8_t(k));
        if (edit) edit(k, c.bytes);
        chunks.push_back(c);
    }
    return chunks;
}

const Crafted CRAFTED[] = {
    {"clean", [] { return stream(300, 10, tumble); }, {}},
    {"text",
     [] {
         return stream(300, 10, tumble, [](long long k, Bytes &p) {
             if (k % 50 == 0) {
                 const std::string text = "imu ready, k=" + std::to_string(k) + "\r\n";
                 p.insert(p.begin(), text.begin(), text.end());
             }
         });
     },
     {"text on the line"}},
    {"big-endian",
     [] {
         return stream(300, 10, tumble, [](long long, Bytes &p) {
             for (int f = 0; f < 4; f++) std::reverse(p.begin() + 2 + 4 * f, p.begin() + 6 + 4 * f);
         });
     },
     {"floats sent big-endian"}},
    {"cr-before-lf",
     [] {
         return stream(
             300, 10, [](long long, float q[4]) { q[0] = 1, q[1] = q[2] = q[3] = 0; },
             [](long long, Bytes &p) {
                 p[1] = 0x0A;  // a counter byte that happens to be a line feed
                 p.insert(p.begin() + 1, 0x0D);
             });
     },
     {"a carriage return inserted before each line feed"}},
    {"scalar-last",
     [] {
         return stream(300, 10, [](long long k, float q[4]) {
             q[0] = 0.001f * float(k % 3), q[1] = 0.002f, q[2] = -0.001f, q[3] = 1;
         });
     },
     {"the scalar sent last"}},
    {"non-unit",
     [] {
         return stream(300, 10, [](long long k, float q[4]) {
             tumble(k, q);
             for (int i = 0; i < 4; i++) q[i] *= 1.5f;
         });
     },
     {"non-unit values"}},
    {"non-finite",
     [] {
         return stream(300, 10, [](long long k, float q[4]) {
             tumble(k, q);
             if (k % 40 == 39) q[1] = std::numeric_limits<float>::quiet_NaN();
         });
     },
     {"non-finite values"}},
    {"too-fast", [] { return stream(2000, 1, tumble); }, {"a rate above the line's limit"}},
    {"gap",
     [] {
         std::vector<CaptureChunk> chunks = stream(300, 10, tumble);
         for (std::size_t i = 150; i < chunks.size(); i++) chunks[i].ns += 1500000000;  // a stall of 1.5 s
         return chunks;
     },
     {"gaps in the stream"}},
    {"backwards",
     [] {
         std::vector<CaptureChunk> chunks = stream(300, 1, tumble);  // fast enough to judge, were it judged
         chunks[100].ns = 0;
         chunks[200].ns = std::numeric_limits<std::int64_t>::max();
         return chunks;
     },
     {"times that go backwards"}},
    {"at-the-line-limit-read-late", [] { return pacedReads(LINE_LIMIT); }, {}},
    {"above-the-line-limit-read-late", [] { return pacedReads(650); }, {"a rate above the line's limit"}},
    // What waited through a stalled second comes in whole reads one after the other: not faster
    // than the line, since it came in over that second.
    {"below-the-line-limit-read-after-a-stall", [] { return pacedReads(500, 1); }, {"gaps in the stream"}},
    // 600 packets waiting at the open, read a tty's buffer at a time 5 ms apart: all of them the
    // backlog, none of them a rate.
    {"a-backlog-read-late-a-tty-buffer-at-a-time", [] { return pacedReads(100, -1, 600); }, {}},
    // 600 packets waiting at the open, of which 88 come 20 ms after the others (a USB board's
    // buffer in two goes, a writer held back), then 100 a second: a burst, but no rate above
    // the line's.
    {"a-backlog-whose-last-part-comes-late",
     [] {
         std::vector<CaptureChunk> chunks;
         Bytes waiting;
         for (int k = 0; k < 512; k++) encodePacket(waiting, 1, 0, 0, 0, std::uint8_t(k));
         for (std::int64_t at = 1000000; !waiting.empty(); at += 5000000) {
             const std::size_t n = std::min(waiting.size(), FULL_READ);
             chunks.push_back({at, Bytes(waiting.begin(), waiting.begin() + long(n))});
             waiting.erase(waiting.begin(), waiting.begin() + long(n));
         }
         CaptureChunk late{chunks.back().ns + 20000000, {}};
         for (int k = 0; k < 88; k++) encodePacket(late.bytes, 1, 0, 0, 0, std::uint8_t(k));
         chunks.push_back(late);
         for (const CaptureChunk &c : stream(300, 10, tumble)) chunks.push_back({late.ns + 10000000 + c.ns, c.bytes});
         return chunks;
     },
     {}},
};

class Checker : public ::testing::TestWithParam<Crafted> {};

TEST_P(Checker, FindsWhatWasCraftedAndNothingElse)
{
    std::string report;
    CaptureCout framingLog;  // the codec's own lines
    const int n = checkStream(GetParam().make(), report);
    const std::vector<std::string> found = findingTitles(report);
    const std::set<std::string> titles(found.begin(), found.end());
    EXPECT_EQ(titles, GetParam().findings) << report;
    EXPECT_EQ(n, int(GetParam().findings.size()));
    // Every finding carries its evidence and its likely cause.
    EXPECT_EQ(countOf(report, "\n  evidence: "), titles.size()) << report;
    EXPECT_EQ(countOf(report, "\n  likely cause: "), titles.size()) << report;
}

INSTANTIATE_TEST_SUITE_P(Streams, Checker, ::testing::ValuesIn(CRAFTED), CaseName());

// The line's limit is the speed's: 650 a second is above 115200 baud's 606, well below 230400's.
TEST(CheckerEvidence, JudgesTheRateAtTheLinesSpeed)
{
    CaptureCout framingLog;
    std::string report;
    EXPECT_EQ(checkStream(pacedReads(650), report, 115200), 1) << report;
    EXPECT_NE(report.find("; 115200 baud 8N1 carries at most 606"), std::string::npos) << report;
    EXPECT_EQ(checkStream(pacedReads(650), report, 230400), 0) << report;
    EXPECT_EQ(checkStream(pacedReads(650), report, 9600), 1) << report;
    EXPECT_NE(report.find("; 9600 baud 8N1 carries at most 50"), std::string::npos) << report;
}

TEST(CheckerEvidence, NamesTheOffsetAndTheBytes)
{
    std::string report;
    checkStream(CRAFTED[1].make(), report);  // text before packets 0, 50, 100, ...
    EXPECT_NE(report.find("6 printable runs (105 bytes) between packets; offset 0: \"imu ready, k=0\\r\\n\""),
              std::string::npos)
        << report;
    checkStream(CRAFTED[2].make(), report);  // big-endian: w = 1 of packet 0 as 3F 80 00 00
    EXPECT_NE(report.find("first at offset 0: w bytes 3F 80 00 00 read as 4.6006e-41, reversed 1"), std::string::npos)
        << report;
    // A tty's buffer at a time (4095 bytes) is a whole read: what follows it waited too, all of
    // the 600 packets and the few that came meanwhile.
    checkStream(pacedReads(100, -1, 600), report);
    const std::string second = report.substr(report.find('\n') + 1);
    EXPECT_GE(std::atoi(second.c_str()), 600) << report;
    EXPECT_NE(second.find(" had waited before the open"), std::string::npos) << report;
}

//----------------------------------------------------------------------------------
// The program itself: --check on a capture, record and replay, open failures
//----------------------------------------------------------------------------------
TEST(Bridge, ChecksACaptureWithoutADevice)
{
    TempDir dir;
    for (int crafted : {0, 2}) {
        std::string why;
        const int fd = captureCreate(dir / "capture", why);
        ASSERT_GE(fd, 0) << why;
        for (const CaptureChunk &c : CRAFTED[crafted].make())
            ASSERT_TRUE(captureAppend(fd, c.ns, c.bytes.data(), c.bytes.size()));
        close(fd);
        std::string out, err;
        const int status = runToEnd({CORVANE_BRIDGE, "--check", dir / "capture"}, dir, out, err);
        if (crafted == 0) {
            EXPECT_EQ(status, 0) << out << err;
            EXPECT_NE(out.find("no findings"), std::string::npos) << out;
        } else {
            EXPECT_EQ(status, 1) << out << err;
            EXPECT_NE(out.find("finding: floats sent big-endian"), std::string::npos) << out;
        }
    }
}

TEST(Bridge, ChecksALiveBoardAndRecordsWhatItRead)
{
    // A board whose firmware prints text between its packets.
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    Proc check =
        spawn({CORVANE_BRIDGE, "--device", board.link, "--check", "--seconds", "3", "--record", dir / "capture"},
              dir / "out", dir / "err");
    usleep(300000);
    for (int k = 0; k < 50; k++) {
        Bytes bytes = encodePacket(1, 0, 0, 0, std::uint8_t(k));
        if (k % 10 == 5) {
            const std::string text = "dbg: loop " + std::to_string(k) + "\n";
            bytes.insert(bytes.begin(), text.begin(), text.end());
        }
        writeAll(board.master, bytes);
        usleep(10000);
    }
    EXPECT_EQ(finish(check, 10000), 1) << slurp(check.err);
    const std::string out = slurp(check.out);
    EXPECT_NE(out.find("finding: text on the line\n  evidence: 5 printable runs"), std::string::npos) << out;
    // The capture holds what the check read: the same findings from the file.
    std::string again, err;
    EXPECT_EQ(runToEnd({CORVANE_BRIDGE, "--check", dir / "capture"}, dir, again, err), 1) << err;
    EXPECT_EQ(again.substr(again.find("finding:")), out.substr(out.find("finding:")));
}

TEST(Bridge, RecordsAndReplaysTheSameConsoleLines)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;

    // Live: the board through the bridge into corvane-control's own reader, recorded.
    Proc live;
    if (const std::string failed = startUntil(
            live, {CORVANE_BRIDGE, "--device", board.link, "--record", dir / "capture", "--", SELF, "--reader", "3"},
            dir, "reader: open", "live");
        !failed.empty())
        FAIL() << failed;
    sendSequence(board.master, 0, 300, 3, 2000);
    ASSERT_EQ(finish(live, 20000), 0) << slurp(live.err);
    const std::string liveLines = readingLines(slurp(live.out));
    ASSERT_EQ(liveLines, readingLines([] {
                  std::string all;
                  for (int k = 0; k < 300; k++) all += readingLine(float(k), 0, 0, 0);
                  return all;
              }()));

    // Cut short in the middle of its last record.
    std::vector<CaptureChunk> chunks;
    std::string note;
    ASSERT_TRUE(captureLoad(dir / "capture", 100, chunks, note, why)) << why;
    EXPECT_EQ(note, "");
    std::size_t wholeBytes = 0;
    for (std::size_t i = 0; i + 1 < chunks.size(); i++) wholeBytes += chunks[i].bytes.size();
    const auto size = std::filesystem::file_size(dir / "capture");
    std::filesystem::resize_file(dir / "capture", size - 5);
    const std::size_t wholePackets = wholeBytes / PACKET_SIZE;

    // Replayed through the board emulator, faster than recorded.
    Proc replay = spawn({BOARD_EMULATOR, "--replay", dir / "capture", "--speed", "4", "--", SELF, "--reader", "2"},
                        dir / "replay.out", dir / "replay.err");
    ASSERT_EQ(finish(replay, 20000), 0) << slurp(replay.err);
    const std::string replayLines = readingLines(slurp(replay.out));
    EXPECT_EQ(replayLines, liveLines.substr(0, wholePackets * readingLine(0, 0, 0, 0).size()));
    EXPECT_NE(slurp(replay.err).find(" was cut short: " + std::to_string(chunks.size() - 1) + " whole records"),
              std::string::npos)
        << slurp(replay.err);

    // The console's own output, replayed the same way.
    Proc console = spawn({BOARD_EMULATOR, "--replay", dir / "live.out", "--rate", "1000", "--", SELF, "--reader", "2"},
                         dir / "console.out", dir / "console.err");
    ASSERT_EQ(finish(console, 20000), 0) << slurp(console.err);
    EXPECT_EQ(readingLines(slurp(console.out)), liveLines);
}

TEST(Bridge, ExplainsAMissingDevice)
{
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(runToEnd({CORVANE_BRIDGE, "--device", dir / "ttyUSB0"}, dir, out, err), 1);
    EXPECT_EQ(err.find("corvane-bridge: cannot open " + dir / "ttyUSB0" + ": No such file or directory\n"), 0u) << err;
    // Then what is there instead.
    EXPECT_TRUE(err.find("no USB serial device is present") != std::string::npos ||
                err.find("the USB serial devices present:\n  device ") != std::string::npos)
        << err;
}

TEST(Bridge, ExplainsABusyDeviceAndWhoHoldsIt)
{
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    // Held as a serial terminal holds it: an exclusive open and a lock.
    const int held = open(board.link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    std::string out, err;
    EXPECT_EQ(runToEnd({CORVANE_BRIDGE, "--device", board.link, "--check", "--seconds", "0"}, dir, out, err), 1);
    EXPECT_EQ(err.find("corvane-bridge: cannot open " + board.link + ": Device or resource busy\n"), 0u) << err;
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_NE(err.find("  held by " + name + " (pid " + std::to_string(getpid()) + ")\n"), std::string::npos) << err;
    close(held);
}

TEST(Bridge, ExplainsAPermissionDeniedWithTheGroupToJoin)
{
    if (const std::string why = rootOnlyNodeUnavailable(); !why.empty()) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();  // the node lives in one
    TempDir dir;
    const std::string err = dir / "bridge.err";
    const int status =
        runAsNobodyOnRootOnlyNode({CORVANE_BRIDGE, "--device", "/dev/ttyUSB0", "--check", "--seconds", "0"}, err);
    ASSERT_EQ(status, 1) << slurp(err);
    const std::string text = slurp(err);
    EXPECT_EQ(text.find("corvane-bridge: cannot open /dev/ttyUSB0: Permission denied\n"
                        "  the device belongs to root, group dialout, mode 0660\n"
                        "  nobody is not in group dialout: sudo usermod -aG dialout nobody, then log out and in again\n"
                        "  or let the logged-in user have it, with a udev rule such as\n"),
              0u)
        << text;
    EXPECT_NE(text.find("TAG+=\"uaccess\""), std::string::npos) << text;
}

//----------------------------------------------------------------------------------
// Hot-plug
//----------------------------------------------------------------------------------
TEST(Bridge, ResumesByItselfWhenTheBoardComesBackAtItsName)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    // Without the window: the reader keeps its port open across the unplug.
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    Proc bridge;
    if (const std::string failed = startUntil(
            bridge, {CORVANE_BRIDGE, "--device", board.link, "--", SELF, "--reader", "6"}, dir, "reader: open");
        !failed.empty())
        FAIL() << failed;
    sendSequence(board.master, 0, 100, 1, 2000);
    usleep(200000);
    board.unplug();
    ASSERT_TRUE(waitForText(bridge.err, "board unplugged from " + board.link, 5000)) << slurp(bridge.err);
    ASSERT_TRUE(waitForText(bridge.err, "board unplugged |", 5000)) << slurp(bridge.err);
    // Back, but held by another program for a while: the bridge keeps trying, and says why.
    ASSERT_TRUE(board.plug(why)) << why;
    const int holder = open(board.link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(waitForText(bridge.err, "board reopening |", 5000)) << slurp(bridge.err);
    ASSERT_TRUE(waitForText(bridge.err, "cannot open " + board.link + ": Device or resource busy\n  held by ", 5000))
        << slurp(bridge.err);
    close(holder);
    ASSERT_TRUE(waitForText(bridge.err, "board back at " + board.link, 5000)) << slurp(bridge.err);
    sendSequence(board.master, 100, 200, 1, 2000);
    EXPECT_EQ(finish(bridge, 20000), 0) << slurp(bridge.err);

    std::string all;
    for (int k = 0; k < 200; k++) all += readingLine(float(k), 0, 0, 0);
    EXPECT_EQ(readingLines(slurp(bridge.out)), readingLines(all));
    EXPECT_EQ(countOf(slurp(bridge.out), "Error"), 0u) << slurp(bridge.out);
    const std::string err = slurp(bridge.err);
    EXPECT_NE(err.find("corvane-bridge: summary: 200 packets in "), std::string::npos) << err;
    EXPECT_NE(err.find(", unplugged 1 time\n"), std::string::npos) << err;
}

// A real tty is cooked at its first open, until the bridge makes it raw: what the board sent
// meanwhile must not reach the program, changed or not, nor count in the link's health, and no
// echo of it may reach the board after the open. The program is already reading, as with the
// menu's --wait, when the board comes.
TEST(Bridge, DropsWhatTheBoardSentBeforeTheLineWasRaw)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    const std::string link = dir / "ttyUSB0";
    Proc bridge;
    if (const std::string failed =
            startUntil(bridge, {CORVANE_BRIDGE, "--wait", "--no-notify", "--device", link, "--", SELF, "--reader", "4"},
                       dir, "reader: open");
        !failed.empty())
        FAIL() << failed;
    FakeBoard board;
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(cookLine(board.master));
    ASSERT_TRUE(writeAll(board.master, cookedStream()));
    usleep(50000);
    board.received();  // echoed before the open
    ASSERT_EQ(symlink(board.slave.c_str(), link.c_str()), 0);
    board.link = link;
    ASSERT_TRUE(waitForText(bridge.err, "board found at " + link, 5000)) << slurp(bridge.err);
    usleep(100000);
    EXPECT_EQ(board.received(), "") << "echoed to the board after the open";
    sendSequence(board.master, 0, 50, 1, 2000);
    EXPECT_EQ(finish(bridge, 20000), 0) << slurp(bridge.err);

    std::string all;
    for (int k = 0; k < 50; k++) all += readingLine(float(k), 0, 0, 0);
    const std::string out = slurp(bridge.out);
    EXPECT_EQ(readingLines(out), all);
    for (const char *complaint : {"Error", "Buffer cleared", "Wrong packet size", "Mismatch"})
        EXPECT_EQ(countOf(out, complaint), 0u) << out;
    EXPECT_NE(slurp(bridge.err).find("summary: 50 packets in "), std::string::npos) << slurp(bridge.err);
    EXPECT_NE(slurp(bridge.err).find(", dropped 0 B, false starts 0, "), std::string::npos) << slurp(bridge.err);
}

// A board opened while it streams comes in anywhere in a packet; the cut packet's tail, even one
// that shapes a start with its end byte in the next packet, never reaches the program.
TEST(Bridge, PassesNoCutPacketAtAnOpen)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    Proc bridge;
    if (const std::string failed =
            startUntil(bridge, {CORVANE_BRIDGE, "--no-notify", "--device", board.link, "--", SELF, "--reader", "3"},
                       dir, "reader: open");
        !failed.empty())
        FAIL() << failed;
    std::vector<std::uint8_t> first = encodePacket(1, 0, 0, 0);
    first[13] = PACKET_END_BYTE;  // 18 on from the tail's start byte
    std::vector<std::uint8_t> cut = {PACKET_START_BYTE, 0x22, 0x33, 0x44, 0x55};
    cut.insert(cut.end(), first.begin(), first.end());
    ASSERT_TRUE(writeAll(board.master, cut));
    sendSequence(board.master, 0, 50, 1, 2000);
    EXPECT_EQ(finish(bridge, 20000), 0) << slurp(bridge.err);

    Vector4 q;
    ASSERT_TRUE(parseBinaryPacket(first, q));
    std::string all = readingLine(q.w, q.x, q.y, q.z);
    for (int k = 0; k < 50; k++) all += readingLine(float(k), 0, 0, 0);
    EXPECT_EQ(readingLines(slurp(bridge.out)), readingLines(all));
    EXPECT_NE(slurp(bridge.err).find(", dropped 0 B, false starts 0, "), std::string::npos) << slurp(bridge.err);
}

// The time spent waiting for the board is no time of the stream's: the summary counts from the
// board's arrival, 1.5 s into a 3 s run at the latest.
TEST(Bridge, CountsTheStreamsTimeFromTheBoardsArrival)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    Proc bridge = spawn({CORVANE_BRIDGE, "--wait", "--no-notify", "--device", board.link, "--", "sleep", "3"},
                        dir / "out", dir / "err");
    usleep(1500000);
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    // What a board sends before the bridge has the line raw is dropped at the open.
    ASSERT_TRUE(waitForText(bridge.err, "board found at", 5000)) << slurp(bridge.err);
    sendSequence(board.master, 0, 30, 1, 10000);
    EXPECT_EQ(finish(bridge, 10000), 0) << slurp(bridge.err);
    const std::string err = slurp(bridge.err);
    const std::size_t at = err.find("summary: 30 packets in ");
    ASSERT_NE(at, std::string::npos) << err;
    const double seconds = std::atof(err.c_str() + at + 23);
    EXPECT_LT(seconds, 2.5) << err;
}

TEST(Bridge, DropsWhatTheBoardSendsWhileTheProgramHasItsPortClosed)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    // Reads 5 packets, closes the port for a while, then reads what comes after reopening.
    Proc bridge =
        spawn({CORVANE_BRIDGE, "--device", board.link, "--", "/bin/sh", "-c",
               "exec 3</dev/ttyACM1; echo port-open >&2; head -c 95 <&3 > first; exec 3<&-; echo port-closed >&2; "
               "sleep 1; exec 3</dev/ttyACM1; echo port-reopened >&2; head -c 19 <&3 > second"},
              dir / "out", dir / "err", nullptr, dir.path.c_str());
    ASSERT_TRUE(waitForText(bridge.err, "port-open", 10000)) << slurp(bridge.err);
    sendSequence(board.master, 0, 5, 1, 1000);
    ASSERT_TRUE(waitForText(bridge.err, "port-closed", 5000)) << slurp(bridge.err);
    sendSequence(board.master, 5, 10, 1, 1000);  // nobody has the port open
    ASSERT_TRUE(waitForText(bridge.err, "port-reopened", 5000)) << slurp(bridge.err);
    sendSequence(board.master, 10, 11, 1, 1000);
    EXPECT_EQ(finish(bridge, 10000), 0) << slurp(bridge.err);
    EXPECT_EQ(slurp(dir / "first"), std::string(reinterpret_cast<const char *>(sequence(0, 5).data()), 95));
    EXPECT_EQ(slurp(dir / "second"), std::string(reinterpret_cast<const char *>(sequence(10, 11).data()), 19));
}

TEST(Bridge, HotPlugEventsArriveThroughLibudev)
{
    // The pseudo-terminal tests above cover the reopening; this one needs a host whose udev
    // daemon passes events on, which a container usually lacks, so it skips there even in CI.
    if (access("/run/udev/control", F_OK) != 0) GTEST_SKIP() << "no udev daemon on this host (/run/udev/control)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make udev announce a device";
    const int fd = monitorOpen();
    ASSERT_GE(fd, 0);
    std::ofstream("/sys/class/tty/tty0/uevent") << "change";
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(monitorDrain());
}

//----------------------------------------------------------------------------------
// The board emulator: batched writes, and a board's bytes lost while the port is closed
//----------------------------------------------------------------------------------
struct Batching {
    const char *name;
    bool burst;
    double rate;
    int splitEvery;
};
void PrintTo(const Batching &b, std::ostream *out)
{
    *out << b.name;
}

class EmulatorBatches : public ::testing::TestWithParam<Batching> {};

TEST_P(EmulatorBatches, SendsEveryPacketInOrderWithItsOwnTime)
{
    EmulatorOptions options;
    options.motion = EMULATOR_SEQUENCE;
    options.count = 3000;
    options.burst = GetParam().burst;
    options.rate = GetParam().rate;
    options.splitEvery = GetParam().splitEvery;
    options.junkEvery = 11;
    Bytes expected;
    for (long long k = 0; k < options.count; k++)
        for (const Bytes &piece : emulatorFrame(options, k).pieces)
            expected.insert(expected.end(), piece.begin(), piece.end());

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Bytes got;
    std::thread drain([&] {
        std::uint8_t buffer[65536];
        for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    });
    std::vector<std::int64_t> times;
    std::string error;
    const std::int64_t before = nowNs();
    EXPECT_EQ(emulatorStream(pipefd[1], options, &times, nullptr, error), options.count) << error;
    close(pipefd[1]);
    drain.join();
    close(pipefd[0]);
    EXPECT_TRUE(got == expected);
    ASSERT_EQ(times.size(), std::size_t(options.count));
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    if (!options.burst) {  // paced: packet k never leaves before its time
        EXPECT_GE(times.back() - before, std::int64_t(double(options.count - 1) / options.rate * 1e9));
    }
}

const Batching BATCHINGS[] = {
    {"burst", true, 100, 0},
    {"paced_fast", false, 50000, 0},
    {"paced_with_splits", false, 20000, 500},
};
INSTANTIATE_TEST_SUITE_P(Modes, EmulatorBatches, ::testing::ValuesIn(BATCHINGS),
                         [](const ::testing::TestParamInfo<Batching> &info) { return std::string(info.param.name); });

TEST(BoardEmulator, DropsWhatFallsDueWhileThePortIsClosed)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    std::string out, err;
    // Two packets, the port closed for half a second at 200 packets/s, then one more.
    const int status = runToEnd({BOARD_EMULATOR, "--sequence", "--rate", "200", "--", "/bin/sh", "-c",
                                 "cd " + dir.path +
                                     "; exec 3</dev/ttyACM1; head -c 38 <&3 > first; exec 3<&-; "
                                     "sleep 0.5; exec 3</dev/ttyACM1; head -c 19 <&3 > second"},
                                dir, out, err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(slurp(dir / "first"), std::string(reinterpret_cast<const char *>(sequence(0, 2).data()), 38));
    // The next packet read is a whole one sent after the reopening, not the first one queued.
    const std::string second = slurp(dir / "second");
    ASSERT_EQ(second.size(), PACKET_SIZE);
    Vector4 q;
    ASSERT_TRUE(parseBinaryPacket(Bytes(second.begin(), second.end()), q));
    EXPECT_GE(q.w, 60.0f);  // 100 packets fell due meanwhile
}

//----------------------------------------------------------------------------------
// corvane-control through the bridge, unplugged and plugged back in
//----------------------------------------------------------------------------------
TEST(Bridge, ControlReadsOnAcrossAnUnplugWithoutAClick)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    std::filesystem::copy_file(PICTURE_SOURCE, dir / "zozuvivuzura.png");
    // The default command, corvane-control, in the current directory that holds the picture.
    BridgedControl control;
    if (const std::string failed = control.start({CORVANE_BRIDGE, "--device", board.link}, dir); !failed.empty())
        FAIL() << failed;
    const Proc &bridge = control.bridge;
    xh::SleepMs(500);

    sendSequence(board.master, 0, 150, 1, 5000);
    board.unplug();
    ASSERT_TRUE(waitForText(bridge.err, "board unplugged", 5000)) << slurp(bridge.err);
    xh::SleepMs(1200);  // the program sees a quiet line, not a hang-up
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(waitForText(bridge.err, "board back at", 5000)) << slurp(bridge.err);
    sendSequence(board.master, 150, 300, 1, 5000);
    xh::SleepMs(500);

    // Still connected: Connect greyed out, Disconnect live; and the readout shows the last reading.
    xh::RgbImage screen;
    ASSERT_TRUE(xh::Grab(control.display, 0, &screen));
    PanelButton connect, disconnect;
    ASSERT_TRUE(findPanelButtons(screen, connect, disconnect));
    EXPECT_GT(connect.disabled, connect.enabled);
    EXPECT_GT(disconnect.enabled, disconnect.disabled);

    EXPECT_EQ(control.close(), 0) << slurp(bridge.err);

    std::string out;
    {
        std::istringstream in(slurp(bridge.out));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("INFO:", 0) != 0 && line.rfind("WARNING:", 0) != 0) out += line + "\n";
    }
    std::string all;
    for (int k = 0; k < 300; k++) all += readingLine(float(k), 0, 0, 0);
    EXPECT_EQ(readingLines(out), readingLines(all));
    EXPECT_EQ(countOf(out, "Error"), 0u) << out;
    EXPECT_EQ(countOf(out, "Buffer cleared"), 0u) << out;
}

}  // namespace

// A console reader of corvane-control's own making: its acquisition thread for a few seconds.
static int runReader(double seconds)
{
    std::unique_ptr<std::thread> thread;
    reader_start(thread);
    // Told once the port is open, so that the test's board starts sending into an open line.
    for (int waited = 0; waited < 5000; waited += 5) {
        bool open = false;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(fd.path(), ignored).string().find("ttyACM1") != std::string::npos)
                open = true;
        }
        if (open) break;
        usleep(5000);
    }
    std::fprintf(stderr, "reader: open\n");
    usleep(useconds_t(seconds * 1e6));
    reader_stop(thread);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--reader") return runReader(std::atof(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
