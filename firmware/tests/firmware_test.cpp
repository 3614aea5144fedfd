// The two sketches, as built for the Uno, on a simulated ATmega328P against simulated sensors
// moved through scripted motions: the stream they send is clean, the BNO055 sketch passes on
// exactly what the chip reports and its calibration, the MPU-6050 sketch's filter follows the
// motion, a flick included; every chip id and address streams, each bus fault shows or is
// got past, a reset mid-read costs under 2.5 s; corvane-control, reading the simulated UART at
// /dev/ttyACM1, prints and draws it; and firmware_sim's options and signals.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "avrsim.h"
#include "board.h"
#include "check.h"
#include "chip.h"
#include "fakedev.h"
#include "private_dev.h"
#include "pty_host.h"
#include "scene.h"
#include "scene_geometry.h"
#include "serialcomm.h"
#include "session.h"
#include "spawn.h"
#include "streamcheck.h"
#include "support.h"
#include "health.h"

namespace {

struct Sketch {
    const char *name;
    SensorKind sensor;
};
void PrintTo(const Sketch &s, std::ostream *out)
{
    *out << s.name;
}
// Every case table here names its rows, and its tests take those names.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}
const Sketch SKETCHES[] = {{"bno055", SENSOR_BNO055}, {"mpu6050", SENSOR_MPU6050}};

// A sketch's image, by its folder's name.
std::string imageNamed(const std::string &sketch)
{
    return std::string(FIRMWARE_DIR) + "/" + sketch + "/" + sketch + ".elf";
}

std::string imageOf(const Sketch &s)
{
    return imageNamed(std::string("uno-") + s.name);
}

bool imageReady(const std::string &image, std::string &why)
{
    if (!FIRMWARE_IMAGES_OK) why = "no avr-gcc or arduino-mk: the sketches were not built";
    else if (!std::filesystem::exists(image)) why = "no image at " + image;
    else return true;
    return false;
}

bool imageReady(const Sketch &s, std::string &why)
{
    return imageReady(imageOf(s), why);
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

// The stream framed by corvane-control's codec, which prints only on faults.
struct Framed {
    StreamCheck c;
    std::string codecSaid;
};

Framed frame(const std::vector<std::uint8_t> &bytes, const std::vector<double> &times)
{
    CaptureCout capture;
    Framed f;
    f.c = frameStream(bytes, times);
    f.codecSaid = capture.take();
    return f;
}

// The sensor's own output rate: the BNO055's 100 Hz, the MPU-6050's 100 Hz by its clock 1% fast.
double rateOf(SensorKind sensor)
{
    return sensor == SENSOR_BNO055 ? 100.0 : 101.0;
}

void expectCleanStream(const Framed &f, std::size_t leftOver, SensorKind sensor, double slack = 1.0)
{
    const StreamCheck &c = f.c;
    EXPECT_EQ(f.codecSaid, "");
    EXPECT_EQ(c.unframed, 0u) << "bytes outside packets";
    EXPECT_LT(leftOver, PACKET_SIZE);
    EXPECT_EQ(c.badNorms, 0);
    EXPECT_NEAR(c.rate, rateOf(sensor), slack);
    // Evenly paced: no gap longer than two periods.
    if (slack > 1.0) return;
    for (std::size_t i = 1; i < c.readings.size(); i++) {
        ASSERT_LT(c.readings[i].last - c.readings[i - 1].last, 0.02) << "gap before packet " << i;
    }
}

// The BNO055 sketch sends each quaternion the chip held, divided by 2^14, as it is: the
// same values, in the order w, x, y, z, one per fusion output.
void expectBno055Exactly(const StreamCheck &c, const SimResult &r)
{
    ASSERT_GE(r.served.size(), c.readings.size());
    ASSERT_LE(r.served.size(), c.readings.size() + 1);  // the last one may still be on its way
    ASSERT_GT(c.readings.size(), 100u);
    long repeats = 0;
    for (std::size_t i = 0; i < c.readings.size(); i++) {
        const ServedSample &s = r.served[i];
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
    // The first comes soon after the chip's boot and its first fused result.
    EXPECT_LT(c.readings.front().first, BNO055_BOOT_SECONDS + 0.15);
}

// The MPU-6050 sketch: silent while it measures its bias, then within the chip's errors of
// the motion: the accelerometer's zero-g offsets tilt it by about 1.8 degrees, the
// gyroscope's scale errors add 2% of each turn about the vertical.
constexpr double MPU_TOLERANCE = 4.0;  // degrees, once settled

void expectMpuTracks(const StreamCheck &c, const SimResult &r, const Motion &motion)
{
    ASSERT_GT(c.readings.size(), 100u);
    EXPECT_GT(c.readings.front().first, 0.9);
    EXPECT_LT(c.readings.front().first, 1.3);
    // Each packet comes from the chip's last sample before it.
    std::size_t s = 0;
    for (const Reading &reading : c.readings) {
        while (s + 1 < r.served.size() && r.served[s + 1].time < reading.first) s++;
        ASSERT_LT(r.served[s].time, reading.first);
        ASSERT_GT(r.served[s].time, reading.first - 0.011);
    }
    const TrackingError e = trackingError(c.readings, motion, c.readings.front().first + 1.0);
    std::printf(
        "MPU-6050 filter from 1 s after its first packet: mean error %.3f deg, worst %.3f deg at %.2f s, %ld readings\n",
        e.mean, e.worst, e.worstAt, e.n);
    EXPECT_LT(e.worst, MPU_TOLERANCE) << "at " << e.worstAt << " s";
}

void expectFollowsScript(const Sketch &sketch, const StreamCheck &c, const SimResult &r, const Motion &motion)
{
    if (sketch.sensor == SENSOR_BNO055) expectBno055Exactly(c, r);
    else expectMpuTracks(c, r, motion);
}

// A run as fast as the simulation goes, without a program at the other end.
struct SimRun {
    Line line;
    SimResult result;
    Framed framed;
};

void simulate(SimOptions options, const Sketch &sketch, SimRun &run)
{
    options.elf = imageOf(sketch);
    options.sensor = sketch.sensor;
    options.onByte = [&](std::uint8_t b, double t) { run.line.add(b, t); };
    ASSERT_TRUE(simRun(options, run.result)) << run.result.error;
    run.framed = frame(run.line.bytes, run.line.times);
}

Motion motionFile(const char *name)
{
    Motion m;
    std::string why;
    EXPECT_TRUE(motionRead(std::string(MOTIONS_DIR) + "/" + name, m, why)) << why;
    return m;
}

Motion stillFor(double seconds)
{
    return {{{seconds, {0, 0, 1}, 0.0}}};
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

    const Framed f = frame(line.bytes, line.times);
    const StreamCheck &c = f.c;
    expectCleanStream(f, line.bytes.size() - c.readings.size() * PACKET_SIZE, GetParam().sensor);
    expectFollowsScript(GetParam(), c, result, options.motion);

    // corvane-bridge --check finds nothing either, given the line as a capture in 64-byte reads
    std::vector<CaptureChunk> chunks;
    for (std::size_t at = 0; at < line.bytes.size(); at += 64) {
        const std::size_t end = std::min(line.bytes.size(), at + 64);
        chunks.push_back(
            {std::int64_t(line.times[end - 1] * 1e9), {line.bytes.begin() + long(at), line.bytes.begin() + long(end)}});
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

    const Framed f = frame(line.bytes, line.times);
    const StreamCheck &c = f.c;
    expectCleanStream(f, line.bytes.size() - c.readings.size() * PACKET_SIZE, GetParam().sensor);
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
    // 20 packets from the BNO055 lying still, once the line is at the sketch's speed (each open
    // resets the board).
    TempDir dir("firmware");
    {
        std::ofstream motion(dir / "still.txt");
        motion << "10 0 0 1 0\n";
    }
    std::string out, err;
    const int status = runToEnd({FIRMWARE_SIM, "--sensor", "bno055", "--seconds", "8", "--motion", dir / "still.txt",
                                 "--", "sh", "-c", "stty -F /dev/ttyACM1 115200 && head -c 380 /dev/ttyACM1; exit 3"},
                                dir, out, err);
    EXPECT_EQ(status, 3) << err;
    const std::vector<std::uint8_t> bytes(out.begin(), out.end());
    ASSERT_EQ(bytes.size(), 20 * PACKET_SIZE);
    const Framed f = frame(bytes, std::vector<double>(bytes.size(), 0.0));
    EXPECT_EQ(f.codecSaid, "");
    ASSERT_EQ(f.c.readings.size(), 20u);
    // Lying flat; the heading is whatever the uncalibrated magnetometer says.
    for (const Reading &r : f.c.readings) {
        EXPECT_EQ(r.q.x, 0.0);
        EXPECT_EQ(r.q.y, 0.0);
        EXPECT_NEAR(r.q.w * r.q.w + r.q.z * r.q.z, 1.0, 1e-3);
    }
}

// A flick of the wrist, a quarter turn at 800 deg/s: past the +-250 deg/s the sketch once set,
// inside the +-2000 it sets now. With the sensor 5 cm off the turn's axis its accelerometer
// feels about 1 g more meanwhile, which the sketch must not take for the level. A second
// after it the filter is within the chip's errors.
TEST(FirmwareMotion, AFlickIsFollowed)
{
    const Sketch mpu = SKETCHES[1];
    std::string why;
    if (!imageReady(mpu, why)) SKIP_OR_FAIL(why);
    for (const char *file : {"flick.txt", "off-axis-flick.txt"}) {
        SimOptions options;
        options.motion = motionFile(file);
        options.seconds = motionSeconds(options.motion);
        SimRun run;
        simulate(options, mpu, run);
        const double flickEnd = options.motion.segments[0].seconds + options.motion.segments[1].seconds;
        const TrackingError e = trackingError(run.framed.c.readings, options.motion, flickEnd + 1.0);
        std::printf("%s, 1 s after the flick: mean %.2f deg, worst %.2f deg\n", file, e.mean, e.worst);
        ASSERT_GT(e.n, 50) << file;
        EXPECT_LT(e.worst, 5.0) << file;
        // Nothing clipped: the gyroscope's readings of the flick stay inside the full scale.
        for (const ServedSample &s : run.result.served)
            for (int i = 4; i < 7; i++) ASSERT_LT(std::abs(s.raw[i]), 32767) << file << " at " << s.time << " s";
    }
}

// Carried round slowly while the Uno starts, the board's turn about the vertical looks still to
// both gyroscope and accelerometer: the sketch takes it for bias at first, and once the board
// lies still it finds out and turns its estimate back.
TEST(FirmwareMotion, AStartUpDuringASlowTurnEndsWithin5DegreesOnceStill)
{
    const Sketch mpu = SKETCHES[1];
    std::string why;
    if (!imageReady(mpu, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = motionFile("slow-turn-start.txt");
    const double still = options.motion.segments[0].seconds;
    options.seconds = still + 11;
    SimRun run;
    simulate(options, mpu, run);
    const TrackingError e = trackingError(run.framed.c.readings, options.motion, still + 10);
    std::printf("still for 10 s after the turn: mean %.2f deg, worst %.2f deg\n", e.mean, e.worst);
    ASSERT_GT(e.n, 50);
    EXPECT_LT(e.worst, 5.0);
}

// The gyroscope's zero-rate output wanders (here twenty times a desk's pace): the bias the
// sketch takes off follows it while the board lies still, so the heading does not run away.
TEST(FirmwareMotion, TheBiasFollowsAWanderingGyroscope)
{
    const Sketch mpu = SKETCHES[1];
    std::string why;
    if (!imageReady(mpu, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = stillFor(60);
    options.seconds = 60;
    options.wanderPace = 20;
    SimRun run;
    simulate(options, mpu, run);
    const TrackingError e = trackingError(run.framed.c.readings, options.motion, 2.0);
    std::printf("60 s still, the bias wandering: mean %.2f deg, worst %.2f deg\n", e.mean, e.worst);
    ASSERT_GT(e.n, 5000);
    EXPECT_LT(e.worst, MPU_TOLERANCE);
}

// The chips a board may carry, at either address: each streams, and the MPU-6050 sketch tells
// which chip it found by the number of quarter-second flashes.
struct Chip {
    const char *name;
    int sketch;  // in SKETCHES
    int whoAmI;
    bool pinHigh;
    int flashes;   // the chip's number the LED gives; 0: none
    bool crystal;  // the BNO055's board carries one, and the sketch switches to it
};

void PrintTo(const Chip &c, std::ostream *out)
{
    *out << c.name;
}

class FirmwareChip : public ::testing::TestWithParam<Chip> {};

TEST_P(FirmwareChip, Streams)
{
    const Chip chip = GetParam();
    const Sketch sketch = SKETCHES[chip.sketch];
    std::string why;
    if (!imageReady(sketch, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = stillFor(4.5);
    options.seconds = 4.5;
    options.whoAmI = chip.whoAmI;
    options.addressPinHigh = chip.pinHigh;
    options.crystal = chip.crystal;
    SimRun run;
    simulate(options, sketch, run);
    const StreamCheck &c = run.framed.c;
    ASSERT_GT(c.readings.size(), 250u);
    expectCleanStream(run.framed, run.line.bytes.size() - c.readings.size() * PACKET_SIZE, sketch.sensor);
    EXPECT_EQ(ledPattern(run.result.led, 0, options.seconds),
              chip.flashes ? std::to_string(chip.flashes) + " quarter" : "lit");
    EXPECT_EQ(run.result.externalClock, chip.crystal);
}

const Chip CHIPS[] = {
    {"bno055_at_0x28", 0, 0, false, 0, false},          {"bno055_at_0x29_with_crystal", 0, 0, true, 0, true},
    {"mpu6050_at_0x68", 1, 0x68, false, 1, false},      {"mpu6050_at_0x69", 1, 0x68, true, 1, false},
    {"mpu6500_at_0x68", 1, 0x70, false, 2, false},      {"mpu9250_at_0x69", 1, 0x71, true, 3, false},
    {"unnamed_0x72_at_0x68", 1, 0x72, false, 4, false}, {"mpu9255_at_0x69", 1, 0x73, true, 5, false},
    {"icm20689_at_0x68", 1, 0x98, false, 6, false},     {"icm20689_at_0x69", 1, 0x98, true, 6, false},
    {"mpu6555_at_0x68", 1, 0x7C, false, 7, false},
};
INSTANTIATE_TEST_SUITE_P(Chips, FirmwareChip, ::testing::ValuesIn(CHIPS), caseName<Chip>);

// The bus and the sensor failing: a fault that lasts gives its LED pattern and not one byte on
// the line; one the sketch can get past gives a clean stream.
struct Fault {
    const char *name;
    int sketch;
    BusFault fault;
    int whoAmI;
    const char *led;  // over 3 to 12 s; nullptr: it streams
};

void PrintTo(const Fault &f, std::ostream *out)
{
    *out << f.name;
}

class FirmwareFault : public ::testing::TestWithParam<Fault> {};

TEST_P(FirmwareFault, ShowsOrGetsPast)
{
    const Fault fault = GetParam();
    const Sketch sketch = SKETCHES[fault.sketch];
    std::string why;
    if (!imageReady(sketch, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = stillFor(12);
    options.seconds = 12;
    options.fault = fault.fault;
    options.whoAmI = fault.whoAmI;
    SimRun run;
    simulate(options, sketch, run);
    EXPECT_EQ(run.result.pushPullHigh, 0) << "a bus line driven high, not let go";
    if (fault.led) {
        EXPECT_EQ(run.line.bytes.size(), 0u);
        EXPECT_EQ(ledPattern(run.result.led, 3, 12), fault.led);
        return;
    }
    const StreamCheck &c = run.framed.c;
    ASSERT_GT(c.readings.size(), 800u);
    // A missed address costs a reading now and then, never a broken packet.
    expectCleanStream(run.framed, run.line.bytes.size() - c.readings.size() * PACKET_SIZE, sketch.sensor,
                      fault.fault == FAULT_NACK ? 8.0 : 1.0);
}

const Fault FAULTS[] = {
    {"bno055_absent", 0, FAULT_ABSENT, 0x68, "1 long"},
    {"mpu6050_absent", 1, FAULT_ABSENT, 0x68, "1 long"},
    {"mpu6050_unknown_id", 1, FAULT_NONE, 0x55, "2 long"},
    {"bno055_sda_held", 0, FAULT_HELD_SDA, 0x68, "3 long"},
    {"mpu6050_sda_held", 1, FAULT_HELD_SDA, 0x68, "3 long"},
    {"bno055_sda_stuck_then_freed", 0, FAULT_STUCK_SDA, 0x68, nullptr},
    {"mpu6050_sda_stuck_then_freed", 1, FAULT_STUCK_SDA, 0x68, nullptr},
    {"bno055_missed_addresses", 0, FAULT_NACK, 0x68, nullptr},
    {"bno055_left_on_page_1", 0, FAULT_PAGE_1, 0x68, nullptr},
    {"mpu6050_missed_addresses", 1, FAULT_NACK, 0x68, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Faults, FirmwareFault, ::testing::ValuesIn(FAULTS), caseName<Fault>);

// A sensor that loses its power mid-stream, or is unplugged and plugged back holding SDA low,
// streams again within 2 s of coming back, without a reset of the Uno; meanwhile the LED
// blinks quickly, nothing but whole packets go out, and no bus line is ever driven high.
struct Recovery {
    const char *name;
    int sketch;
    BusFault fault;
};

void PrintTo(const Recovery &r, std::ostream *out)
{
    *out << r.name;
}

class FirmwareRecovery : public ::testing::TestWithParam<Recovery> {};

TEST_P(FirmwareRecovery, StreamsAgainWithoutAReset)
{
    const Recovery rec = GetParam();
    const Sketch sketch = SKETCHES[rec.sketch];
    std::string why;
    if (!imageReady(sketch, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = stillFor(8);
    options.seconds = 8;
    options.fault = rec.fault;
    options.faultFor = 1.0;
    SimRun run;
    simulate(options, sketch, run);
    const StreamCheck &c = run.framed.c;
    const double lost = options.faultAt, back = options.faultAt + options.faultFor;
    EXPECT_TRUE(run.result.resets.empty());
    EXPECT_EQ(run.framed.codecSaid, "");
    EXPECT_EQ(c.unframed, 0u);
    EXPECT_EQ(c.badNorms, 0);
    EXPECT_EQ(run.result.pushPullHigh, 0);
    double before = 0, after = 1e9;
    for (const Reading &r : c.readings) {
        if (r.last < lost) before = r.last;
        else after = std::min(after, r.first);
    }
    EXPECT_GT(before, lost - 0.05);
    EXPECT_GT(after, back);
    EXPECT_LT(after - back, 2.0);
    std::printf("%s: streaming again %.2f s after the sensor came back\n", rec.name, after - back);
    const std::string led = ledPattern(run.result.led, lost + 0.25, back);
    EXPECT_EQ(led.substr(led.find(' ') + 1), "blink") << led;
}

const Recovery RECOVERIES[] = {
    {"bno055_power_cycle", 0, FAULT_POWER_CYCLE},
    {"mpu6050_power_cycle", 1, FAULT_POWER_CYCLE},
    {"bno055_hot_plug", 0, FAULT_HOT_PLUG},
    {"mpu6050_hot_plug", 1, FAULT_HOT_PLUG},
};
INSTANTIATE_TEST_SUITE_P(Recoveries, FirmwareRecovery, ::testing::ValuesIn(RECOVERIES), caseName<Recovery>);

// Opening the port resets the Uno mid-read while the sensor keeps its power (and holds SDA):
// within 2.5 s the stream is back, and nothing but packets came, the one the reset cut aside.
TEST_P(Firmware, StreamsAgainAfterAReset)
{
    std::string why;
    if (!imageReady(GetParam(), why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = stillFor(7);
    options.seconds = 7;
    options.resetAt = 3;
    SimRun run;
    simulate(options, GetParam(), run);
    ASSERT_EQ(run.result.resets.size(), 1u);
    const double reset = run.result.resets[0];
    const StreamCheck &c = run.framed.c;
    EXPECT_EQ(run.framed.codecSaid, "");
    EXPECT_LT(c.unframed, PACKET_SIZE) << "bytes outside packets";
    EXPECT_EQ(c.badNorms, 0);
    double before = 0, after = 1e9;
    for (const Reading &r : c.readings) {
        if (r.last < reset) before = r.last;
        else after = std::min(after, r.first);
    }
    EXPECT_GT(before, reset - 0.02);
    EXPECT_LT(after - reset, 2.5);
    std::printf("%s: the stream is back %.2f s after the reset\n", GetParam().name, after - reset);
    // The bootloader's three short flashes, then the sketch.
    EXPECT_EQ(ledPattern(run.result.led, reset - 0.01, reset + 0.4), "3 short");
}

// The BNO055's calibration in the packets' free byte: 0 at first, every figure rising as the
// motion calibrates, all calibrated at the end; the LED lit until then and dark after; no
// reading of the zeroed output after the switch into fusion mode.
TEST(FirmwareCalibration, RisesInTheFreeByte)
{
    const Sketch bno = SKETCHES[0];
    std::string why;
    if (!imageReady(bno, why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.motion = motionFile("calibrate.txt");
    options.seconds = motionSeconds(options.motion) + 0.5;
    SimRun run;
    simulate(options, bno, run);
    const StreamCheck &c = run.framed.c;
    ASSERT_GT(c.readings.size(), 1000u);
    EXPECT_EQ(c.badNorms, 0);
    std::vector<std::uint8_t> seen;
    std::uint32_t tags = 0;
    double calibratedAt = -1;
    for (const Reading &r : c.readings) {
        tags = tags << 8 | r.tag;
        std::uint8_t calib;
        std::string text;
        if (!calibrationFromTags(tags, calib, text)) continue;
        if (seen.empty()) {
            EXPECT_EQ(calib, 0) << "at first";
        } else {
            for (int field = 0; field < 8; field += 2) {
                ASSERT_GE((calib >> field) & 3, (seen.back() >> field) & 3) << "at " << r.first << " s";
            }
        }
        if (seen.empty() || seen.back() != calib) seen.push_back(calib);
        if (calib == 0xFF && calibratedAt < 0) calibratedAt = r.first;
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.back(), 0xFF);
    ASSERT_GT(calibratedAt, 0);
    EXPECT_EQ(ledPattern(run.result.led, c.readings.front().first, calibratedAt - 0.02), "lit");
    EXPECT_EQ(ledPattern(run.result.led, calibratedAt + 0.02, options.seconds), "dark");
    // Once calibrated the heading is right: the chip's fusion is the truth.
    EXPECT_LT(trackingError(c.readings, options.motion, calibratedAt + 0.1).worst, 1.0);

    // corvane-bridge's status line shows it; for the MPU-6050 sketch's counter it shows nothing.
    LinkHealth health;
    healthFeed(health, run.line.bytes.data(), run.line.bytes.size(), 0);
    EXPECT_NE(
        healthStatus(health, "present", 1).find("calibration system 3 gyroscope 3 accelerometer 3 magnetometer 3"),
        std::string::npos);
}

// The free byte is taken for calibration only when its halves take turns.
TEST(FirmwareCalibration, IsToldFromOtherBytes)
{
    const struct {
        std::uint32_t lastFour;
        bool ours;
        std::uint8_t calib;
    } cases[] = {
        {0xA5B6A5B6, true, 0x56}, {0xB6A5B6A5, true, 0x56},
        {0xA3BCA3BC, true, 0x3C}, {0xA0A1A2A3, false, 0},  // a counter
        {0xAAAAAAAA, false, 0},                            // a constant
        {0x00000000, false, 0},                            // fewer than four packets
        {0xA5B6A5A6, false, 0},   {0x15B6A5B6, false, 0},
    };
    for (const auto &k : cases) {
        std::uint8_t calib = 0;
        std::string text;
        EXPECT_EQ(calibrationFromTags(k.lastFour, calib, text), k.ours) << std::hex << k.lastFour;
        if (k.ours) {
            EXPECT_EQ(calib, k.calib) << std::hex << k.lastFour;
        }
    }
    // Every counter's run of four, across its wraps.
    for (std::uint32_t n = 0; n < 256; n++) {
        const std::uint32_t run = (n & 0xFF) << 24 | ((n + 1) & 0xFF) << 16 | ((n + 2) & 0xFF) << 8 | ((n + 3) & 0xFF);
        std::uint8_t calib;
        std::string text;
        ASSERT_FALSE(calibrationFromTags(run, calib, text)) << n;
    }
}

// A motion file's segments turn about axes of the start frame, and what it refuses.
TEST(FirmwareMotion, FileSegmentsTurnInTheStartFrame)
{
    const std::string path = std::string(::testing::TempDir()) + "/motion.txt";
    const auto write = [&](const char *text) {
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    };
    write(
        "# a quarter turn about X, then about Z\n1 1 0 0 90\n\n1 0 0 2 90  # axes need not be unit\nlever 0 0.05 0\n");
    Motion m;
    std::string why;
    ASSERT_TRUE(motionRead(path, m, why)) << why;
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(m.lever[1], 0.05);
    const double x[3] = {1, 0, 0}, z[3] = {0, 0, 1};
    const Quatd expected = quatMultiply(quatAxisAngle(z, M_PI / 2), quatAxisAngle(x, M_PI / 2));
    EXPECT_LT(quatAngleDegrees(motionOrientation(m, 2), expected), 1e-9);
    // Lying on its side after the first, the board turns about its own +Y in the second.
    double rate[3];
    motionRate(m, 1.5, rate);
    EXPECT_NEAR(rate[0], 0, 1e-9);
    EXPECT_NEAR(rate[1], M_PI / 2, 1e-9);
    EXPECT_NEAR(rate[2], 0, 1e-9);

    const char *refused[] = {
        "",
        "# nothing\n",
        "1 0 0 1\n",
        "1 0 0 1 90 7\n",
        "0 0 0 1 90\n",
        "-1 0 0 1 90\n",
        "3601 0 0 1 90\n",
        "1 0 0 1 5001\n",
        "1 0 0 0 90\n",
        "1 0 0 1 nan\n",
        "1 0 0 1 inf\n",
        "one 0 0 1 90\n",
        "1 0 0 1 90\nlever 0 0\n",
        "1 0 0 1 90\nlever 1.5 0 0\n",
    };
    for (const char *text : refused) {
        write(text);
        EXPECT_FALSE(motionRead(path, m, why)) << text;
    }
    EXPECT_FALSE(motionRead(::testing::TempDir(), m, why)) << "a folder";
}

// firmware_sim's numbers have a stated range: anything outside it is refused with status 2.
TEST(FirmwareSim, RefusesNumbersOutOfRange)
{
    const char *refused[] = {
        "--seconds 0",           "--seconds -1",  "--seconds 1e30",    "--seconds inf",  "--seconds nan",
        "--seconds abc",         "--seconds",     "--reset-at -0.5",   "--reset-at 1e7", "--who-am-i 256",
        "--who-am-i 0xZZ",       "--who-am-i -1", "--address-pin mid", "--fault smoke",  "--sensor mpu9250",
        "--motion /nonexistent", "--bogus",
    };
    TempDir dir("firmware");
    std::string out, err;
    for (const char *args : refused) {
        std::vector<std::string> argv = {FIRMWARE_SIM};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        argv.push_back("--report");
        EXPECT_EQ(runToEnd(argv, dir, out, err), 2) << args;
    }
    // The ends of the ranges are taken.
    std::string why;
    if (imageReady(SKETCHES[0], why)) {
        EXPECT_EQ(runToEnd({FIRMWARE_SIM, "--seconds", "0.2", "--reset-at", "0", "--who-am-i", "0xFF", "--address-pin",
                            "high", "--report"},
                           dir, out, err),
                  0)
            << err;
    }
}

// Stopped by a signal, firmware_sim passes it on and waits for its command; killed outright,
// the command still gets SIGTERM.
TEST(FirmwareSim, TakesItsCommandAlongWhenStopped)
{
    std::string why;
    if (!imageReady(SKETCHES[0], why)) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV();
    for (const int sig : {SIGTERM, SIGKILL}) {
        const std::string pidFile = std::string(::testing::TempDir()) + "/command.pid";
        std::remove(pidFile.c_str());
        SpawnOptions o;
        o.stdio = {STDIO_FILE, STDIO_INHERIT, STDIO_INHERIT};
        Proc sim = spawn({FIRMWARE_SIM, "--", "sh", "-c", "echo $$ > " + pidFile + "; exec sleep 100"}, o);
        ASSERT_GT(sim.pid, 0);
        pid_t command = 0;
        for (int i = 0; i < 500 && command <= 0; i++) {
            FILE *f = std::fopen(pidFile.c_str(), "r");
            if (f) {
                if (std::fscanf(f, "%d", &command) != 1) command = 0;
                std::fclose(f);
            }
            if (command <= 0) xh::SleepMs(10);
        }
        ASSERT_GT(command, 0) << "the command never ran";
        kill(sim.pid, sig);
        bool bySignal = false;
        const int status = waitExit(sim.pid, -1, nullptr, &bySignal);
        if (sig == SIGTERM) {
            EXPECT_TRUE(!bySignal && status == 128 + SIGTERM) << status;
        }
        // Gone, or a zombie waiting for whoever reaps orphans here.
        bool gone = false;
        for (int i = 0; i < 200 && !gone; i++) {
            char state = 'Z';
            FILE *f = std::fopen(("/proc/" + std::to_string(command) + "/stat").c_str(), "r");
            if (f) {
                if (std::fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
                std::fclose(f);
            }
            gone = !f || state == 'Z';
            if (!gone) xh::SleepMs(10);
        }
        EXPECT_TRUE(gone) << "the command outlived firmware_sim after signal " << sig;
        if (!gone) kill(command, SIGKILL);
    }
}

// ---- the chip models, as unkind as the chips ---------------------------------------------------

// The BNO055's registers a sketch can get wrong: each of these would pass on a kinder model.
TEST(Bno055Model, KeepsTheDatasheetsTraps)
{
    enum : std::uint8_t {
        CHIP_ID = 0x00,
        PAGE_ID = 0x07,
        ACC_DATA = 0x08,
        ACC_CONFIG = 0x08,
        EUL_HEADING = 0x1A,
        SYS_CLK_STATUS = 0x38,
        OPR_MODE = 0x3D,
        SYS_TRIGGER = 0x3F
    };
    SimOptions options;
    options.motion = stillFor(10);
    options.crystal = true;
    SimResult result;
    std::unique_ptr<::Chip> chip = makeBno055(options, result);
    // It answers 650 ms after power-on, and again after a power cycle.
    EXPECT_FALSE(chip->acknowledges(0.64));
    EXPECT_TRUE(chip->acknowledges(0.66));
    chip->powerUp(2.0);
    EXPECT_FALSE(chip->acknowledges(2.64));
    EXPECT_TRUE(chip->acknowledges(2.66));
    // The crystal: SYS_TRIGGER is write-only; SYS_CLK_STATUS is busy for a while after.
    chip->write(SYS_TRIGGER, 0x80, 3.0);
    EXPECT_EQ(chip->read(SYS_TRIGGER, 3.001), 0);
    EXPECT_EQ(chip->read(SYS_CLK_STATUS, 3.005), 1);
    EXPECT_EQ(chip->read(SYS_CLK_STATUS, 3.011), 0);
    chip->finish(result);
    EXPECT_TRUE(result.externalClock);
    // On page 1 the page-0 registers are not there: no CHIP_ID, no OPR_MODE to write.
    chip->write(PAGE_ID, 1, 3.1);
    EXPECT_EQ(chip->read(CHIP_ID, 3.1), 0);
    EXPECT_EQ(chip->read(ACC_CONFIG, 3.1), 0x0D);
    chip->write(OPR_MODE, 0x0C, 3.1);
    chip->write(PAGE_ID, 0, 3.1);
    EXPECT_EQ(chip->read(CHIP_ID, 3.1), 0xA0);
    EXPECT_EQ(chip->read(OPR_MODE, 3.1), 0);
    // CONFIG mode resets all output data to zero.
    chip->write(OPR_MODE, 0x0C, 3.2);
    chip->beginRead(EUL_HEADING, 3.5);
    EXPECT_NE(chip->read(EUL_HEADING, 3.5) | chip->read(EUL_HEADING + 1, 3.5), 0) << "heading 324 degrees";
    chip->write(OPR_MODE, 0x00, 3.6);
    chip->beginRead(ACC_DATA, 3.7);
    for (std::uint8_t reg = ACC_DATA; reg < 0x34; reg++) ASSERT_EQ(chip->read(reg, 3.7), 0) << int(reg);
}

// Its magnetometer calibrates from turns about several axes, as in a figure eight; turning
// about the vertical alone, or shaking, leaves it at 1 at most.
TEST(Bno055Model, CalibratesItsMagnetometerOnlyFromTurnsAboutSeveralAxes)
{
    constexpr std::uint8_t CALIB_STAT = 0x35, OPR_MODE = 0x3D;
    const struct {
        const char *what;
        Motion motion;
        int most, least;
    } cases[] = {
        {"calibrate.txt", motionFile("calibrate.txt"), 3, 3},
        {"turning about the vertical", {{{1.0, {0, 0, 1}, 0.0}, {20.0, {0, 0, 1}, 60.0}}}, 1, 0},
        {"vibration.txt", motionFile("vibration.txt"), 0, 0},
    };
    for (const auto &c : cases) {
        SimOptions options;
        options.motion = c.motion;
        SimResult result;
        std::unique_ptr<::Chip> chip = makeBno055(options, result);
        chip->write(OPR_MODE, 0x0C, 0.7);
        const double end = motionSeconds(c.motion) + 0.5;
        chip->beginRead(CALIB_STAT, end);
        const int mag = chip->read(CALIB_STAT, end) & 3;
        EXPECT_LE(mag, c.most) << c.what;
        EXPECT_GE(mag, c.least) << c.what;
    }
}

// The MPU-6050's zero-rate output wanders within the datasheet's range, the chip starts
// asleep 100 ms after a power cycle, and a sensor off the axis of a turn feels it.
TEST(Mpu6050Model, WandersStartsAsleepAndFeelsALever)
{
    for (int axis = 0; axis < 3; axis++) {
        double lo = 1e9, hi = -1e9;
        for (double t = 0; t < 1800; t += 5) {
            lo = std::min(lo, mpuZeroRate(axis, t));
            hi = std::max(hi, mpuZeroRate(axis, t));
        }
        EXPECT_GT(hi - lo, 0.5) << "axis " << axis << " stands still";
        EXPECT_LT(std::max(std::fabs(hi - MPU_GYRO_BIAS[axis]), std::fabs(lo - MPU_GYRO_BIAS[axis])), 20.0);
    }
    enum : std::uint8_t { SMPLRT_DIV = 0x19, CONFIG = 0x1A, ACCEL_XOUT_H = 0x3B, PWR_MGMT_1 = 0x6B };
    for (const char *file : {"flick.txt", "off-axis-flick.txt"}) {
        SimOptions options;
        options.motion = motionFile(file);
        SimResult result;
        std::unique_ptr<::Chip> chip = makeMpu6050(options, result);
        chip->powerUp(1.0);
        EXPECT_FALSE(chip->acknowledges(1.09));
        EXPECT_TRUE(chip->acknowledges(1.11));
        EXPECT_EQ(chip->read(PWR_MGMT_1, 1.2), 0x40) << "asleep";
        chip->write(PWR_MGMT_1, 0x01, 1.2);
        chip->write(CONFIG, 0x03, 1.2);
        chip->write(SMPLRT_DIV, 9, 1.2);
        double most = 0;  // the accelerometer's largest reading during the flick, g
        for (double t = 2.5; t < 2.7; t += 0.01) {
            chip->beginRead(ACCEL_XOUT_H, t);
            double g2 = 0;
            for (int i = 0; i < 3; i++) {
                const double a =
                    std::int16_t(chip->read(ACCEL_XOUT_H + 2 * i, t) << 8 | chip->read(ACCEL_XOUT_H + 2 * i + 1, t)) /
                    16384.0;
                g2 += a * a;
            }
            most = std::max(most, std::sqrt(g2));
        }
        if (std::string(file) == "flick.txt") EXPECT_LT(most, 1.1) << file;
        else EXPECT_GT(most, 1.3) << file;  // 1 g of gravity, 0.99 g of centripetal pull
    }
}

// While TWEN is set the TWI owns SDA and SCL: pulses the port makes reach neither line. With it
// off they do, and a pin driven high rather than let go is counted (the twi-probe fixture).
TEST(I2cBusModel, TheTwiOwnsThePinsWhileEnabled)
{
    std::string why;
    if (!imageReady(imageNamed("twi-probe"), why)) SKIP_OR_FAIL(why);
    SimOptions options;
    options.elf = imageNamed("twi-probe");
    options.seconds = 0.2;
    SimResult result;
    ASSERT_TRUE(simRun(options, result)) << result.error;
    EXPECT_EQ(result.busClocks, 9);
    EXPECT_EQ(result.pushPullHigh, 1);
}

// ---- the line to the host --------------------------------------------------------------------

// The receiver samples as an AVR USART does: at the sender's speed every frame comes whole; at
// another, the bytes and framing errors are where its samples fall (worked out by hand).
TEST(SerialLine, SamplesLikeAnAvrUsart)
{
    SerialFormat fast;  // 115200 baud: U2X, UBRR 16, 136 cycles a bit
    SerialFormat half = fast;
    half.doubleSpeed = false;  // 57600 (UBRR 16 without U2X): 272 cycles a bit
    SerialFormat slow = fast;
    slow.ubrr = 207;  // 9600
    SerialFormat even = fast;
    even.parity = 'E';
    struct Got {
        std::uint8_t data;
        bool fe, pe;
    };
    const struct {
        const char *what;
        SerialFormat sent, taken;
        std::vector<std::uint8_t> bytes;
        std::vector<Got> got;
    } cases[] = {
        {"the same speed",
         fast,
         fast,
         {0x55, 0x00, 0xFF, 0xDE},
         {{0x55, 0, 0}, {0x00, 0, 0}, {0xFF, 0, 0}, {0xDE, 0, 0}}},
        // each bit read twice; the stop bit falls on data bit 3, the next start on data bit 5
        {"half the speed", half, fast, {0x55}, {{0x66, 1, 0}, {0xE6, 0, 0}}},
        // a 9600 start bit outlasts a whole 115200 frame; so do the two low stretches after it
        {"9600 read at 115200", slow, fast, {'O'}, {{0x00, 1, 0}, {0x00, 1, 0}, {0x00, 1, 0}}},
        // the stop bit read as the parity bit: odd for 0x03, even for 0x01
        {"8N1 read as 8E1", fast, even, {0x03}, {{0x03, 0, 1}}},
        {"8N1 read as 8E1, parity even", fast, even, {0x01}, {{0x01, 0, 0}}},
        // back to back: the next start bit read as the stop bit, then a frame from inside the next
        {"8N1 read as 8E1, two", fast, even, {0x03, 0x01}, {{0x03, 1, 1}, {0xC0, 0, 1}}},
    };
    for (const auto &c : cases) {
        SerialWire wire;
        for (std::uint8_t b : c.bytes) wireSend(wire, c.sent, b, 0);
        SerialReceiver rx;
        std::vector<Got> got;
        for (Received r; receiveNext(rx, wire, c.taken, 1000000, r);)
            got.push_back({r.data, r.framingError, r.parityError});
        ASSERT_EQ(got.size(), c.got.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data, c.got[i].data) << c.what << ", frame " << i;
            EXPECT_EQ(got[i].fe, c.got[i].fe) << c.what << ", frame " << i;
            EXPECT_EQ(got[i].pe, c.got[i].pe) << c.what << ", frame " << i;
        }
    }
    // The Uno's USB side quantises the host's speed as its firmware does.
    HostLine host;
    const struct {
        long baud;
        std::int64_t ubrr;
        bool doubleSpeed;
    } speeds[] = {
        {115200, 16, true}, {9600, 207, true}, {57600, 16, false}, {230400, 7, true}, {300, 6665 & 0x0FFF, true}};
    for (const auto &k : speeds) {
        host.baud = k.baud;
        const SerialFormat f = usbSerialFormat(host);
        EXPECT_EQ(f.ubrr, k.ubrr) << k.baud;
        EXPECT_EQ(f.doubleSpeed, k.doubleSpeed) << k.baud;
    }
}

// What the host wrote, at a simulated time, at the speed given; from then on it reads as sent.
struct HostWrites {
    double at;
    long baud;
    std::vector<std::uint8_t> bytes;
};

std::function<void(double, HostLine &, std::vector<std::uint8_t> &)> hostWriting(HostWrites w)
{
    return [w, done = false](double now, HostLine &line, std::vector<std::uint8_t> &written) mutable {
        line.known = !done && now >= w.at;
        line.baud = w.baud;
        if (line.known) {
            written = w.bytes;
            done = true;
        }
    };
}

// The MCU's receiver holds two frames and a third in its shift register; a fourth start bit
// loses that one, and the frame after it carries DOR. Flags and data as the probe reads them.
TEST(FirmwareUsart, HoldsThreeFramesUntilRead)
{
    std::string why;
    if (!imageReady(imageNamed("usart-probe"), why)) SKIP_OR_FAIL(why);
    constexpr std::uint8_t FE = 0x10, DOR = 0x08;
    const struct {
        const char *what;
        HostWrites writes;
        std::vector<std::uint8_t> echoed;  // flags, data, ...
    } cases[] = {
        {"five at once, before any is read", {0.1, 115200, {1, 2, 3, 4, 5}}, {0, 1, 0, 2, DOR, 5}},
        {"three at once", {0.1, 115200, {7, 8, 9}}, {0, 7, 0, 8, 0, 9}},
        {"at half the speed", {0.1, 57600, {0x55}}, {FE, 0x66, 0, 0xE6}},
        {"once the probe reads them", {0.5, 115200, {1, 2, 3, 4, 5}}, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5}},
    };
    for (const auto &c : cases) {
        SimOptions options;
        options.elf = imageNamed("usart-probe");
        options.seconds = 0.7;
        options.pollHost = hostWriting(c.writes);
        std::vector<std::uint8_t> echoed;
        options.onByte = [&](std::uint8_t b, double) { echoed.push_back(b); };
        SimResult result;
        ASSERT_TRUE(simRun(options, result)) << result.error;
        EXPECT_EQ(echoed, c.echoed) << c.what;
    }
}

// The host's end through a real pseudo-terminal: the test opens /dev/ttyACM1 as a program
// would, at a speed of its own, and firmware_sim's PtyHost reads that end.
struct PtyBoard {
    int master = -1, slave = -1;
    PtyHost host;
    std::atomic<double> simulated{0};
    std::string text;  // what the program read
};

bool plugPtyBoard(PtyBoard &b, speed_t speed, std::string &why)
{
    b.master = plugBoard(why);
    if (b.master < 0) return false;
    b.host.master = b.master;
    b.slave = open("/dev/ttyACM1", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tty;
    if (b.slave < 0 || tcgetattr(b.slave, &tty) != 0) {
        why = std::string("cannot open /dev/ttyACM1: ") + std::strerror(errno);
        return false;
    }
    cfmakeraw(&tty);
    cfsetspeed(&tty, speed);
    return tcsetattr(b.slave, TCSANOW, &tty) == 0;
}

void unplugPtyBoard(PtyBoard &b)
{
    if (b.slave >= 0) close(b.slave);
    fakedevHangUp(b.master);
}

void hostSide(PtyBoard &b, SimOptions &options)
{
    options.pollHost = [&b](double now, HostLine &line, std::vector<std::uint8_t> &written) {
        b.simulated = now;
        ptyHostPoll(b.host, line, written);
    };
    options.onByte = [&b](std::uint8_t byte, double) { ptyHostSend(b.host, byte); };
}

// Reads what the board sends until the run ends, answering once with `answer` when the text
// holds `prompt` and `quiet` simulated seconds have passed since.
void readUntilDone(PtyBoard &b, const std::atomic<bool> &done, const char *prompt = nullptr, double quiet = 0,
                   double *answeredAt = nullptr)
{
    double promptSeen = -1;
    while (!done) {
        char buffer[512];
        const ssize_t n = read(b.slave, buffer, sizeof buffer);
        if (n > 0) b.text.append(buffer, std::size_t(n));
        if (prompt && promptSeen < 0 && b.text.find(prompt) != std::string::npos) promptSeen = b.simulated;
        if (prompt && promptSeen >= 0 && !*answeredAt && b.simulated >= promptSeen + quiet) {
            *answeredAt = b.simulated;
            ASSERT_EQ(write(b.slave, "x", 1), 1);
        }
        if (n <= 0) xh::SleepMs(2);
    }
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// A sketch that asks for a character and waits (as the MPU-6050 examples do) streams only once
// the host wrote one: its prompt, then nothing for as long as the host waits, then readings.
TEST(FirmwareHost, AWaitingSketchStreamsOnlyOnceAnswered)
{
    std::string why;
    if (!imageReady(imageNamed("wait-quat"), why)) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV();
    PtyBoard b;
    ASSERT_TRUE(plugPtyBoard(b, B115200, why)) << why;
    SimOptions options;
    options.elf = imageNamed("wait-quat");
    options.sensor = SENSOR_MPU6050;
    options.motion = stillFor(9);
    options.seconds = 9;
    hostSide(b, options);
    SimResult result;
    std::atomic<bool> done{false};
    std::thread board([&] {
        simRun(options, result);
        done = true;
    });
    const char *PROMPT = "Send any character to begin: ";
    double answeredAt = 0;
    readUntilDone(b, done, PROMPT, 3.0, &answeredAt);
    board.join();
    unplugPtyBoard(b);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.resets.size(), 1u) << "opening the port resets the board";
    ASSERT_GT(answeredAt, 0) << "no prompt in: " << b.text;

    // The prompt is the last thing before the answer, with no line end; then the readings.
    const std::size_t prompt = b.text.find(PROMPT), first = b.text.find("quat\t");
    ASSERT_NE(first, std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("MPU6050 connection successful\r\n"), prompt - 31) << b.text;
    EXPECT_EQ(b.text.substr(prompt + std::strlen(PROMPT), 2), "\r\n") << "the answer's line end";
    long readings = 0;
    for (const std::string &l : linesOf(b.text.substr(first))) {
        float q[4];
        if (std::sscanf(l.c_str(), "quat\t%f\t%f\t%f\t%f", &q[0], &q[1], &q[2], &q[3]) != 4) continue;
        readings++;
        EXPECT_NEAR(q[0], 1.0, 0.011) << l;  // lying still, two decimals
    }
    // From the answer: a second of gyroscope offsets, then about 100 a second (the last cut off).
    const double streaming = options.seconds - answeredAt - 1.0;
    EXPECT_GT(readings, long(streaming * 100) - 30);
    EXPECT_LT(readings, long(streaming * 100) + 5);
}

// The BNO055 sketch at 9600 baud: read at 9600 its lines are the chip's Euler angles and
// quaternion; read at 115200 the same bytes are garbage, as on a real board.
TEST(FirmwareHost, ASketchAt9600IsTextOnlyAt9600)
{
    std::string why;
    if (!imageReady(imageNamed("bno055-9600"), why)) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV();
    // A 30 degree turn about X (pitch), held: the heading is the uncalibrated magnetometer's
    // 36 degrees off, turning clockwise; roll 0; pitch in the chip's Android sign.
    const Motion motion = {{{1.5, {0, 0, 1}, 0.0}, {1.0, {1, 0, 0}, 30.0}, {5.0, {0, 0, 1}, 0.0}}};
    for (const speed_t speed : {B9600, B115200}) {
        PtyBoard b;
        ASSERT_TRUE(plugPtyBoard(b, speed, why)) << why;
        SimOptions options;
        options.elf = imageNamed("bno055-9600");
        options.motion = motion;
        options.seconds = 7.5;
        hostSide(b, options);
        SimResult result;
        std::atomic<bool> done{false};
        std::thread board([&] {
            simRun(options, result);
            done = true;
        });
        readUntilDone(b, done);
        board.join();
        unplugPtyBoard(b);
        ASSERT_EQ(result.error, "");
        if (speed == B115200) {
            EXPECT_GT(b.text.size(), 100u) << "the board sends";
            EXPECT_EQ(b.text.find("Orientation"), std::string::npos) << b.text;
            EXPECT_EQ(b.text.find("BNO055"), std::string::npos) << b.text;
            continue;
        }
        ASSERT_EQ(b.text.rfind("BNO055 orientation, 9600 baud\r\n", 0), 0u) << b.text;
        long held = 0;
        for (const std::string &l : linesOf(b.text)) {
            float h, r, p;
            if (std::sscanf(l.c_str(), "Orientation: %f %f %f", &h, &r, &p) != 3) continue;
            if (std::fabs(p) < 29.5) continue;  // not yet turned
            held++;
            EXPECT_NEAR(h, 324.0, 0.07) << l;
            EXPECT_NEAR(r, 0.0, 0.07) << l;
            EXPECT_NEAR(p, -30.0, 0.07) << l;
        }
        EXPECT_GT(held, 20);
        // The same turn as a quaternion: (cos 18, 0, 0, sin 18) times (cos 15, sin 15, 0, 0).
        EXPECT_NE(b.text.find("Quaternion: 0.9186, 0.2462, 0.0800, 0.2985\r\n"), std::string::npos) << b.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Sketches, Firmware, ::testing::ValuesIn(SKETCHES), caseName<Sketch>);

}  // namespace
