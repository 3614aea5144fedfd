// The firmware people run, as it is: for each output shape of the common libraries' example
// sketches (i2cdevlib's and Electronic Cats' MPU6050_DMP6, Adafruit's BNO055, BNO08x and AHRS
// examples, SparkFun's BNO080 examples, i2cdevlib's MPU6050_raw), a board that prints what the
// sketch prints, as the sketch computes it, at its line speed (read at another speed it gives
// what a UART makes of it), resetting at each open and waiting for a character where the sketch
// does. A user records it without options, follows what --check advises until it advises no more
// checks, and runs corvane-control with that option set: the cube shows the board's pose within
// 3 degrees, on screen and in the console, and no other line ever moves it.
//
// Our fixtures are written from the sketches' print statements and their libraries' formulas,
// not copied from them.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridged_control.h"
#include "capture.h"
#include "fakedev.h"
#include "private_dev.h"
#include "processes.h"
#include "quaternion.h"
#include "scene_geometry.h"
#include "session.h"
#include "speed.h"
#include "support.h"

namespace {

const double HALF_TURN = 3.14159265358979323846, DEGREE = HALF_TURN / 180;  // raylib.h owns PI

// ---- the board's pose -------------------------------------------------------------------------

// Yaw, pitch and roll (degrees, intrinsic Z-Y'-X''): one pose held first, then another, turned
// about all three axes, which every convention must get right.
const double POSE_A[3] = {30, 10, -20}, POSE_B[3] = {-50, -25, 40};
const double POSE_HELD_S = 1.5;  // pose A, from the start of the sketch's stream

void mul(const double a[4], const double b[4], double r[4])
{
    r[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    r[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    r[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    r[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

void poseQuaternion(const double a[3], double q[4])
{
    const double z[4] = {std::cos(a[0] * DEGREE / 2), 0, 0, std::sin(a[0] * DEGREE / 2)};
    const double y[4] = {std::cos(a[1] * DEGREE / 2), 0, std::sin(a[1] * DEGREE / 2), 0};
    const double x[4] = {std::cos(a[2] * DEGREE / 2), std::sin(a[2] * DEGREE / 2), 0, 0};
    double zy[4];
    mul(z, y, zy);
    mul(zy, x, q);
}

// ---- what the sketches print, from their libraries' formulas ----------------------------------

// Serial.print(float, digits): fixed, digits after the point (2 by default).
std::string num(double v, int digits = 2)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// MPU6050_6Axis_MotionApps: dmpGetGravity, then dmpGetYawPitchRoll, in degrees.
void dmpYawPitchRoll(const double q[4], double ypr[3])
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double gx = 2 * (x * z - w * y), gy = 2 * (w * x + y * z), gz = w * w - x * x - y * y + z * z;
    double pitch = std::atan2(gx, std::sqrt(gy * gy + gz * gz));
    if (gz < 0) pitch = (pitch > 0 ? HALF_TURN : -HALF_TURN) - pitch;
    ypr[0] = std::atan2(2 * x * y - 2 * w * z, 2 * w * w + 2 * x * x - 1) / DEGREE;
    ypr[1] = pitch / DEGREE;
    ypr[2] = std::atan2(gy, gz) / DEGREE;
}

// A BNO055's Euler registers in 1/16 degree, in the Android format it starts in (UNIT_SEL 0x80):
// heading clockwise from 0 to 360, then its roll (about Y), then its pitch (about X, clockwise).
void bno055Euler(const double a[3], double hrp[3])
{
    hrp[0] = std::round(std::fmod(360 - a[0], 360) * 16) / 16;
    hrp[1] = std::round(a[1] * 16) / 16;
    hrp[2] = std::round(-a[2] * 16) / 16;
}

// Madgwick's computeAngles in the Adafruit AHRS filters; getYaw() adds 180.
void ahrsAngles(const double q[4], double hpr[3])
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    hpr[0] = std::atan2(q1 * q2 + q0 * q3, 0.5 - q2 * q2 - q3 * q3) * 57.29578 + 180;
    hpr[1] = std::asin(-2 * (q1 * q3 - q0 * q2)) * 57.29578;
    hpr[2] = std::atan2(q0 * q1 + q2 * q3, 0.5 - q1 * q1 - q2 * q2) * 57.29578;
}

typedef std::string (*Loop)(const double q[4], const double a[3], long long k);

struct Sketch {
    const char *name;
    unsigned long baud;
    std::string banner;  // what setup() prints before it waits, or starts its loop
    std::string prompt;  // then waits for a byte; empty: it does not
    std::string afterPrompt;
    double rate;         // loops a second
    Loop loop;           // what one loop() prints
    std::string advice;  // the option set --check ends at
    bool orientation;    // false: it prints none, and nothing may turn the cube
};
void PrintTo(const Sketch &s, std::ostream *out)
{
    *out << s.name;
}

const std::string DMP_BANNER =
    "Initializing I2C devices...\r\nTesting device connections...\r\nMPU6050 connection successful\r\n";
const std::string DMP_PROMPT = "\r\nSend any character to begin DMP programming and demo: \r\n";
const std::string DMP_SETUP = "Initializing DMP...\r\n>......>......\r\n"
                              "//           X Accel  Y Accel  Z Accel   X Gyro   Y Gyro   Z Gyro\r\n"
                              "//OFFSETS    -2406,    1092,    1258,     220,      76,     -85\r\n"
                              "Enabling DMP...\r\nEnabling interrupt detection (Arduino external interrupt 0)...\r\n"
                              "DMP ready! Waiting for first interrupt...\r\n";

std::string dmpYpr(const double q[4], const double *, long long)
{
    double ypr[3];
    dmpYawPitchRoll(q, ypr);
    return "ypr\t" + num(ypr[0]) + "\t" + num(ypr[1]) + "\t" + num(ypr[2]) + "\r\n";
}

std::string dmpQuat(const double q[4], const double *, long long)
{
    return "quat\t" + num(q[0]) + "\t" + num(q[1]) + "\t" + num(q[2]) + "\t" + num(q[3]) + "\r\n";
}

// The DMP's quaternion as its FIFO holds it, the top 16 bits of each value in units of 2^-14.
std::string dmpTeapot(const double q[4], const double *, long long k)
{
    std::string p = {'$', 0x02};
    for (int i = 0; i < 4; i++) {
        const auto v = std::uint16_t(std::int16_t(std::lround(q[i] * 16384)));
        p += char(v >> 8);
        p += char(v & 0xFF);
    }
    p += {char(0), char(k & 0xFF), '\r', '\n'};
    return p;
}

std::string bunny(const double *, const double a[3], long long)
{
    double e[3];
    bno055Euler(a, e);
    return "Orientation: " + num(e[0]) + " " + num(e[1]) + " " + num(e[2]) + "\r\nCalibration: 3 3 3 3\r\n";
}

std::string rawdata(const double *, const double a[3], long long)
{
    double e[3];
    bno055Euler(a, e);
    return "X: " + num(e[0]) + " Y: " + num(e[1]) + " Z: " + num(e[2]) +
           "\t\tCALIBRATION: Sys=3 Gyro=3 Accel=3 Mag=3\r\n";
}

// rawdata with its quaternion block in: Euler, quaternion (4 digits) and calibration on one line.
std::string rawdataQuaternion(const double q[4], const double a[3], long long)
{
    double e[3];
    bno055Euler(a, e);
    return "X: " + num(e[0]) + " Y: " + num(e[1]) + " Z: " + num(e[2]) + "\t\tqW: " + num(q[0], 4) +
           " qX: " + num(q[1], 4) + " qY: " + num(q[2], 4) + " qZ: " + num(q[3], 4) +
           "\t\tCALIBRATION: Sys=3 Gyro=3 Accel=3 Mag=3\r\n";
}

std::string ahrs(const double q[4], const double *, long long)
{
    double h[3];
    ahrsAngles(q, h);
    return "Orientation: " + num(h[0]) + ", " + num(h[1]) + ", " + num(h[2]) + "\r\nQuaternion: " + num(q[0], 4) +
           ", " + num(q[1], 4) + ", " + num(q[2], 4) + ", " + num(q[3], 4) + "\r\n";
}

// The older AHRS examples: the angles only, space-separated.
std::string ahrsAnglesOnly(const double q[4], const double *, long long)
{
    double h[3];
    ahrsAngles(q, h);
    return "Orientation: " + num(h[0]) + " " + num(h[1]) + " " + num(h[2]) + "\r\n";
}

// BNO08x more_reports: the rotation vector, the game rotation vector and the accelerometer.
std::string bno08xReports(const double q[4], const double *, long long)
{
    const std::string parts = "r: " + num(q[0]) + " i: " + num(q[1]) + " j: " + num(q[2]) + " k: " + num(q[3]) + "\r\n";
    return "Rotation Vector - " + parts + "Game Rotation Vector - " + parts +
           "Accelerometer - x: 0.12 y: -0.05 z: 9.81\r\n";
}

// BNO08x quaternion_yaw_pitch_roll: the report's interval in us, its status, yaw, pitch, roll.
std::string bno08xYpr(const double *, const double a[3], long long k)
{
    return std::to_string(4990 + k % 20) + "\t3\t" + num(a[0]) + "\t" + num(a[1]) + "\t" + num(a[2]) + "\r\n";
}

// SparkFun BNO080 rotation vector: i, j, k, real and the accuracy, each with a comma after it.
std::string sparkfunQuaternion(const double q[4], const double *, long long)
{
    return num(q[1]) + "," + num(q[2]) + "," + num(q[3]) + "," + num(q[0]) + ",0.05,\r\n";
}

std::string sparkfunEuler(const double *, const double a[3], long long)
{
    return num(a[2], 1) + "," + num(a[1], 1) + "," + num(a[0], 1) + "\r\n";
}

std::string mpu6050Raw(const double *, const double *, long long k)
{
    return "a/g:\t" + std::to_string(-120 + k % 7) + "\t45\t16200\t-3\t7\t-1\r\n";
}

// A line ended with a carriage return alone.
std::string crOnly(const double q[4], const double *, long long)
{
    return "Quaternion: " + num(q[0], 4) + ", " + num(q[1], 4) + ", " + num(q[2], 4) + ", " + num(q[3], 4) + "\r";
}

const Sketch SKETCHES[] = {
    {"i2cdevlib_dmp6_ypr", 115200, DMP_BANNER, DMP_PROMPT, DMP_SETUP, 50, dmpYpr, "--send x --from ypr --angles dmp",
     true},
    {"i2cdevlib_dmp6_quaternion", 115200, DMP_BANNER, DMP_PROMPT, DMP_SETUP, 50, dmpQuat, "--send x --from text", true},
    {"i2cdevlib_dmp6_teapot", 115200, DMP_BANNER, DMP_PROMPT, DMP_SETUP, 50, dmpTeapot, "--send x --from teapot", true},
    {"electroniccats_dmp6_ypr", 115200,
     "Initializing I2C devices...\r\nTesting MPU6050 connection...\r\nMPU6050 connection successful\r\n",
     "\r\nSend any character to begin: \r\n",
     "Initializing DMP...\r\n>......>......\r\nThese are the Active offsets: \r\n"
     "//           X Accel  Y Accel  Z Accel   X Gyro   Y Gyro   Z Gyro\r\n//OFFSETS    -2406,    1092,    1258,     220,      76,     -85\r\n"
     "Enabling DMP...\r\nEnabling interrupt detection (Arduino external interrupt 0)...\r\nDMP ready! Waiting for first interrupt...\r\n",
     50, dmpYpr, "--send x --from ypr --angles dmp", true},
    {"adafruit_bno055_bunny", 115200,
     "Orientation Sensor Test\r\n\r\n------------------------------------\r\nSensor:       BNO055\r\nDriver Ver:   1\r\n"
     "Unique ID:    55\r\nMax Value:    0.00 xxx\r\nMin Value:    0.00 xxx\r\nResolution:   0.01 xxx\r\n"
     "------------------------------------\r\n\r\n",
     "", "", 10, bunny, "--from ypr --angles bno055", true},
    {"adafruit_bno055_rawdata", 9600,
     "Orientation Sensor Raw Data Test\r\n\r\nCurrent Temperature: 27 C\r\n\r\n"
     "Calibration status values: 0=uncalibrated, 3=fully calibrated\r\n",
     "", "", 10, rawdata,
     "--baud 9600 --line 'X: {heading} Y: {pitch} Z: {-roll} CALIBRATION: Sys={} Gyro={} Accel={} Mag={}'", true},
    {"adafruit_bno055_rawdata_quaternion", 9600,
     "Orientation Sensor Raw Data Test\r\n\r\nCurrent Temperature: 27 C\r\n\r\n"
     "Calibration status values: 0=uncalibrated, 3=fully calibrated\r\n",
     "", "", 10, rawdataQuaternion,
     "--baud 9600 --line 'X: {} Y: {} Z: {} qW: {w} qX: {x} qY: {y} qZ: {z} CALIBRATION: Sys={} Gyro={} Accel={} Mag={}'",
     true},
    {"adafruit_ahrs_calibrated_orientation", 115200, "", "", "", 20, ahrs, "--from text", true},
    {"adafruit_ahrs_angles_only", 115200, "", "", "", 20, ahrsAnglesOnly, "--from ypr --angles ahrs", true},
    {"adafruit_bno08x_more_reports", 115200, "Adafruit BNO08x test!\r\nBNO08x Found!\r\nReading events\r\n", "", "", 20,
     bno08xReports, "--line 'Rotation Vector - r: {w} i: {x} j: {y} k: {z}'", true},
    {"adafruit_bno08x_quaternion_yaw_pitch_roll", 115200,
     "Adafruit BNO08x test!\r\nBNO08x Found!\r\nSetting desired reports\r\nDone\r\nReading events\r\n", "", "", 50,
     bno08xYpr, "--line '{} {} {yaw} {pitch} {roll}'", true},
    {"sparkfun_bno080_rotation_vector", 115200, "Rotation vector enabled\r\nOutput in form i, j, k, real, accuracy\r\n",
     "", "", 20, sparkfunQuaternion, "--line '{x},{y},{z},{w},{}'", true},
    {"sparkfun_bno080_euler", 115200, "Rotation vector enabled\r\nOutput in form roll, pitch, yaw\r\n", "", "", 20,
     sparkfunEuler, "--from ypr --angles roll,pitch,yaw", true},
    {"carriage_return_line_ends", 115200, "", "", "", 20, crOnly, "--from text", true},
    {"i2cdevlib_mpu6050_raw", 38400,
     "Initializing I2C devices...\r\nTesting device connections...\r\n"
     "MPU6050 connection successful\r\n",
     "", "", 20, mpu6050Raw, "--baud 38400", false},
};

// ---- a UART at another speed than the board's -------------------------------------------------

// What a UART receiving at rx baud makes of bytes sent back to back at tx baud, 8N1: it waits for
// a falling edge, samples each bit in its middle by its own clock, and gives 0 for a frame whose
// stop bit it reads low (Linux's tty does so for a framing error, without PARMRK).
std::string atSpeed(const std::string &bytes, unsigned long tx, unsigned long rx)
{
    if (tx == rx) return bytes;
    std::vector<bool> bits;  // the line, one entry a transmitted bit
    for (unsigned char c : bytes) {
        bits.push_back(false);
        for (int i = 0; i < 8; i++) bits.push_back(c >> i & 1);
        bits.push_back(true);
    }
    const double txBit = 1.0 / double(tx), rxBit = 1.0 / double(rx);
    auto level = [&](double t) {
        const long i = long(std::floor(t / txBit));
        return i < 0 || i >= long(bits.size()) ? true : bool(bits[std::size_t(i)]);
    };
    std::string out;
    const double end = double(bits.size()) * txBit;
    for (double t = 0; t < end;) {
        // The next falling edge: the line changes only at the sender's bit boundaries.
        long i = long(std::ceil(t / txBit - 1e-9));
        while (i < long(bits.size()) && !(bits[std::size_t(i)] == false && (i == 0 || bits[std::size_t(i - 1)]))) i++;
        if (i >= long(bits.size())) break;
        const double start = double(i) * txBit;
        unsigned char c = 0;
        for (int b = 0; b < 8; b++)
            if (level(start + (1.5 + b) * rxBit)) c |= std::uint8_t(1 << b);
        out += level(start + 9.5 * rxBit) ? char(c) : char(0);
        t = start + 9.5 * rxBit;
    }
    return out;
}

// ---- the board ------------------------------------------------------------------------------

// The sketch on a board behind a pseudo-terminal: it starts when the line is opened, after the
// bootloader's half second (what comes meanwhile is lost), and starts again at each open.
struct Board {
    const Sketch &sketch;
    FakeBoard pty;
    std::atomic<bool> stop{false};
    std::thread thread;

    Board(const Sketch &s, const std::string &link) : sketch(s), pty(link) {}

    std::string start()
    {
        std::string why;
        if (!pty.plug(why)) return why;
        fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        thread = std::thread([this] { run(); });
        return "";
    }

    ~Board()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }

    bool held() { return fakedevLineHeld(pty.master); }

    // As the line's reader hears it, at the speed it set.
    void print(const std::string &text)
    {
        termios t;
        const unsigned long line = tcgetattr(pty.master, &t) == 0 ? baudOf(cfgetispeed(&t)) : sketch.baud;
        const std::string heard = atSpeed(text, sketch.baud, line ? line : sketch.baud);
        if (write(pty.master, heard.data(), heard.size()) < 0) {}  // a full line drops it, as a UART does
    }

    // Sleeps up to s seconds while the line stays open; false when it closed (or the test ends).
    bool wait(double s)
    {
        for (double waited = 0; waited < s; waited += 0.005) {
            if (stop || !held()) return false;
            usleep(5000);
        }
        return true;
    }

    void discardInput() { pty.received(); }

    void run()
    {
        while (!stop) {
            if (!held()) {
                usleep(5000);
                continue;
            }
            // Opened: the bootloader, then setup().
            if (!wait(0.5)) continue;
            discardInput();
            print(sketch.banner);
            if (!sketch.prompt.empty()) {
                print(sketch.prompt);
                discardInput();
                bool answered = false;
                while (!answered && wait(0.01)) answered = !pty.received().empty();
                if (!answered) continue;
            }
            print(sketch.afterPrompt);
            const double start = nowSeconds();
            for (long long k = 0;; k++) {
                const double t = nowSeconds() - start;
                double q[4];
                const double *pose = t < POSE_HELD_S ? POSE_A : POSE_B;
                poseQuaternion(pose, q);
                print(sketch.loop(q, pose, k));
                if (!wait(std::max(0.0, start + double(k + 1) / sketch.rate - nowSeconds()))) break;
            }
        }
    }

    static double nowSeconds()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
};

// ---- the user -------------------------------------------------------------------------------

// The report's "advice: corvane-bridge ..." options, or "" without one.
std::string adviceOf(const std::string &report)
{
    const std::string head = "advice: corvane-bridge ";
    const std::size_t at = report.find(head);
    if (at == std::string::npos) return "";
    return report.substr(at + head.size(), report.find('\n', at) - at - head.size());
}

// Whether the report asks for another look: a check with the options it gives (a prompt to
// answer first, a speed to try on the board).
bool asksToCheckAgain(const std::string &report)
{
    return report.find("corvane-bridge --check --send") != std::string::npos ||
           report.find("corvane-bridge --check --baud N on the board") != std::string::npos;
}

class Firmwares : public ::testing::TestWithParam<Sketch> {};

TEST_P(Firmwares, TurnTheCubeRightWithTheOptionsCheckGives)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    const Sketch &sketch = GetParam();
    TempDir dir;
    Board board(sketch, dir / "ttyUSB0");
    ASSERT_EQ(board.start(), "");

    // Recorded without options, a few seconds, and checked.
    Proc recording = spawn({CORVANE_BRIDGE, "--device", board.pty.link, "--no-notify", "--record", dir / "first.cvcap",
                            "--", "/bin/sleep", "4"},
                           dir / "record.out", dir / "record.err");
    ASSERT_EQ(finish(recording, 20000), 0) << slurp(recording.err);
    std::string report, err;
    runToEnd({CORVANE_BRIDGE, "--check", dir / "first.cvcap"}, dir, report, err);
    std::string advice = adviceOf(report);
    std::string reports = "--check first.cvcap:\n" + report;
    // Checked again on the board, with what it advised, while it asks for that.
    for (int round = 0; round < 3 && asksToCheckAgain(report); round++) {
        std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.pty.link, "--check", "--seconds", "5"};
        for (const std::string &w : shellWords(advice)) argv.push_back(w);
        runToEnd(argv, dir, report, err);
        advice = adviceOf(report);
        reports += "--check on the board " + advice + ":\n" + report + err;
    }
    EXPECT_EQ(advice, sketch.advice) << reports;
    std::printf("%s: %s\n", sketch.name, advice.c_str());
    if (std::getenv("FIRMWARES_REPORTS")) std::printf("%s", reports.c_str());

    // Run with exactly that option set: the cube shows the board's pose.
    std::filesystem::copy_file(PICTURE_SOURCE, dir / "zozuvivuzura.png");
    std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.pty.link, "--no-notify"};
    for (const std::string &w : shellWords(advice)) argv.push_back(w);
    BridgedControl control;
    if (const std::string failed = control.start(argv, dir); !failed.empty()) FAIL() << failed << reports;
    // The board restarts at the open: its banner and prompt, pose A, then pose B.
    xh::SleepMs(int(1000 * (0.5 + POSE_HELD_S)) + 2500);
    xh::RgbImage screen;
    ASSERT_TRUE(xh::Grab(control.display, 0, &screen));
    if (const char *keep = std::getenv("FIRMWARES_SCREENSHOT"))
        xh::SavePng(screen, (std::string(keep) + "/" + sketch.name + ".png").c_str());
    EXPECT_EQ(control.close(), 0) << slurp(control.bridge.err);

    double a[4], b[4];
    poseQuaternion(POSE_A, a);
    poseQuaternion(POSE_B, b);
    std::istringstream lines(readingLines(slurp(control.bridge.out)));
    std::vector<std::array<double, 4>> readings;
    for (std::string line; std::getline(lines, line);) {
        float q[4];
        if (captureParseReading(line, q)) readings.push_back({q[0], q[1], q[2], q[3]});
    }
    if (!sketch.orientation) {
        EXPECT_TRUE(readings.empty()) << readings.size() << " readings from a firmware that prints no orientation";
        return;
    }
    ASSERT_FALSE(readings.empty()) << slurp(control.bridge.err);
    // No line but the orientation's ever turned the cube: every reading is one of the two poses.
    double worst = 0;
    for (const auto &r : readings)
        worst = std::max(worst, std::min(degreesApart(r.data(), a), degreesApart(r.data(), b)));
    const double last = degreesApart(readings.back().data(), b);
    std::printf("%s: %zu readings, the last %.2f degrees from the pose, every one within %.2f of a pose\n", sketch.name,
                readings.size(), last, worst);
    EXPECT_LT(last, 3.0);
    EXPECT_LT(worst, 3.0);
    // On screen: the cube where the shown reading puts it, and near where the pose does.
    const Quat shown = {float(readings.back()[0]), float(readings.back()[1]), float(readings.back()[2]),
                        float(readings.back()[3])};
    const ScreenBox panel = {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1};
    const OutlineMatch drawn = matchOutline(screen, cubeOutline(shown), panel);
    EXPECT_LT(drawn.misplaced, drawn.expected / 500) << "drawn " << drawn.drawn << ", expected " << drawn.expected;
    const OutlineMatch truth =
        matchOutline(screen, cubeOutline({float(b[0]), float(b[1]), float(b[2]), float(b[3])}), panel);
    EXPECT_LT(truth.misplaced, truth.expected / 20) << "drawn " << truth.drawn << ", expected " << truth.expected;
}

INSTANTIATE_TEST_SUITE_P(Sketches, Firmwares, ::testing::ValuesIn(SKETCHES), CaseName());

// ---- the sketches in the manner of other firmware, on the simulated Uno ----------------------

struct SimulatedSketch {
    const char *name;
    std::vector<std::string> board;  // firmware_sim's options for it
    std::string advice;
};
void PrintTo(const SimulatedSketch &s, std::ostream *out)
{
    *out << s.name;
}

const SimulatedSketch SIMULATED[] = {
    {"wait_quat", {"--sensor", "mpu6050"}, "--send x --from text"},
    {"bno055_9600", {"--sensor", "bno055", "--crystal"}, "--baud 9600 --from text"},
};

std::string imageOf(const SimulatedSketch &s)
{
    std::string name = s.name;
    std::replace(name.begin(), name.end(), '_', '-');
    return std::string(FIRMWARE_DIR) + "/" + name + "/" + name + ".elf";
}

// The last reading line of what a board printed: "quat\t0.72\t..." or "Quaternion: 0.40, ...".
bool lastPrintedQuaternion(const std::string &capture, double q[4])
{
    std::vector<CaptureChunk> chunks;
    std::string note, why;
    if (!captureLoad(capture, 100, chunks, note, why)) return false;
    std::string text;
    for (const CaptureChunk &c : chunks) text.append(c.bytes.begin(), c.bytes.end());
    bool found = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        float v[4];
        if (std::sscanf(line.c_str(), "quat\t%f\t%f\t%f\t%f", &v[0], &v[1], &v[2], &v[3]) == 4 ||
            std::sscanf(line.c_str(), "Quaternion: %f, %f, %f, %f", &v[0], &v[1], &v[2], &v[3]) == 4) {
            for (int i = 0; i < 4; i++) q[i] = v[i];
            found = true;
        }
    }
    return found;
}

class OnTheSimulatedUno : public ::testing::TestWithParam<SimulatedSketch> {};

// The simulated Uno runs the sketch, resetting at each open and talking at the sketch's speed; a
// user records it, follows --check, and runs corvane-control with its advice: the cube shows what
// the board printed, and the board's pose within what its own fusion gets.
TEST_P(OnTheSimulatedUno, TurnsTheCubeWithTheOptionsCheckGives)
{
    const SimulatedSketch &s = GetParam();
    if (!std::filesystem::exists(FIRMWARE_SIM)) SKIP_OR_FAIL("no firmware_sim: no simavr at the build");
    if (!std::filesystem::exists(imageOf(s))) SKIP_OR_FAIL("no image at " + imageOf(s) + ": no avr-gcc at the build");
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    {
        std::ofstream motion(dir / "motion");  // still while the sketch starts, a turn about X, held
        motion << "6 0 0 1 0\n1 1 0 0 40\n";
    }
    auto onTheBoard = [&](double seconds, const std::vector<std::string> &command) {
        std::vector<std::string> argv = {FIRMWARE_SIM, "--elf", imageOf(s), "--motion", dir / "motion"};
        argv.insert(argv.end(), s.board.begin(), s.board.end());
        if (seconds > 0) argv.insert(argv.end(), {"--seconds", std::to_string(seconds)});
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    std::string report, err;
    runToEnd(onTheBoard(8, {CORVANE_BRIDGE, "--device", "/dev/ttyACM1", "--no-notify", "--record", dir / "first.cvcap",
                            "--", "/bin/sleep", "6"}),
             dir, report, err);
    runToEnd({CORVANE_BRIDGE, "--check", dir / "first.cvcap"}, dir, report, err);
    std::string advice = adviceOf(report), reports = "--check first.cvcap:\n" + report;
    for (int round = 0; round < 3 && asksToCheckAgain(report); round++) {
        std::vector<std::string> check = {CORVANE_BRIDGE, "--device", "/dev/ttyACM1", "--check", "--seconds", "5"};
        for (const std::string &w : shellWords(advice)) check.push_back(w);
        runToEnd(onTheBoard(40, check), dir, report, err);
        advice = adviceOf(report);
        reports += "--check on the board " + advice + ":\n" + report + err;
    }
    EXPECT_EQ(advice, s.advice) << reports;

    std::filesystem::copy_file(PICTURE_SOURCE, dir / "zozuvivuzura.png");
    std::vector<std::string> bridge = {CORVANE_BRIDGE, "--device", "/dev/ttyACM1",
                                       "--no-notify",  "--record", dir / "final.cvcap"};
    for (const std::string &w : shellWords(advice)) bridge.push_back(w);
    BridgedControl control;
    if (const std::string failed = control.start(onTheBoard(0, bridge), dir); !failed.empty())
        FAIL() << failed << reports;
    xh::SleepMs(12000);  // the reset, the prompt and its answer, the offsets, the turn and a while held
    xh::RgbImage screen;
    ASSERT_TRUE(xh::Grab(control.display, 0, &screen));
    if (const char *keep = std::getenv("FIRMWARES_SCREENSHOT"))
        xh::SavePng(screen, (std::string(keep) + "/simulated_" + s.name + ".png").c_str());
    EXPECT_EQ(control.close(), 0) << slurp(control.bridge.err);

    std::istringstream lines(readingLines(slurp(control.bridge.out)));
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    float shown[4];
    ASSERT_TRUE(captureParseReading(last, shown)) << slurp(control.bridge.out) << slurp(control.bridge.err);
    double printed[4];
    ASSERT_TRUE(lastPrintedQuaternion(dir / "final.cvcap", printed));
    const double ours = degreesApart(std::array<double, 4>{shown[0], shown[1], shown[2], shown[3]}.data(), printed);
    const double turn[4] = {std::cos(20 * DEGREE), std::sin(20 * DEGREE), 0, 0};
    const double board = degreesApart(printed, turn);
    std::printf("%s: the cube %.2f degrees from what the board printed last; the board %.2f degrees from its pose\n",
                s.name, ours, board);
    EXPECT_LT(ours, 3.0);
    const ScreenBox panel = {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1};
    const OutlineMatch drawn = matchOutline(screen, cubeOutline({shown[0], shown[1], shown[2], shown[3]}), panel);
    EXPECT_LT(drawn.misplaced, drawn.expected / 500) << "drawn " << drawn.drawn << ", expected " << drawn.expected;
}

INSTANTIATE_TEST_SUITE_P(Sketches, OnTheSimulatedUno, ::testing::ValuesIn(SIMULATED), CaseName());

// A sketch that waits for a character: the bridge shows its prompt on the status line and says
// which option answers it; with that option the answer goes out once the prompt is seen (the
// board drops what comes during its bootloader), and the board streams.
TEST(AWaitingBoard, IsShownWhatItAsksAndAnsweredWhenItAsks)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    Board board(SKETCHES[0], dir / "ttyUSB0");
    ASSERT_EQ(board.start(), "");
    Proc bridge =
        spawn({CORVANE_BRIDGE, "--device", board.pty.link, "--no-notify", "--from", "ypr", "--", "/bin/sleep", "4"},
              dir / "out", dir / "err");
    EXPECT_EQ(finish(bridge, 20000), 0);
    const std::string err = slurp(bridge.err);
    EXPECT_NE(
        err.find("corvane-bridge: the board is waiting: \"Send any character to begin DMP programming and demo: \"; "
                 "corvane-bridge --send x answers it\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("| the board is waiting: \"Send any character"), std::string::npos) << err;
    EXPECT_NE(err.find("ypr: 0 readings"), std::string::npos) << err;

    bridge = spawn({CORVANE_BRIDGE, "--device", board.pty.link, "--no-notify", "--from", "ypr", "--angles", "dmp",
                    "--send", "x", "--", "/bin/sleep", "4"},
                   dir / "out2", dir / "err2");
    EXPECT_EQ(finish(bridge, 20000), 0);
    const std::string answered = slurp(bridge.err);
    EXPECT_NE(
        answered.find("the board is waiting: \"Send any character to begin DMP programming and demo: \"; sent \"x\""),
        std::string::npos)
        << answered;
    const std::string summary = answered.substr(answered.find("summary: "));
    EXPECT_EQ(summary.find(" 0 packets in"), std::string::npos) << answered;
}

// The UART model: a board heard at its own speed is heard whole; at another, what comes is
// neither its text nor its length.
TEST(WrongSpeed, GivesWhatAUartMakesOfIt)
{
    const std::string text = "X: 90.00 Y: 0.00 Z: 0.00\r\n";
    EXPECT_EQ(atSpeed(text, 9600, 9600), text);
    const std::string fast = atSpeed(text, 9600, 115200), slow = atSpeed(text, 115200, 9600);
    EXPECT_GT(std::count(fast.begin(), fast.end(), '\0'), long(fast.size() / 2)) << "framing errors";
    EXPECT_GT(fast.size(), text.size());
    EXPECT_LT(slow.size(), text.size());
    EXPECT_EQ(fast.find("X:"), std::string::npos);
    EXPECT_EQ(slow.find("X:"), std::string::npos);
}

}  // namespace
