// The board emulator: its faults must stay recoverable by the codec, its pacing must hold, and
// the tool must run a command against its own private /dev.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clock.h"
#include "emulator.h"
#include "emulator_options.h"
#include "main.h"
#include "packet.h"
#include "private_dev.h"
#include "serialcomm.h"
#include "spawn.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs a stream synchronously into a pipe (it must fit the pipe's buffer) and returns its bytes.
Bytes streamBytes(const EmulatorOptions &options, long long &sent)
{
    std::string error;
    EmulatorInput input;  // --raw's file, opened as the tool opens it
    EmulatorOptions loaded = options;
    loaded.input = &input;
    if (!emulatorOpenInput(options, input, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    sent = emulatorStream(pipefd[1], loaded, nullptr, nullptr, error);
    emulatorCloseInput(input);
    EXPECT_EQ(error, "");
    close(pipefd[1]);
    Bytes out;
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    close(pipefd[0]);
    return out;
}

// What the acquisition thread would publish, the stream arriving in reads of readSize bytes.
std::vector<Vector4> decode(const Bytes &stream, size_t readSize)
{
    std::ostringstream quiet;
    std::streambuf *saved = std::cout.rdbuf(quiet.rdbuf());
    std::vector<Vector4> out;
    Bytes accumulator;
    for (size_t at = 0; at < stream.size(); at += readSize) {
        accumulator.insert(accumulator.end(), stream.begin() + long(at),
                           stream.begin() + long(std::min(stream.size(), at + readSize)));
        drain_accumulator(accumulator, [&](const Bytes &packet) {
            Vector4 q;
            if (parseBinaryPacket(packet, q)) out.push_back(q);
        });
    }
    std::cout.rdbuf(saved);
    return out;
}

struct FaultCase {
    const char *name;
    void (*set)(EmulatorOptions &);
    bool addsBytes;
};

const FaultCase FAULT_CASES[] = {
    {"clean", [](EmulatorOptions &) {}, false},
    {"junk", [](EmulatorOptions &o) { o.junkEvery = 3; }, true},
    {"stray_bytes", [](EmulatorOptions &o) { o.strayEvery = 2; }, true},
    {"false_starts", [](EmulatorOptions &o) { o.falseStartEvery = 1; }, true},
    {"split_packets", [](EmulatorOptions &o) { o.splitEvery = 2; }, false},
    {"nan_and_infinities",
     [](EmulatorOptions &o) {
         o.nanEvery = 3;
         o.infEvery = 4;
     },
     false},
    {"all_at_once",
     [](EmulatorOptions &o) {
         o.junkEvery = 5;
         o.strayEvery = 3;
         o.falseStartEvery = 4;
         o.splitEvery = 2;
         o.nanEvery = 7;
         o.infEvery = 6;
     },
     true},
};

void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

class EmulatorFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(EmulatorFaults, StayRecoverable)
{
    const long long N = 40;
    EmulatorOptions options;
    options.motion = EMULATOR_SEQUENCE;
    options.burst = true;
    options.count = N;
    GetParam().set(options);
    long long sent = 0;
    const Bytes stream = streamBytes(options, sent);
    EXPECT_EQ(sent, N);
    if (GetParam().addsBytes) EXPECT_GT(stream.size(), size_t(N) * PACKET_SIZE);
    else EXPECT_EQ(stream.size(), size_t(N) * PACKET_SIZE);

    for (size_t readSize : {1, 7, 64, 4096}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        const std::vector<Vector4> got = decode(stream, readSize);
        ASSERT_EQ(got.size(), size_t(N));
        for (long long k = 0; k < N; k++) {
            EXPECT_EQ(got[k].w, float(k));
            bool nan = options.nanEvery && k % options.nanEvery == options.nanEvery - 1;
            bool inf = options.infEvery && k % options.infEvery == options.infEvery - 1;
            EXPECT_EQ(std::isnan(got[k].x), nan) << "packet " << k;
            EXPECT_EQ(got[k].y, inf ? std::numeric_limits<float>::infinity() : 0.0f) << "packet " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Emulator, EmulatorFaults, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// The bench counts packets by the sequence's numbers: past 2^24 a single float would round them.
TEST(EmulatorSequence, NamesEveryPacketExactlyPastAFloatsWholeNumbers)
{
    EmulatorOptions options;
    options.motion = EMULATOR_SEQUENCE;
    for (long long k : {0LL, 1LL, (1LL << 24) - 1, 1LL << 24, (1LL << 24) + 1, 3LL << 24, (1LL << 40) + 12345}) {
        float q[4];
        emulatorQuaternion(options, k, q);
        // As the console prints them: whole numbers, six decimals.
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.6f", double(q[0]), double(q[1]));
        double w = 0, x = 0;
        ASSERT_EQ(std::sscanf(line, "%lf %lf", &w, &x), 2);
        EXPECT_EQ((long long)w + (long long)x * EMULATOR_SEQUENCE_SPAN, k) << line;
        EXPECT_EQ(q[2], 0.0f);
        EXPECT_EQ(q[3], 0.0f);
    }
}

TEST(Emulator, FramesCarryTheirFaults)
{
    EmulatorOptions options;
    options.motion = EMULATOR_SEQUENCE;
    options.splitEvery = 2;
    options.falseStartEvery = 3;
    for (long long k = 0; k < 6; k++) {
        EmulatorFrame frame = emulatorFrame(options, k);
        EXPECT_EQ(frame.pieces.size(), k % 2 == 1 ? 3u : 1u) << "packet " << k;
        if (k % 3 == 2) {
            Bytes all;
            for (const Bytes &piece : frame.pieces) all.insert(all.end(), piece.begin(), piece.end());
            ASSERT_GT(all.size(), PACKET_SIZE);
            EXPECT_EQ(all[0], PACKET_START_BYTE);
            EXPECT_NE(all[PACKET_SIZE - 1], PACKET_END_BYTE);
        }
    }

    // A false start ahead of a packet whose byte 12 is an end byte must still be a false one.
    options = EmulatorOptions();
    options.motion = EMULATOR_FIXED;
    const float y = fromBits(0x3FAD0000u);  // bytes 00 00 AD 3F at offsets 10..13
    options.fixed[2] = y;
    options.falseStartEvery = 1;
    options.burst = true;
    options.count = 10;
    long long sent = 0;
    const std::vector<Vector4> got = decode(streamBytes(options, sent), 64);
    ASSERT_EQ(got.size(), 10u);
    for (const Vector4 &q : got) EXPECT_EQ(q.y, y);
}

TEST(Emulator, TumbleIsSmoothAndUnitLength)
{
    EmulatorOptions options;
    float previous[4], q[4];
    emulatorQuaternion(options, 0, previous);
    double turned = 0;
    for (long long k = 1; k <= 800; k++) {
        emulatorQuaternion(options, k, q);
        double norm = 0, dot = 0;
        for (int i = 0; i < 4; i++) {
            norm += double(q[i]) * q[i];
            dot += double(q[i]) * previous[i];
        }
        ASSERT_NEAR(norm, 1.0, 1e-5) << "packet " << k;
        double step = 2 * std::acos(std::min(1.0, std::fabs(dot)));
        ASSERT_LT(step, 0.05) << "jump at packet " << k;
        turned += step;
        std::memcpy(previous, q, sizeof q);
    }
    EXPECT_GT(turned, 3.0);  // it does move: 8 s at 100 per second is most of a turn
}

TEST(Emulator, PacingHoldsTheRateAndBurstIgnoresIt)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string error;

    EmulatorOptions paced;
    paced.motion = EMULATOR_SEQUENCE;
    paced.rate = 200;
    paced.count = 20;
    std::vector<std::int64_t> times;
    const std::int64_t before = nowNs();
    EXPECT_EQ(emulatorStream(pipefd[1], paced, &times, nullptr, error), 20);
    ASSERT_EQ(times.size(), 20u);
    // Packet k never leaves before k periods of 5 ms.
    for (size_t k = 0; k < times.size(); k++) EXPECT_GE(times[k] - before, std::int64_t(k) * 5000000) << k;
    EXPECT_LT(double(times.back() - before) * 1e-9, 3.0);

    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "--burst" : "--burst-after 1");
        EmulatorOptions burst = paced;
        burst.rate = 1;  // paced, 200 packets would take minutes
        burst.count = 200;
        if (whole) burst.burst = true;
        else burst.burstAfter = 1;
        const std::int64_t start = nowNs();
        EXPECT_EQ(emulatorStream(pipefd[1], burst, nullptr, nullptr, error), 200);
        EXPECT_LT(secondsSince(start), 10.0);
        // Drain, or the pipe fills up on the next round.
        std::uint8_t sink[65536];
        fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
        while (read(pipefd[0], sink, sizeof sink) > 0) {}
    }
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(Emulator, RawInputPassesThroughUnchanged)
{
    char path[] = "/tmp/emulator_raw_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Bytes input;
    for (int i = 0; i < 50; i++) input.push_back(std::uint8_t(i * 37));
    ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);

    EmulatorOptions options;
    options.motion = EMULATOR_RAW;
    options.rawPath = path;
    options.burst = true;
    long long sent = 0;
    EXPECT_EQ(streamBytes(options, sent), input);
    EXPECT_EQ(sent, 3);  // 19 + 19 + 12
    unlink(path);
}

TEST(Emulator, ParsesItsOptions)
{
    {
        const char *argv[] = {"board_emulator", "--rate", "50",      "--count", "10",  "--fixed=1,0,-0.5,0.25",
                              "--split",        "2",      "--burst", "--",      "cmd", "--rate"};
        EmulatorOptions o;
        std::string error;
        ASSERT_TRUE(emulatorParseArgs(12, const_cast<char **>(argv), o, error)) << error;
        EXPECT_EQ(o.rate, 50);
        EXPECT_EQ(o.count, 10);
        EXPECT_EQ(o.motion, EMULATOR_FIXED);
        EXPECT_EQ(o.fixed[2], -0.5f);
        EXPECT_EQ(o.fixed[3], 0.25f);
        EXPECT_EQ(o.splitEvery, 2);
        EXPECT_TRUE(o.burst);
        EXPECT_EQ(o.command, (std::vector<std::string>{"cmd", "--rate"}));
    }
    const std::vector<std::vector<const char *>> bad = {
        {"--rate", "0"}, {"--rate", "fast"}, {"--fixed", "1,2,3"}, {"--fixed", "1,2,3,4,5"}, {"--count", "-3"},
        {"--junk", "0"}, {"--count"},        {"--bogus"},          {"--sequence=1"},
    };
    for (const auto &args : bad) {
        std::vector<const char *> argv = {"board_emulator"};
        argv.insert(argv.end(), args.begin(), args.end());
        EmulatorOptions o;
        std::string error;
        EXPECT_FALSE(emulatorParseArgs(int(argv.size()), const_cast<char **>(argv.data()), o, error)) << args[0];
        EXPECT_NE(error, "");
    }
}

// Runs the tool with a shell command; returns its exit status, its output in out.
int runTool(const std::string &args, std::string &out, const std::string &wrapper = "")
{
    return runShell("timeout 60 " + wrapper + " " + BOARD_EMULATOR + " " + args, out);
}

std::string hex(const Bytes &bytes)
{
    std::string s;
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " %02x", v);
        s += b;
    }
    return s;
}

std::string squeeze(const std::string &text)
{
    std::string s;
    for (char c : text)
        if (c != '\n') s += c;
    return s;
}

TEST(Emulator, ToolRunsTheCommandAgainstItsOwnLine)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    const bool hostHadDevice = access(SERIAL_PORT_PATH, F_OK) == 0;
    std::string out;
    int status = runTool("--sequence --count 3 --rate 1000 -- sh -c "
                         "'head -c 57 /dev/ttyACM1 | od -An -v -tx1; exit 7'",
                         out);
    EXPECT_EQ(status, 7) << out;
    Bytes expected;
    for (int k = 0; k < 3; k++) encodePacket(expected, float(k), 0, 0, 0, std::uint8_t(k));
    EXPECT_EQ(squeeze(out), hex(expected));
    EXPECT_EQ(access(SERIAL_PORT_PATH, F_OK) == 0, hostHadDevice) << "the host's /dev was changed";
}

TEST(Emulator, ToolUnplugEndsTheProgramsReads)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    std::string out;
    // The reader opens the line long before the hang-up half a second in. Its read ends, with 0
    // bytes or EIO (a read blocked at the hang-up), and the device is gone.
    int status = runTool("--sequence --rate 2 --unplug-after 2 -- sh -c "
                         "'od -An -v -tx1 < /dev/ttyACM1 2>/dev/null; echo end; test -e /dev/ttyACM1 || echo gone'",
                         out);
    EXPECT_EQ(status, 0) << out;
    Bytes first;
    encodePacket(first, 0, 0, 0, 0, 0);
    EXPECT_EQ(squeeze(out).rfind(hex(first), 0), 0u) << out;
    EXPECT_NE(out.find("end\ngone\n"), std::string::npos) << out;
}

// A chroot whose / is a plain folder, not a mount point, as debootstrap leaves one: the tool's
// private /dev makes only the mount it lands on private, which works there. The chroot holds
// the host's own top-level folders, bound, and its /dev; it lives in a namespace of its own.
TEST(Emulator, ToolRunsInAChrootWhoseRootIsNoMountPoint)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    const std::string chroot = R"sh(set -e
mount -t tmpfs tmpfs /mnt
mkdir /mnt/root
for entry in /*; do
    name=${entry#/}
    if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "/mnt/root/$name"
    elif [ -d "$entry" ] && [ "$name" != mnt ]; then mkdir "/mnt/root/$name"; mount --rbind "$entry" "/mnt/root/$name"
    fi
done
exec chroot /mnt/root "$@")sh";
    std::string out;
    const int status =
        runTool("--sequence --count 2 --rate 1000 -- sh -c 'head -c 38 /dev/ttyACM1 | od -An -v -tx1'", out,
                std::string(geteuid() == 0 ? "unshare --mount" : "unshare --map-root-user --mount") +
                    " --propagation private sh -c '" + chroot + "' chroot");
    ASSERT_EQ(status, 0) << out;
    Bytes expected;
    for (int k = 0; k < 2; k++) encodePacket(expected, float(k), 0, 0, 0, std::uint8_t(k));
    EXPECT_EQ(squeeze(out), hex(expected));
}

}  // namespace
