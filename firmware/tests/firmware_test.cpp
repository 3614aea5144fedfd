// The two sketches, as built for the Uno, on a simulated ATmega328P against simulated sensors
// moved through the scripted motion: the stream they send is clean, the BNO055 sketch passes
// on exactly what the chip reports, the MPU-6050 sketch's filter follows the motion, and
// corvane-control, reading the simulated UART at /dev/ttyACM1, prints and draws it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "avrsim.h"
#include "board.h"
#include "check.h"
#include "fakedev.h"
#include "private_dev.h"
#include "scene.h"
#include "scene_geometry.h"
#include "serialcomm.h"
#include "session.h"
#include "support.h"

namespace {

struct Sketch {
    const char *name;
    SensorKind sensor;
};
void PrintTo(const Sketch &s, std::ostream *out) { *out << s.name; }
const Sketch SKETCHES[] = {{"bno055", SENSOR_BNO055}, {"mpu6050", SENSOR_MPU6050}};

std::string imageOf(const Sketch &s)
{
    return std::string(FIRMWARE_DIR) + "/uno-" + s.name + "/uno-" + s.name + ".elf";
}

bool imageReady(const Sketch &s, std::string &why)
{
    if (!FIRMWARE_IMAGES_OK) why = "no avr-gcc or arduino-mk: the sketches were not built";
    else if (!std::filesystem::exists(imageOf(s))) why = "no image at " + imageOf(s);
    else return true;
    return false;
}

// What the UART sent, each byte with the simulated time its sending ended.
struct Line {
    std::mutex lock;
    std::vector<std::uint8_t> bytes;
    std::vector<double> times;
    void add(std::uint8_t b, double t)
    {
        std::lock_guard<std::mutex> hold(lock);
        bytes.push_back(b);
        times.push_back(t);
    }
};

struct Reading {
    Quatd q;
    double first, last;  // simulated times of its first and last byte
};

// The stream checker, with corvane-control's own codec: the bytes arrive in reads of up to 64,
// as the acquisition thread takes them.
struct StreamCheck {
    std::vector<Reading> readings;
    std::string codecSaid;    // the codec prints only on faults
    std::size_t unframed = 0; // bytes outside any packet, the unfinished last one aside
    long badNorms = 0;
    double rate = 0;          // packets per simulated second
};

StreamCheck frameStream(const std::vector<std::uint8_t> &bytes, const std::vector<double> &times)
{
    StreamCheck c;
    CaptureCout capture;
    std::vector<std::uint8_t> accumulator;
    std::size_t fed = 0;
    while (fed < bytes.size()) {
        const std::size_t n = std::min<std::size_t>(64, bytes.size() - fed);
        accumulator.insert(accumulator.end(), bytes.begin() + long(fed), bytes.begin() + long(fed + n));
        fed += n;
        for (std::vector<std::uint8_t> p = extractPacket(accumulator); !p.empty(); p = extractPacket(accumulator)) {
            Vector4 q;
            if (!parseBinaryPacket(p, q)) continue;
            // Where it lay in the stream, if nothing was dropped before it.
            const std::size_t end = fed - accumulator.size();
            c.readings.push_back({{q.w, q.x, q.y, q.z}, times[end - PACKET_SIZE], times[end - 1]});
            const double norm = std::sqrt(double(q.w) * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            if (std::fabs(norm - 1.0) > 1e-3) c.badNorms++;
        }
    }
    c.codecSaid = capture.take();
    c.unframed = bytes.size() - accumulator.size() - c.readings.size() * PACKET_SIZE;
    if (c.readings.size() > 1)
        c.rate = double(c.readings.size() - 1) / (c.readings.back().last - c.readings.front().last);
    return c;
}

void expectCleanStream(const StreamCheck &c, std::size_t leftOver)
{
    EXPECT_EQ(c.codecSaid, "");
    EXPECT_EQ(c.unframed, 0u) << "bytes outside packets";
    EXPECT_LT(leftOver, PACKET_SIZE);
    EXPECT_EQ(c.badNorms, 0);
    EXPECT_NEAR(c.rate, 100.0, 1.0);
    // Evenly paced: no gap longer than two periods.
    for (std::size_t i = 1; i < c.readings.size(); i++)
        ASSERT_LT(c.readings[i].last - c.readings[i - 1].last, 0.02) << "gap before packet " << i;
}

// The BNO055 sketch sends each quaternion the chip held, divided by 2^14, as it is: the
// same values, in the order w, x, y, z, one per fusion output.
void expectBno055Exactly(const StreamCheck &c, const SimResult &r, const Motion &motion)
{
    ASSERT_GE(r.served.size(), c.readings.size());
    ASSERT_LE(r.served.size(), c.readings.size() + 1);  // the last one may still be on its way
    ASSERT_GT(c.readings.size(), 100u);
    long repeats = 0;
    for (std::size_t i = 0; i < c.readings.size(); i++) {
        const ServedSample &s = r.served[i];
        std::int16_t script[4];
        bno055Quantize(motionOrientation(motion, s.time), script);
        ASSERT_EQ(std::vector<std::int16_t>(s.raw, s.raw + 4), std::vector<std::int16_t>(script, script + 4));
        const Quatd &q = c.readings[i].q;
        ASSERT_EQ(q.w, s.raw[0] / 16384.0) << "reading " << i;
        ASSERT_EQ(q.x, s.raw[1] / 16384.0) << "reading " << i;
        ASSERT_EQ(q.y, s.raw[2] / 16384.0) << "reading " << i;
        ASSERT_EQ(q.z, s.raw[3] / 16384.0) << "reading " << i;
        ASSERT_LT(c.readings[i].first - s.time, 0.012) << "reading " << i << " is stale";
        if (i > 0) {
            ASSERT_GE(s.index, r.served[i - 1].index);
            ASSERT_LE(s.index, r.served[i - 1].index + 2);
            if (s.index != r.served[i - 1].index + 1) repeats++;
        }
    }
    EXPECT_LE(repeats, long(c.readings.size() / 50)) << "fusion outputs read twice or skipped";
    // The first comes soon after the chip's boot, the last shows the script's end.
    EXPECT_LT(c.readings.front().first, BNO055_BOOT_SECONDS + 0.1);
    std::int16_t end[4];
    bno055Quantize(motionOrientation(motion, motionSeconds(motion)), end);
    EXPECT_NEAR(c.readings.back().q.w, end[0] / 16384.0, 1e-9);
    EXPECT_NEAR(c.readings.back().q.z, end[3] / 16384.0, 1e-9);
}

// The MPU-6050 sketch: silent for its second of bias estimation, then tracking the motion.
constexpr double MPU_SETTLED = 2.0;     // simulated seconds from reset
constexpr double MPU_TOLERANCE = 2.0;  // degrees, once settled

void expectMpuTracks(const StreamCheck &c, const SimResult &r, const Motion &motion)
{
    ASSERT_GT(c.readings.size(), 100u);
    EXPECT_GT(c.readings.front().first, 1.0);
    EXPECT_LT(c.readings.front().first, 1.3);
    double worst = 0, worstAt = 0, sum = 0;
    long n = 0;
    std::size_t s = 0;
    for (const Reading &reading : c.readings) {
        // The sample this packet came from: the sensor's last read before it went out. The
        // filter's step carries it one period on.
        while (s + 1 < r.served.size() && r.served[s + 1].time < reading.first) s++;
        ASSERT_LT(r.served[s].time, reading.first);
        ASSERT_GT(r.served[s].time, reading.first - 0.01);
        if (reading.first < MPU_SETTLED) continue;
        const double error = quatAngleDegrees(reading.q, motionOrientation(motion, r.served[s].time + 0.01));
        sum += error;
        n++;
        if (error > worst) {
            worst = error;
            worstAt = reading.first;
        }
    }
    std::printf("MPU-6050 filter after %.1f s: mean error %.3f deg, worst %.3f deg at %.2f s, %ld readings\n",
                MPU_SETTLED, sum / n, worst, worstAt, n);
    EXPECT_LT(worst, MPU_TOLERANCE) << "at " << worstAt << " s";
}

void expectFollowsScript(const Sketch &sketch, const StreamCheck &c, const SimResult &r, const Motion &motion)
{
    if (sketch.sensor == SENSOR_BNO055) expectBno055Exactly(c, r, motion);
    else expectMpuTracks(c, r, motion);
}

class Firmware : public ::testing::TestWithParam<Sketch> {};

// As fast as the simulation runs, without a program at the other end.
TEST_P(Firmware, StreamsTheScriptedMotion)
{
    std::string why;
    if (!imageReady(GetParam(), why)) SKIP_OR_FAIL(why);
    Line line;
    SimOptions options;
    options.elf = imageOf(GetParam());
    options.sensor = GetParam().sensor;
    options.seconds = motionSeconds(options.motion) + 0.3;
    options.onByte = [&](std::uint8_t b, double t) { line.add(b, t); };
    SimResult result;
    ASSERT_TRUE(simRun(options, result)) << result.error;
    std::printf("%s: %.1f simulated seconds in %.2f s\n", GetParam().name, result.simulated, result.wall);

    const StreamCheck c = frameStream(line.bytes, line.times);
    expectCleanStream(c, line.bytes.size() - c.readings.size() * PACKET_SIZE);
    expectFollowsScript(GetParam(), c, result, options.motion);

    // corvane-bridge --check finds nothing either, given the line as a capture in 64-byte reads
    std::vector<CaptureChunk> chunks;
    for (std::size_t at = 0; at < line.bytes.size(); at += 64) {
        const std::size_t end = std::min(line.bytes.size(), at + 64);
        chunks.push_back({std::int64_t(line.times[end - 1] * 1e9), {line.bytes.begin() + long(at), line.bytes.begin() + long(end)}});
    }
    std::string report;
    EXPECT_EQ(checkStream(chunks, report), 0) << report;
    if (GetParam().sensor == SENSOR_BNO055) {
        EXPECT_GT(result.i2cNacks, 0) << "the sketch never met the chip booting";
    }
}

// The whole way: the simulated board at /dev/ttyACM1, corvane-control under Xvfb reading it in
// real time, its console lines and its picture.
TEST_P(Firmware, DrivesCorvaneControl)
{
    std::string why;
    if (!imageReady(GetParam(), why)) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV();
    const int master = plugBoard(why);
    ASSERT_GE(master, 0) << why;
    Session session;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;

    // The board is plugged in (reset) once the program reads the port.
    Line line;
    std::atomic<long> lost{0};
    SimOptions options;
    options.elf = imageOf(GetParam());
    options.sensor = GetParam().sensor;
    options.seconds = motionSeconds(options.motion) + 0.3;
    options.paced = true;
    options.onByte = [&](std::uint8_t b, double t) {
        line.add(b, t);
        if (write(master, &b, 1) != 1) lost++;
    };
    SimResult result;
    std::thread board([&] { simRun(options, result); });
    board.join();
    ASSERT_EQ(result.error, "");
    std::printf("%s: %.1f simulated seconds in %.2f s, paced\n", GetParam().name, result.simulated, result.wall);
    EXPECT_EQ(lost.load(), 0);

    const StreamCheck c = frameStream(line.bytes, line.times);
    expectCleanStream(c, line.bytes.size() - c.readings.size() * PACKET_SIZE);
    expectFollowsScript(GetParam(), c, result, options.motion);

    // Every reading on the console, in order, exactly as sent.
    std::string expected;
    for (const Reading &r : c.readings) expected += readingLine(float(r.q.w), float(r.q.x), float(r.q.y), float(r.q.z));
    EXPECT_TRUE(waitForLines(session, "w: ", c.readings.size(), 5000));
    xh::SleepMs(300);
    std::string printed;
    {
        std::istringstream in(programLines(session));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("w: ", 0) == 0) printed += l + "\n";
    }
    EXPECT_EQ(printed, expected);

    // The cube lies as the last reading says.
    xh::RgbImage screen;
    ASSERT_TRUE(grabScreen(session, screen));
    const Quatd last = c.readings.back().q;
    const std::vector<ScreenPoint> outline = cubeOutline({float(last.w), float(last.x), float(last.y), float(last.z)});
    const OutlineMatch m = matchOutline(screen, outline, {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1});
    EXPECT_LT(m.misplaced, m.expected / 500) << "drawn " << m.drawn << ", expected " << m.expected;
    EXPECT_GT(matchOutline(screen, cubeOutline({0, 0, 0, 0}), {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1}).misplaced,
              5000);

    endSession(session);
    fakedevHangUp(master);
}

// make firmware-demo's tool: its own private /dev, the board at /dev/ttyACM1, a command run
// against it and its exit status passed on.
TEST(FirmwareSim, RunsACommandAgainstTheSimulatedBoard)
{
    std::string why;
    if (!imageReady(SKETCHES[0], why)) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV();
    // 20 packets, from the BNO055 lying still at the start of the script.
    const std::string command = std::string(FIRMWARE_SIM) + " --sensor bno055 --seconds 5 -- sh -c " +
                                "'head -c 380 /dev/ttyACM1; exit 3' 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::uint8_t> bytes(1024);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), out));
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    ASSERT_EQ(bytes.size(), 20 * PACKET_SIZE);
    const StreamCheck c = frameStream(bytes, std::vector<double>(bytes.size(), 0.0));
    EXPECT_EQ(c.codecSaid, "");
    ASSERT_EQ(c.readings.size(), 20u);
    for (const Reading &r : c.readings) {
        EXPECT_EQ(r.q.w, 1.0);
        EXPECT_EQ(r.q.x, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sketches, Firmware, ::testing::ValuesIn(SKETCHES),
                         [](const ::testing::TestParamInfo<Sketch> &info) { return std::string(info.param.name); });

}  // namespace
