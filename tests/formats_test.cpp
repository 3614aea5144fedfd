// corvane-bridge --from: the teapot, text and ypr decoders on crafted streams in any cut, the
// checker's verdicts on each form and on the three streams it used to misjudge, the packets the
// program receives through the pty byte for byte with the link-health counts, a recording
// replayed through the emulator's same decoder, and corvane-control under Xvfb showing the pose
// each form sent. Run with --dump FILE BYTES, this binary is a command that keeps the first
// BYTES it reads from /dev/ttyACM1 in FILE.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bridged_control.h"
#include "capture.h"
#include "check.h"
#include "decode.h"
#include "framing.h"
#include "health.h"
#include "packet.h"
#include "private_dev.h"
#include "processes.h"
#include "quaternion.h"
#include "session.h"
#include "streamcheck.h"
#include "support.h"
#include "tool_options.h"

namespace {

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// A teapot packet as the motion-processor examples write it.
Bytes teapot(double w, double x, double y, double z, std::uint8_t counter)
{
    Bytes p = {'$', 0x02};
    for (double v : {w, x, y, z}) {
        const auto n = std::uint16_t(std::int16_t(std::lround(v * 16384)));
        p.push_back(std::uint8_t(n >> 8));
        p.push_back(std::uint8_t(n));
    }
    for (std::uint8_t b : {counter, std::uint8_t(0), std::uint8_t('\r'), std::uint8_t('\n')}) p.push_back(b);
    return p;
}

Bytes packetOf(float w, float x, float y, float z)
{
    return encodePacket(w, x, y, z, 0);
}

Bytes packetOfYpr(double yaw, double pitch, double roll)
{
    float q[4];
    yprToQuaternion(yaw, pitch, roll, q);
    return packetOf(q[0], q[1], q[2], q[3]);
}

void append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// ---- the streams, each with what the program must get from it -------------------------------

struct FormStream {
    const char *name;
    std::vector<std::string> args;  // the --from options
    Bytes stream;
    Bytes packets;  // what reaches the program
    long long readings, skipped, nonUnit;
    std::string status;  // as the link-health line says it
};

void PrintTo(const FormStream &f, std::ostream *out)
{
    *out << f.name;
}

// Teapot packets of (0.5, 0.5, 0.5, 0.5), no 0x24 among their values: one cut short, junk
// with a false "$", one with a damaged end, one non-unit.
FormStream teapotStream()
{
    FormStream f{"teapot", {"--from", "teapot"}, {}, {}, 28, 3, 1, ""};
    for (int k = 0; k < 30; k++) {
        const double v = k == 5 ? 0.25 : 0.5;
        Bytes p = teapot(v, v, v, v, std::uint8_t(k));
        if (k == 10) p.resize(7);  // cut short
        if (k == 20) p.insert(p.begin(), {'x', 'x', '$', 'y', 'y'});
        if (k == 25) p[13] = '\r';  // a damaged end
        append(f.stream, p);
        if (k != 10 && k != 25) append(f.packets, packetOf(float(v), float(v), float(v), float(v)));
    }
    f.status = "teapot: 28 readings, non-unit 1, skipped 3 packets (26 B)";
    return f;
}

// A firmware that prints its quaternion among other lines: banners, a calibration of four whole
// numbers (first 1 0 0 0, a unit quaternion by chance), angles of three numbers, another label
// style, a non-unit and a damaged reading of its own shape, CRLF, a bare CR, a blank line, an
// overlong line, and a last line cut off.
FormStream textStream()
{
    FormStream f{"text", {"--from", "text"}, {}, {}, 3, 8, 1, ""};
    const std::string longLine(300, '7');
    const std::string lines = "Initializing I2C devices...\r\n"
                              "Calibration: 1, 0, 0, 0\r\n"
                              "Quaternion: 0.9990, 0.0100, 0.0200, 0.0300\r\n"
                              "Orientation: 12.50, -3.25, 1.00\r\n"
                              "Calibration: 0, 3, 0, 0\r\n"
                              "Quaternion: 0.5000, 0.5000, 0.5000, -0.5000\r"
                              "Quaternion: 2.0000, 0.0000, 0.0000, 0.0000\n"
                              "Quaternion: 0.5000, 0.0.5, 0.5, 0.5\n"
                              "\r\n"
                              "qW: 0.7071 qX: 0.7071 qY: 0 qZ: 0\n" +
                              longLine + "\nQuaternion: -.5, +0.5, -5e-1, 5E-1\nQuaternion: 0.99, 0.01, 0.02, 0.03";
    f.stream = bytesOf(lines);
    for (const Bytes &p :
         {packetOf(0.999f, 0.01f, 0.02f, 0.03f), packetOf(0.5f, 0.5f, 0.5f, -0.5f), packetOf(-0.5f, 0.5f, -0.5f, 0.5f)})
        append(f.packets, p);
    f.status =
        "text: 3 readings, non-unit 1, skipped 8 lines: \"Initializing I2C devices...\", \"Calibration: 1, 0, 0, "
        "0\", \"Orientation: 12.50, -3.25, 1.00\"";
    return f;
}

// i, j, k, real, as the BNO080 examples print them without their accuracy.
FormStream xyzwStream()
{
    FormStream f{"xyzw",
                 {"--from", "text", "--order", "xyzw"},
                 bytesOf("0.00,0.00,0.00,1.00\r\n0.10,0.20,0.30,0.93\r\n"),
                 {},
                 2,
                 0,
                 0,
                 ""};
    append(f.packets, packetOf(1, 0, 0, 0));
    append(f.packets, packetOf(0.93f, 0.1f, 0.2f, 0.3f));
    f.status = "text: 2 readings, non-unit 0, skipped 0 lines";
    return f;
}

// A motion-processor example with a second print of three whole numbers, and a number that is
// no angle.
FormStream yprStream()
{
    FormStream f{"ypr",
                 {"--from", "ypr"},
                 bytesOf("DMP ready\r\nypr\t90.00\t0.00\t0.00\r\nypr\t10.00\t-20.00\t30.00\r\n"
                         "areal\t12\t-40\t1803\r\nypr\t400.00\t0.00\t0.00\r\nypr\t180.00\t0.00\t0.00\r\n"),
                 {},
                 3,
                 3,
                 0,
                 ""};
    for (const Bytes &p : {packetOfYpr(90, 0, 0), packetOfYpr(10, -20, 30), packetOfYpr(180, 0, 0)})
        append(f.packets, p);
    f.status = "ypr: 3 readings, non-unit 0, skipped 3 lines: \"DMP ready\", \"areal\\t12\\t-40\\t1803\", "
               "\"ypr\\t400.00\\t0.00\\t0.00\"";
    return f;
}

// A BNO055 example's Euler angles and calibration on one line of seven numbers, named by a
// template; its heading turns clockwise.
FormStream lineStream()
{
    const std::string line = "X: {heading} Y: {pitch} Z: {roll} CALIBRATION: Sys={} Gyro={} Accel={} Mag={}";
    FormStream f{"line",
                 {"--line", line},
                 bytesOf("Orientation Sensor Raw Data Test\r\n\r\nCurrent Temperature: 27 C\r\n\r\n"
                         "Calibration status values: 0=uncalibrated, 3=fully calibrated\r\n"
                         "X: 90.00 Y: 0.00 Z: 0.00\t\tCALIBRATION: Sys=0 Gyro=3 Accel=0 Mag=0\r\n"
                         "X: 350.00 Y: 10.00 Z: -20.00\t\tCALIBRATION: Sys=1 Gyro=3 Accel=1 Mag=2\r\n"
                         "X: 350.00 Y: 10.00 Z: -20.00\t\tCALIBRATION: Sys=1 Gyro=3 Accel=1\r\n"),
                 {},
                 2,
                 4,
                 0,
                 ""};
    for (const Bytes &p : {packetOfYpr(-90, 0, 0), packetOfYpr(-350, 10, -20)}) append(f.packets, p);
    f.status = "line: 2 readings, non-unit 0, skipped 4 lines: \"Orientation Sensor Raw Data Test\", \"Current "
               "Temperature: 27 C\", \"Calibration status values: 0=uncalibrated, 3=fully calibrate...\"";
    return f;
}

const std::vector<FormStream> &formStreams()
{
    static const std::vector<FormStream> all = {teapotStream(), textStream(), xyzwStream(), yprStream(), lineStream()};
    return all;
}

// The decoder the stream's options name, as the tools parse them.
Decoder decoderFor(const std::vector<std::string> &args)
{
    FormOptions o;
    std::string error;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2)
        EXPECT_TRUE(takeFormOption(args[i], args[i + 1], o, error)) << error;
    EXPECT_TRUE(formOptionsDone(o, error)) << error;
    Decoder d;
    decoderStart(d, o.spec);
    return d;
}

//----------------------------------------------------------------------------------
// One framing: the program, link health, the checker, the remapped decoder and the simulated
// board's check cut a stream alike
//----------------------------------------------------------------------------------

struct Cut {
    const char *name;
    Bytes stream;
    std::vector<float> ws;  // the w of each packet the program takes, in order
};
void PrintTo(const Cut &c, std::ostream *out)
{
    *out << c.name;
}

Bytes packets(std::initializer_list<float> ws, const Bytes &between = {})
{
    Bytes s;
    for (float w : ws) {
        append(s, encodePacket(w, 0, 0, 0));
        append(s, between);
    }
    return s;
}

const std::vector<Cut> &cuts()
{
    static const std::vector<Cut> all = [] {
        Bytes issue = packets({1, 2, 3});  // the stray byte lands in the first read, the packet after it in the next
        issue.push_back(0x5A);
        append(issue, packets({4}));
        Bytes falseStart = {PACKET_START_BYTE, 1, 2, 3};
        append(falseStart, packets({5, 6}));
        Bytes lucky(19, 0x11);  // a false start whose byte 18 is an end byte: taken as a packet
        lucky[0] = PACKET_START_BYTE;
        lucky[18] = PACKET_END_BYTE;
        append(lucky, packets({7}));
        Bytes junk(40, 0x33);  // no start byte at all: cleared
        append(junk, packets({8, 9}));
        return std::vector<Cut>{
            {"three_packets_a_stray_byte_and_one_packet", issue, {1, 2, 3, 4}},
            {"a_stray_byte_after_every_packet", packets({1, 2, 3, 4, 5, 6, 7, 8}, {0x5A}), {1, 2, 3, 4, 5, 6, 7, 8}},
            {"a_false_start", falseStart, {5, 6}},
            {"a_false_start_that_ends_in_an_end_byte", lucky, {fromBits(0x11111111u), 7}},
            {"junk_without_a_start_byte", junk, {8, 9}},
        };
    }();
    return all;
}

class OneFraming : public ::testing::TestWithParam<Cut> {};

// Each user fed the stream in its own way (in one piece, byte by byte, in chunks of a board's
// reads) takes out what the program takes out.
TEST_P(OneFraming, EveryUserCutsTheStreamAsTheProgramDoes)
{
    const Cut &c = GetParam();
    CaptureCout codecLog;

    // The program: its reads of READ_BUFFER_SIZE, each drained.
    std::vector<float> program;
    Bytes accumulator;
    for (std::size_t at = 0; at < c.stream.size(); at += READ_BUFFER_SIZE) {
        accumulator.insert(accumulator.end(), c.stream.begin() + long(at),
                           c.stream.begin() + long(std::min(c.stream.size(), at + READ_BUFFER_SIZE)));
        drain_accumulator(accumulator, [&](const Bytes &p) {
            Vector4 q;
            if (parseBinaryPacket(p, q)) program.push_back(q.w);
        });
    }
    EXPECT_EQ(program, c.ws);

    for (std::size_t piece : {std::size_t(1), std::size_t(25), c.stream.size()}) {
        LinkHealth health;
        Decoder decoder;
        Remap same;
        decoderStart(decoder, formSpec(FORM_BINARY), &same);
        Bytes decoded;
        std::vector<CaptureChunk> chunks;
        for (std::size_t at = 0; at < c.stream.size(); at += piece) {
            const std::size_t n = std::min(piece, c.stream.size() - at);
            healthFeed(health, c.stream.data() + at, n, std::int64_t(at) * 1000);
            decodeFeed(decoder, c.stream.data() + at, n, decoded);
            chunks.push_back(
                {std::int64_t(at) * 1000, Bytes(c.stream.begin() + long(at), c.stream.begin() + long(at + n))});
        }
        decodeFinish(decoder, decoded);
        EXPECT_EQ(health.packets, (long long)c.ws.size()) << "link health, in pieces of " << piece;
        std::vector<float> remapped;
        for (std::size_t at = 0; at + PACKET_SIZE <= decoded.size(); at += PACKET_SIZE) {
            Vector4 q;
            ASSERT_TRUE(
                parseBinaryPacket(Bytes(decoded.begin() + long(at), decoded.begin() + long(at + PACKET_SIZE)), q));
            remapped.push_back(q.w);
        }
        EXPECT_EQ(remapped, c.ws) << "the remapping decoder, in pieces of " << piece;
        std::string report;
        checkStream(chunks, report);
        EXPECT_EQ(
            report.rfind(std::to_string(c.stream.size()) + " bytes, " + std::to_string(c.ws.size()) + " packets framed",
                         0),
            0u)
            << "the checker, in pieces of " << piece << ": " << report;
    }

    // The simulated board's check: the same readings, each at the time of its own first byte.
    std::vector<double> times(c.stream.size());
    for (std::size_t i = 0; i < times.size(); i++) times[i] = double(i);
    const StreamCheck sim = frameStream(c.stream, times);
    std::vector<float> simulated;
    for (const Reading &r : sim.readings) simulated.push_back(float(r.q.w));
    EXPECT_EQ(simulated, c.ws);
    Framing f;
    frameBytes(f, c.stream.data(), c.stream.size(), [](long long, const Bytes &) {});
    EXPECT_EQ(sim.unframed, std::size_t(f.dropped));
}

INSTANTIATE_TEST_SUITE_P(Streams, OneFraming, ::testing::ValuesIn(cuts()), CaseName());

//----------------------------------------------------------------------------------
// The decoders in-process
//----------------------------------------------------------------------------------

// Every cut of the stream gives the same packets and counts: a decoder holds what a read cut.
TEST(Decoders, GiveTheSamePacketsWhateverTheCut)
{
    for (const FormStream &f : formStreams())
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(13), f.stream.size()}) {
            Decoder d = decoderFor(f.args);
            Bytes out;
            for (std::size_t at = 0; at < f.stream.size(); at += piece)
                decodeFeed(d, f.stream.data() + at, std::min(piece, f.stream.size() - at), out);
            decodeFinish(d, out);
            EXPECT_EQ(out, f.packets) << f.name << " in pieces of " << piece;
            EXPECT_EQ(decoderStatus(d), f.status) << f.name << " in pieces of " << piece;
            EXPECT_EQ(d.readings, f.readings);
            EXPECT_EQ(d.skipped, f.skipped);
            EXPECT_EQ(d.nonUnit, f.nonUnit);
        }
}

// Each label style a firmware prints, on a line of its own, and the damage that makes a line no
// reading.
TEST(Decoders, TakeEveryLabelStyleAndRefuseDamagedNumbers)
{
    struct Case {
        const char *line;
        std::vector<float> q;  // empty: skipped
    } cases[] = {
        {"0.9990 0.0100 0.0200 0.0300", {0.999f, 0.01f, 0.02f, 0.03f}},
        {"quat\t0.65\t0.27\t0.27\t0.65", {0.65f, 0.27f, 0.27f, 0.65f}},
        {"Quaternion: 0.5, -0.5, 0.5, 0.5", {0.5f, -0.5f, 0.5f, 0.5f}},
        {"qW: 0.7071 qX: 0.7071 qY: 0.0000 qZ: 0.0000", {0.7071f, 0.7071f, 0, 0}},
        {"q0: 0.5 q1: 0.5 q2: 0.5 q3: 0.5", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"[0.5;0.5;0.5;0.5]", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"Rotation Vector - r: 0.71 i: 0.00 j: 0.71 k: 0.00", {0.71f, 0, 0.71f, 0}},
        {"ax2=.5,-.5 +.5 5E-1", {0.5f, -0.5f, 0.5f, 0.5f}},
        {"\xff\xfe 0.5 0.5 0.5 0.5", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"0x3f 0 0 0", {}},
        {"1.0f 0 0 0", {}},
        {"1e999 0 0 0", {}},
        {"inf 0.0 0.0 0.0", {}},
        {"0.5 0.5 0.5", {}},
        {"0.5 0.5 0.5 0.5 0.5", {}},
        {"0.51 0.51 0.51 0.52", {}},      // 2.5 % off: more than two decimals' rounding
        {"0.506 0.506 0.506 0.506", {}},  // 1.2 % off: more than three decimals' rounding
        {"1 0 0 0", {}},                  // whole numbers name no orientation's line
    };
    for (const Case &c : cases) {
        Decoder d = decoderFor({"--from", "text"});
        Bytes out;
        const Bytes line = bytesOf(std::string(c.line) + "\r\n");
        decodeFeed(d, line.data(), line.size(), out);
        EXPECT_EQ(out, c.q.empty() ? Bytes() : packetOf(c.q[0], c.q[1], c.q[2], c.q[3])) << c.line;
    }
    // Within the rounding of what was printed: 1.01 from two decimals' rounding is no damage.
    for (const char *tolerated : {"0.50 0.50 0.50 0.51", "0.49 0.50 0.50 0.50", "0.52 0.50 0.50 0.50"}) {
        Decoder d = decoderFor({"--from", "text"});
        Bytes out;
        const Bytes line = bytesOf(std::string(tolerated) + "\n");
        decodeFeed(d, line.data(), line.size(), out);
        EXPECT_EQ(out.size(), PACKET_SIZE) << tolerated;
    }
}

// Of the lines that fit the form, the decoder keeps to the shape that first gave a reading with
// a fraction; one whose lines then keep giving none (three in a row) is given up for the next.
TEST(Decoders, KeepToTheOrientationsLineWhateverElseFitsTheForm)
{
    Decoder d = decoderFor({"--from", "text"});
    Bytes out;
    const Bytes s = bytesOf("Calibration: 1 0 0 0\n"                                    // whole: no shape
                            "Game Rotation Vector - r: 0.50 i: 0.50 j: 0.50 k: 0.50\n"  // the shape
                            "Rotation Vector - r: 1.00 i: 0.00 j: 0.00 k: 0.00\n"       // another's
                            "Game Rotation Vector - r: 0.00 i: 1.00 j: 0.00 k: 0.00\n"
                            "Game Rotation Vector - r: 3 i: 0 j: 0 k: 0\n"
                            "Game Rotation Vector - r: 3 i: 0 j: 0 k: 0\n"
                            "Game Rotation Vector - r: 3 i: 0 j: 0 k: 0\n"  // given up
                            "Game Rotation Vector - r: 0.50 i: 0.50 j: 0.50 k: 0.50\n"
                            "Rotation Vector - r: 0.00 i: 0.00 j: 1.00 k: 0.00\n");
    decodeFeed(d, s.data(), s.size(), out);
    Bytes want = packetOf(0.5f, 0.5f, 0.5f, 0.5f);
    append(want, packetOf(0, 1, 0, 0));
    append(want, packetOf(0, 0, 1, 0));
    EXPECT_EQ(out, want);
    EXPECT_EQ(d.readings, 3);
    EXPECT_EQ(d.nonUnit, 3);
}

// A line the board had not ended when the stream stopped may be cut off anywhere in it: a roll
// of 30 cut to 3. It is dropped, not decoded.
TEST(Decoders, DropAnUnfinishedLastLine)
{
    Decoder d = decoderFor({"--from", "ypr"});
    Bytes out;
    const Bytes s = bytesOf("ypr\t0.00\t0.00\t30.00\r\nypr\t0.00\t0.00\t3");
    decodeFeed(d, s.data(), s.size(), out);
    decodeFinish(d, out);
    EXPECT_EQ(out, packetOfYpr(0, 0, 30));
}

// An independent product of the three turns: z(yaw) * y(pitch) * x(roll).
void mul(const double a[4], const double b[4], double r[4])
{
    r[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    r[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    r[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    r[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

TEST(Decoders, TurnYawPitchRollAboutZThenTheNewYThenTheNewestX)
{
    const double d = 3.14159265358979323846 / 360;
    for (const auto &[yaw, pitch, roll] :
         {std::tuple{90.0, 0.0, 0.0}, {0.0, 90.0, 0.0}, {0.0, 0.0, 90.0}, {30.0, -45.0, 60.0}, {-170.0, 10.0, 200.0}}) {
        const double z[4] = {std::cos(yaw * d), 0, 0, std::sin(yaw * d)};
        const double y[4] = {std::cos(pitch * d), 0, std::sin(pitch * d), 0};
        const double x[4] = {std::cos(roll * d), std::sin(roll * d), 0, 0};
        double zy[4], want[4];
        mul(z, y, zy);
        mul(zy, x, want);
        float q[4];
        yprToQuaternion(yaw, pitch, roll, q);
        for (int i = 0; i < 4; i++) EXPECT_NEAR(q[i], want[i], 1e-6) << yaw << " " << pitch << " " << roll << " " << i;
    }
}

// Each common firmware's three numbers, made from the true turn as its library makes them, are
// read back to that turn with the --angles that names the convention.
TEST(Decoders, ReadEachFirmwaresAnglesAsItsLibraryWritesThem)
{
    const double d = 3.14159265358979323846 / 180;
    struct Convention {
        const char *angles;
        std::vector<double> (*print)(const double q[4], const double zyx[3]);
    } conventions[] = {
        {"zyx",
         [](const double *, const double *a) {
             return std::vector<double>{a[0], a[1], a[2]};
         }},
        {"-yaw,-pitch,roll",
         [](const double *, const double *a) {
             return std::vector<double>{-a[0], -a[1], a[2]};
         }},
        {"roll,pitch,yaw",
         [](const double *, const double *a) {
             return std::vector<double>{a[2], a[1], a[0]};
         }},
        // MPU6050_6Axis_MotionApps dmpGetGravity and dmpGetYawPitchRoll, then * 180/M_PI.
        {"dmp",
         [](const double *q, const double *) {
             const double w = q[0], x = q[1], y = q[2], z = q[3], r = 180 / 3.14159265358979323846;
             const double gx = 2 * (x * z - w * y), gy = 2 * (w * x + y * z), gz = w * w - x * x - y * y + z * z;
             double pitch = std::atan2(gx, std::sqrt(gy * gy + gz * gz));
             if (gz < 0) pitch = (pitch > 0 ? 3.14159265358979323846 : -3.14159265358979323846) - pitch;
             return std::vector<double>{std::atan2(2 * x * y - 2 * w * z, 2 * w * w + 2 * x * x - 1) * r, pitch * r,
                                        std::atan2(gy, gz) * r};
         }},
        // Adafruit AHRS (Madgwick's computeAngles): getYaw() adds 180; printed heading, pitch, roll.
        {"ahrs",
         [](const double *q, const double *) {
             const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], r = 57.29578;
             return std::vector<double>{std::atan2(q1 * q2 + q0 * q3, 0.5 - q2 * q2 - q3 * q3) * r + 180,
                                        std::asin(-2 * (q1 * q3 - q0 * q2)) * r,
                                        std::atan2(q0 * q1 + q2 * q3, 0.5 - q1 * q1 - q2 * q2) * r};
         }},
        // A compass's heading, clockwise from 0 to 360, then the turns about Y and X, the last
        // clockwise (a BNO055 in the Android format).
        {"bno055",
         [](const double *, const double *a) {
             return std::vector<double>{std::fmod(360 - a[0], 360), a[1], -a[2]};
         }},
    };
    const double turns[][3] = {{0, 0, 0}, {90, 0, 0}, {-135, 20, -30}, {45, -60, 120}, {170, 85, 10}, {10, 30, -170}};
    for (const Convention &c : conventions)
        for (const auto &t : turns) {
            const double z[4] = {std::cos(t[0] * d / 2), 0, 0, std::sin(t[0] * d / 2)};
            const double y[4] = {std::cos(t[1] * d / 2), 0, std::sin(t[1] * d / 2), 0};
            const double x[4] = {std::cos(t[2] * d / 2), std::sin(t[2] * d / 2), 0, 0};
            double zy[4], truth[4];
            mul(z, y, zy);
            mul(zy, x, truth);
            const std::vector<double> v = c.print(truth, t);
            char line[128];
            std::snprintf(line, sizeof line, "ypr\t%.4f\t%.4f\t%.4f\r\n", v[0], v[1], v[2]);
            Decoder dec = decoderFor({"--from", "ypr", "--angles", c.angles});
            Bytes out;
            decodeFeed(dec, reinterpret_cast<const std::uint8_t *>(line), std::strlen(line), out);
            ASSERT_EQ(out.size(), PACKET_SIZE) << c.angles << ": " << line;
            Vector4 q;
            ASSERT_TRUE(parseBinaryPacket(out, q));
            const double got[4] = {q.w, q.x, q.y, q.z};
            EXPECT_LT(degreesApart(got, truth), 0.01) << c.angles << ": " << line;
        }
}

// A --line template names the fields of the orientation's line; what it cannot mean is refused.
TEST(Decoders, ReadTheFieldsATemplateNames)
{
    const struct {
        const char *line, *text;
        std::vector<float> q;  // empty: skipped
    } matches[] = {
        {"{x},{y},{z},{w},{}", "0.00,0.00,0.71,0.71,0.05,", {0.71f, 0, 0, 0.71f}},  // i, j, k, real, accuracy
        {"{} {} {yaw} {pitch} {roll}", "5012\t3\t90.00\t0.00\t0.00", {0.70710677f, 0, 0, 0.70710677f}},
        {"Quaternion: {w}, {x}, {y}, {z}", "Quaternion 1.0 0.0 0.0 0.0", {1, 0, 0, 0}},  // separators are free
        {"Quaternion: {w}, {x}, {y}, {z}", "quaternion: 1.0, 0.0, 0.0, 0.0", {}},        // words are not
        {"Quaternion: {w}, {x}, {y}, {z}", "Quaternion: 1.0, 0.0, 0.0, 0.0, 7", {}},
        {"{w} {x} {y} {z}", "2.0 0.0 0.0 0.0", {}},
    };
    for (const auto &m : matches) {
        Decoder d = decoderFor({"--line", m.line});
        Bytes out;
        const Bytes line = bytesOf(std::string(m.text) + "\n");
        decodeFeed(d, line.data(), line.size(), out);
        EXPECT_EQ(out, m.q.empty() ? Bytes() : packetOf(m.q[0], m.q[1], m.q[2], m.q[3])) << m.line << " on " << m.text;
    }
    const struct {
        const char *line, *says;
    } refused[] = {
        {"quat {w} {x} {y}", "it needs the four fields {w} {x} {y} {z}, or three angles"},
        {"{w} {x} {y} {z} {yaw}", "fields of a quaternion and of angles together"},
        {"{w} {w} {x} {y}", "{w} twice"},
        {"{yaw} {-yaw} {roll}", "two fields of one angle"},
        {"{q} {w} {x} {y} {z}", "{q} is no field"},
        {"a {w} {x} {y} {z", "a { without its }"},
        {"1: {w} {x} {y} {z}", "the number in '1: ' is no field: write {} to skip a number"},
    };
    for (const auto &r : refused) {
        LineTemplate t;
        std::string error;
        EXPECT_FALSE(parseLineTemplate(r.line, t, error)) << r.line;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.line << ": " << error;
    }
}

TEST(Decoders, RemapBySignedPermutation)
{
    Remap r;
    ASSERT_TRUE(parseRemap("w,x,z,-y", r));
    Decoder d;
    decoderStart(d, formSpec(FORM_TEXT), &r);
    Bytes out;
    const Bytes line = bytesOf("0.1 0.3 0.5 0.8062\n");
    decodeFeed(d, line.data(), line.size(), out);
    EXPECT_EQ(out, packetOf(0.1f, 0.3f, 0.8062f, -0.5f));
    // Binary packets are framed and sent again remapped, their free byte kept.
    decoderStart(d, formSpec(FORM_BINARY), &r);
    out.clear();
    Bytes in = {0x01, 0x02};  // stray bytes framing drops
    append(in, encodePacket(0.1f, 0.2f, 0.3f, 0.4f, 0x5A));
    decodeFeed(d, in.data(), in.size(), out);
    EXPECT_EQ(out, encodePacket(0.1f, 0.2f, 0.4f, -0.3f, 0x5A));
    for (const char *bad : {"w,x,y", "w,x,y,y", "w,x,y,z,", "w;x;y;z", "a,x,y,z", "--w,x,y,z", ""})
        EXPECT_FALSE(parseRemap(bad, r)) << bad;
}

// A determinant by cofactors, apart from the remap's own count of swaps and signs.
double determinant(const std::vector<std::vector<double>> &m)
{
    if (m.size() == 1) return m[0][0];
    double d = 0;
    for (std::size_t c = 0; c < m.size(); c++) {
        std::vector<std::vector<double>> minor;
        for (std::size_t r = 1; r < m.size(); r++) {
            minor.push_back({});
            for (std::size_t k = 0; k < m.size(); k++)
                if (k != c) minor.back().push_back(m[r][k]);
        }
        d += (c % 2 ? -1 : 1) * m[0][c] * determinant(minor);
    }
    return d;
}

// Of all 384 signed orders, the rotations (q to a q b) are those whose matrix has determinant 1;
// the nearest rotation offered for the others is one.
TEST(Decoders, ARemapIsARotationWhenItsDeterminantIsOne)
{
    int order[4] = {0, 1, 2, 3}, rotations = 0;
    do
        for (int signs = 0; signs < 16; signs++) {
            std::string text;
            std::vector<std::vector<double>> m(4, std::vector<double>(4, 0));
            for (int i = 0; i < 4; i++) {
                text += std::string(i ? "," : "") + (signs >> i & 1 ? "-" : "") + "wxyz"[order[i]];
                m[i][order[i]] = signs >> i & 1 ? -1 : 1;
            }
            Remap r, other;
            ASSERT_TRUE(parseRemap(text, r));
            std::string nearest, again;
            EXPECT_EQ(remapIsRotation(r, nearest), determinant(m) > 0) << text;
            ASSERT_TRUE(parseRemap(nearest, other));
            EXPECT_NE(remapIsRotation(other, again), determinant(m) > 0) << text << " and " << nearest;
            rotations += determinant(m) > 0;
        }
    while (std::next_permutation(order, order + 4));
    EXPECT_EQ(rotations, 192);
}

TEST(FromOptions, ParseOrSayWhatTheyNeed)
{
    struct Case {
        std::vector<std::string> args;
        bool bridge;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"--from", "text", "--order", "xyzw", "--remap", "w,-x,z,y"}, true, ""},
        {{"--order", "xyzw", "--from", "text"}, true, ""},
        {{"--from", "ypr", "--check", "c.cvcap"}, true, ""},
        {{"--from", "nmea"}, true, "--from needs binary, teapot, text, ypr or line, not 'nmea'"},
        {{"--from", "ypr", "--order", "xyzw"}, true, "--order goes with --from text"},
        {{"--from", "ypr", "--angles", "dmp"}, true, ""},
        {{"--angles", "heading,pitch,roll", "--from", "ypr"}, true, ""},
        {{"--from", "text", "--angles", "dmp"}, true, "--angles goes with --from ypr"},
        {{"--from", "ypr", "--angles", "yaw,yaw,roll"},
         true,
         "--angles needs zyx, dmp, bno055, ahrs or yaw, pitch and roll once each"},
        {{"--from", "ypr", "--angles", "yaw+400,pitch,roll"}, true, "--angles needs"},
        {{"--line", "quat {w} {x} {y} {z}"}, true, ""},
        {{"--from", "text", "--line", "quat {w} {x} {y} {z}"}, true, "--line names the lines itself"},
        {{"--line", "quat {w} {x} {y} {z}", "--order", "xyzw"},
         true,
         "--order goes with --from text: a --line template"},
        {{"--from", "line"}, true, "--from line needs --line TEMPLATE"},
        {{"--replay", "c.cvcap", "--line", "{yaw} {pitch} {roll}"}, false, ""},
        {{"--from", "text", "--order", "zyxw"}, true, "--order needs wxyz or xyzw, not 'zyxw'"},
        {{"--remap", "w,x,y"}, true, "--remap needs w, x, y and z once each"},
        {{"--remap", "w,y,x,z"},
         true,
         "--remap w,y,x,z is no rotation: it would show each turn reversed, as its inverse "
         "(a swap or a sign change too many); w,y,x,-z is a rotation"},
        {{"--remap", "x,w,y,z"}, true, "--remap x,w,y,z is no rotation"},
        {{"--remap", "w,-x,-y,-z"}, true, "--remap w,-x,-y,-z is no rotation"},
        {{"--remap", "x,w,-z,-y"}, true, ""},  // a turn of the world and of the sensor: accepted
        {{"--remap", "-w,-x,-y,-z"}, true, ""},
        {{"--from"}, true, "--from needs a value"},
        {{"--replay", "c.cvcap", "--from", "teapot"}, false, ""},
        {{"--replay", "c.cvcap", "--from", "csv"}, false, "--from needs binary, teapot, text, ypr or line, not 'csv'"},
    };
    for (const Case &c : cases) {
        std::string error;
        const bool ok = parseToolArgs(c.args, c.bridge, error);
        EXPECT_EQ(ok, c.error.empty()) << c.args[0] << ": " << error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

// A capture of the given form (raw bytes after the magic when form is empty) holding stream.
void writeCapture(const std::string &path, const std::string &form, const Bytes &stream)
{
    std::string why;
    const int fd = captureCreate(path, why, true, form);
    ASSERT_GE(fd, 0) << why;
    ASSERT_TRUE(captureAppend(fd, 0, stream.data(), stream.size()));
    close(fd);
}

// What a replay cannot play is refused before the command starts, with status 1 and the reason:
// the wrong --from for a capture (it would play silence), a form it does not know, a form for a
// console's output, whose readings are packets already. The checker refuses an unknown form too.
TEST(FromOptions, AReplayThatWouldDecodeNothingIsRefused)
{
    struct Case {
        const char *name;
        std::string file;  // "console": corvane-control's output, else the capture's form
        std::vector<std::string> from;
        std::string says;
    } cases[] = {
        {"wrong form",
         "text",
         {"--from", "teapot"},
         "read with --from teapot: 0 readings decoded (teapot: 0 readings, non-unit 0, skipped 1 packets (16 B)); it was "
         "recorded as \"text\""},
        {"text as ypr", "text", {"--from", "ypr"}, "0 readings decoded (ypr: 0 readings"},
        {"unknown form", "text foo", {}, "holds a stream of the form \"text foo\", which is not known here"},
        {"console output", "console", {"--from", "text"}, "is console output, whose readings are packets already"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string file = dir / "in";
        if (c.file == "console") std::ofstream(file) << readingLine(1, 0, 0, 0);
        else writeCapture(file, c.file, bytesOf("0.5 0.5 0.5 0.5\n"));
        std::vector<std::string> argv = {BOARD_EMULATOR, "--replay", file};
        argv.insert(argv.end(), c.from.begin(), c.from.end());
        for (const char *a : {"--", "/bin/true"}) argv.push_back(a);
        Proc p = spawn(argv, dir / "out", dir / "err");
        EXPECT_EQ(finish(p, 10000), 1) << c.name;
        EXPECT_NE(slurp(p.err).find(c.says), std::string::npos) << c.name << ": " << slurp(p.err);
    }
    TempDir dir;
    writeCapture(dir / "foo", "text foo", bytesOf("0.5 0.5 0.5 0.5\n"));
    std::string out, err;
    EXPECT_EQ(runToEnd({CORVANE_BRIDGE, "--check", dir / "foo"}, dir, out, err), 2);
    EXPECT_NE(err.find("holds a stream of the form \"text foo\", which this corvane-bridge does not know"),
              std::string::npos)
        << err;
}

//----------------------------------------------------------------------------------
// The checker's verdicts
//----------------------------------------------------------------------------------

std::vector<CaptureChunk> chunksOf(const Bytes &stream, std::size_t piece, double msPerPiece)
{
    std::vector<CaptureChunk> chunks;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        CaptureChunk c;
        c.ns = std::int64_t(double(chunks.size()) * msPerPiece * 1e6);
        c.bytes.assign(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + piece)));
        chunks.push_back(c);
    }
    return chunks;
}

// n of our packets from the tumble, the order or bytes edited, 10 ms apart.
std::vector<CaptureChunk> moving(int n, bool xyzw = false, bool crlf = false)
{
    std::vector<CaptureChunk> chunks;
    for (int k = 0; k < n; k++) {
        float q[4];
        tumble(k, q);
        Bytes p = xyzw ? encodePacket(q[1], q[2], q[3], q[0]) : encodePacket(q[0], q[1], q[2], q[3], std::uint8_t(k));
        if (crlf)
            for (std::size_t i = 0; i < p.size(); i++)
                if (p[i] == 0x0A) p.insert(p.begin() + long(i++), 0x0D);
        chunks.push_back({std::int64_t(k) * 10000000, p});
    }
    return chunks;
}

// 630 packets that waited before the open, read 4096 bytes at a time msPerRead apart, then
// the board moving at 100 packets a second.
std::vector<CaptureChunk> backlogThenMoving(double msPerRead)
{
    Bytes backlog;
    for (int k = 0; k < 630; k++) append(backlog, encodePacket(1, 0, 0, 0));
    std::vector<CaptureChunk> all = chunksOf(backlog, 4096, msPerRead);
    const std::int64_t after = all.back().ns + 10000000;
    for (CaptureChunk &c : moving(300)) {
        c.ns += after;
        all.push_back(c);
    }
    return all;
}

Bytes repeated(const std::string &lines, int times)
{
    Bytes out;
    for (int i = 0; i < times; i++) append(out, bytesOf(lines));
    return out;
}

struct Verdict {
    const char *name;
    std::vector<CaptureChunk> (*make)();
    std::vector<std::string> findings;
    std::string says;  // in the report
};
void PrintTo(const Verdict &v, std::ostream *out)
{
    *out << v.name;
}

const Verdict VERDICTS[] = {
    {"teapot",
     [] {
         Bytes s;
         for (int k = 0; k < 200; k++) append(s, teapot(std::cos(k * 0.01), std::sin(k * 0.01), 0, 0, std::uint8_t(k)));
         return chunksOf(s, 14, 10);
     },
     {"teapot packets"},
     "corvane-bridge --from teapot shows them"},
    {"text-with-a-debug-print",
     [] { return chunksOf(repeated("Quaternion: 0.99, 0.01, 0.02, 0.03\r\nloop took 12 ms\r\n", 100), 50, 10); },
     {"text lines of four numbers"},
     "corvane-bridge --from text shows them"},
    {"text-xyzw-at-rest",
     [] { return chunksOf(repeated("0.001\t0.002\t0.003\t1.0\n", 200), 22, 10); },
     {"text lines of four numbers, the scalar last"},
     "corvane-bridge --from text --order xyzw shows them"},
    {"ypr",
     [] { return chunksOf(repeated("ypr\t12.5\t-3.25\t170\r\n", 200), 21, 10); },
     {"text lines of yaw, pitch and roll"},
     "corvane-bridge --from ypr --angles dmp shows them"},
    // Newline translation on a moving board: only about one packet in sixteen holds a 0A.
    {"newline-translation-in-motion",
     [] { return moving(300, false, true); },
     {"a carriage return inserted before each line feed"},
     "all "},
    // 630 packets that waited in a buffer, then the board's own 100 a second.
    {"backlog", [] { return backlogThenMoving(0.01); }, {}, "630 packets (11970 bytes) had waited before the open"},
    // The same, read by a loaded machine: 5 ms between the full reads, longer than a chain's gap.
    {"backlog-on-a-loaded-machine",
     [] { return backlogThenMoving(5); },
     {},
     "630 packets (11970 bytes) had waited before the open"},
    {"order-in-motion",
     [] { return moving(300, true); },
     {},
     "the component order could not be judged: the board moved"},
    {"binary-debug-print-stays-text-on-the-line",
     [] {
         std::vector<CaptureChunk> chunks = moving(300);
         for (std::size_t i = 0; i < chunks.size(); i += 30) append(chunks[i].bytes, bytesOf("dbg: loop\n"));
         return chunks;
     },
     {"text on the line"},
     ""},
};

class Verdicts : public ::testing::TestWithParam<Verdict> {};

TEST_P(Verdicts, NameTheFormOrTheFault)
{
    std::string report;
    CaptureCout framingLog;  // the codec's own lines
    checkStream(GetParam().make(), report);
    EXPECT_EQ(findingTitles(report), GetParam().findings) << report;
    EXPECT_NE(report.find(GetParam().says), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Streams, Verdicts, ::testing::ValuesIn(VERDICTS), CaseName());

// The skipped lines and the counts are the evidence.
TEST(VerdictEvidence, ShowsTheSkippedLines)
{
    std::string report;
    CaptureCout framingLog;
    checkStream(chunksOf(textStream().stream, 64, 10), report);
    EXPECT_NE(report.find("3 of 4 lines of the shape \"Quaternion # # # #\" hold a unit quaternion, e.g. \"Quaternion: "
                          "0.9990, 0.0100, 0.0200, 0.0300\""),
              std::string::npos)
        << report;
}

// Chunks a second apart, one line each.
std::vector<CaptureChunk> secondApart(const std::string &line, int n)
{
    std::vector<CaptureChunk> chunks;
    for (int k = 0; k < n; k++) chunks.push_back({std::int64_t(k) * 1000000000, bytesOf(line)});
    return chunks;
}

// What --check used to get wrong about streams of text, each read from a file as a user gives it.
TEST(CheckMends, TextStreamsAreJudgedAsWhatTheyAre)
{
    struct Case {
        const char *name;
        std::string form;  // the capture's; "raw": no capture, the bytes of a terminal's log
        std::vector<CaptureChunk> chunks;
        std::vector<std::string> options;
        std::vector<std::string> findings;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    } cases[] = {
        // Raw sensor figures only: text without an orientation, not a debug print among packets.
        {"raw-figures",
         "raw",
         secondApart("a/g:\t-120\t45\t16200\t-3\t7\t-1\r\n", 50),
         {},
         {"text without an orientation"},
         {"50 of the shape \"a g # # # # # #\""},
         {"mixed into the binary stream"}},
        // Every line skipped by the form given: no readings, not "nothing was sent".
        {"all-skipped",
         "text",
         secondApart("ypr\t10.00\t-20.00\t30.00\r\n", 20),
         {},
         {"no readings"},
         {"20 lines of the shape \"ypr # # #\"", "bytes came from the board and the decoder took none"},
         {"nothing was sent"}},
        // A terminal's log of a firmware's text is read as a board's bytes.
        {"log",
         "raw",
         secondApart("ypr\t10.00\t-20.00\t30.00\r\n", 20),
         {},
         {"text lines of yaw, pitch and roll"},
         {"advice: corvane-bridge --from ypr --angles dmp", "without times"},
         {}},
        // 18 readings a second apart: 18 packets, no rate, and the last counted once.
        {"slow",
         "text",
         secondApart("0.5000 0.5000 0.5000 0.5000\r\n", 18),
         {},
         {},
         {"342 bytes, 18 packets framed, over 17.0 s", "no findings"},
         {"above the line"}},
        // A line the capture cut off is dropped, not read as a roll of 3.
        {"cut-off",
         "ypr",
         {{0, bytesOf("ypr\t0.00\t0.00\t30.00\r\nypr\t0.00\t0.00\t3")}},
         {"--from", "ypr"},
         {},
         {"19 bytes, 1 packets framed", "ypr: 1 readings"},
         {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string file = dir / "in";
        if (c.form == "raw") {
            std::ofstream out(file, std::ios::binary);
            for (const CaptureChunk &k : c.chunks)
                out.write(reinterpret_cast<const char *>(k.bytes.data()), long(k.bytes.size()));
        } else {
            std::string why;
            const int fd = captureCreate(file, why, true, c.form);
            ASSERT_GE(fd, 0) << why;
            for (const CaptureChunk &k : c.chunks) ASSERT_TRUE(captureAppend(fd, k.ns, k.bytes.data(), k.bytes.size()));
            close(fd);
        }
        std::vector<std::string> argv = {CORVANE_BRIDGE, "--check", file};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::string out, err;
        runToEnd(argv, dir, out, err);
        EXPECT_EQ(findingTitles(out), c.findings) << c.name << "\n" << out << err;
        for (const std::string &s : c.says)
            EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
        for (const std::string &s : c.saysNot)
            EXPECT_EQ(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
    }
}

//----------------------------------------------------------------------------------
// Through the bridge: the pty, link health, the recording and its replay, the notice
//----------------------------------------------------------------------------------

// A test with a board plugged in: a pseudo-terminal behind a link in its own folder.
struct BoardPlugged : ::testing::Test {
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
    }
};

class ThroughTheBridge : public BoardPlugged, public ::testing::WithParamInterface<FormStream> {};

TEST_P(ThroughTheBridge, TheProgramGetsEachReadingAsOnePacket)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    const FormStream &f = GetParam();
    std::string why;
    const std::string want = std::to_string(f.packets.size());
    std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.link, "--record", dir / "rec"};
    argv.insert(argv.end(), f.args.begin(), f.args.end());
    for (const std::string &a : {std::string("--"), std::string(SELF), std::string("--dump"), dir / "got", want})
        argv.push_back(a);
    // The --dump command says so once it has its line open.
    Proc bridge;
    if (const std::string failed = startUntil(bridge, argv, dir, "dump: open"); !failed.empty()) FAIL() << failed;
    sendInPieces(board.master, f.stream, 7, 300);  // pieces that cut packets and lines
    // The status line shows the counts while the program runs.
    EXPECT_TRUE(waitForText(bridge.err, " | " + f.status, 5000)) << slurp(bridge.err);
    ASSERT_EQ(finish(bridge, 20000), 0) << slurp(bridge.err);
    EXPECT_EQ(slurp(dir / "got"), std::string(f.packets.begin(), f.packets.end()));
    const std::string err = slurp(bridge.err);
    EXPECT_NE(err.find("summary: " + std::to_string(f.readings) + " packets in"), std::string::npos) << err;
    EXPECT_NE(err.find("; " + f.status), std::string::npos) << err;

    // The recording keeps the board's bytes and its form: the emulator replays the same packets.
    std::vector<CaptureChunk> chunks;
    std::string note;
    ASSERT_TRUE(captureLoad(dir / "rec", 100, chunks, note, why)) << why;
    Bytes recorded;
    for (const CaptureChunk &c : chunks) append(recorded, c.bytes);
    EXPECT_EQ(recorded, f.stream);
    Proc replay =
        spawn({BOARD_EMULATOR, "--replay", dir / "rec", "--speed", "10", "--", SELF, "--dump", dir / "replayed", want},
              dir / "replay.out", dir / "replay.err");
    ASSERT_EQ(finish(replay, 20000), 0) << slurp(replay.err);
    EXPECT_EQ(slurp(dir / "replayed"), slurp(dir / "got"));
    // And the checker reads the capture as its form, readings and all.
    std::string out, checkErr;
    runToEnd({CORVANE_BRIDGE, "--check", dir / "rec"}, dir, out, checkErr);
    EXPECT_NE(out.find("note: the readings of " + f.status + " are checked"), std::string::npos) << out << checkErr;
}

INSTANTIATE_TEST_SUITE_P(Forms, ThroughTheBridge, ::testing::ValuesIn(formStreams()), CaseName());

// A board in another form than the bridge was told: the notice names the --from that shows it.
TEST(ThroughTheBridgeNotice, NamesTheFromThatShowsTheStream)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    struct Case {
        std::vector<std::string> from;
        std::string lines;
        std::string says;
    } cases[] = {
        {{},
         "Quaternion: 0.99, 0.01, 0.02, 0.03\r\n",
         "they are text lines of four numbers; corvane-bridge --from text shows them"},
        {{}, "0.0 0.0 0.0 1.0\n", "corvane-bridge --from text --order xyzw shows them"},
        {{"--from", "teapot"},
         "Yaw: 10.00 Pitch: 20.00 Roll: 30.00\n",
         "not in teapot form: they are text lines of yaw, pitch and roll; corvane-bridge --from ypr shows them"},
        {{"--from", "text"},
         std::string(64, '\x55') + "\n",
         "not in text form; corvane-bridge --check tells what they are"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        FakeBoard board{dir / "ttyUSB0"};
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
        std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.link, "--no-notify"};
        argv.insert(argv.end(), c.from.begin(), c.from.end());
        for (const std::string &a :
             {std::string("--"), std::string(SELF), std::string("--dump"), dir / "got", std::string("1000000")})
            argv.push_back(a);
        Proc bridge;
        if (const std::string failed = startUntil(bridge, argv, dir, "dump: open"); !failed.empty()) FAIL() << failed;
        writeAll(board.master, repeated(c.lines, int(2100 / c.lines.size()) + 1));
        EXPECT_TRUE(waitForText(bridge.err, c.says, 5000)) << c.says << "\n" << slurp(bridge.err);
        stop(bridge, 10000);
    }
}

// What the board's own buffer held (a USB chip's, say) comes at once in the first moments after
// the open: named, not a rate. What the kernel held from before the open is dropped by it.
TEST_F(BoardPlugged, ALiveCheckLeavesTheBacklogOutOfTheRate)
{
    // Before the open: dropped.
    writeAll(board.master, sequence(1000, 1100));
    Proc check =
        spawn({CORVANE_BRIDGE, "--device", board.link, "--check", "--seconds", "2.5"}, dir / "out", dir / "err");
    ASSERT_TRUE(waitUntilOpenIn(check.pid, board.slave, 5000)) << slurp(check.err);
    usleep(200000);  // past the open's flush
    // More than a second of the line's rate at once, then the board's own 100 a second.
    Bytes waiting;
    for (int k = 0; k < 600; k++) append(waiting, encodePacket(1, 0, 0, 0, std::uint8_t(k)));
    writeAll(board.master, waiting);
    usleep(300000);
    for (int k = 0; k < 150; k++) {
        writeAll(board.master, encodePacket(1, 0, 0, 0, std::uint8_t(k)));
        usleep(10000);
    }
    EXPECT_EQ(finish(check, 10000), 0) << slurp(check.out) << slurp(check.err);
    const std::string out = slurp(check.out);
    EXPECT_NE(out.find(" had waited before the open and came at once: they are not counted in the rate"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.rfind("14250 bytes, 750 packets framed, over ", 0), 0u) << out;
    EXPECT_EQ(findingTitles(out), std::vector<std::string>{}) << out;
}

//----------------------------------------------------------------------------------
// corvane-control under Xvfb, one pose per form
//----------------------------------------------------------------------------------

struct Pose {
    const char *name;
    std::vector<std::string> from;
    Bytes line;           // sent again and again
    std::string reading;  // the console's line for it
};
void PrintTo(const Pose &p, std::ostream *out)
{
    *out << p.name;
}

const std::vector<Pose> &poses()
{
    static const std::vector<Pose> all = [] {
        float q[4];
        yprToQuaternion(90, 0, 0, q);
        return std::vector<Pose>{
            {"teapot",
             {"--from", "teapot"},
             teapot(0.7071, 0, 0.7071, 0, 0),
             readingLine(11585 / 16384.0f, 0, 11585 / 16384.0f, 0)},
            {"text",
             {"--from", "text"},
             bytesOf("Quaternion: 0.5, -0.5, 0.5, 0.5\r\n"),
             readingLine(0.5f, -0.5f, 0.5f, 0.5f)},
            {"ypr",
             {"--from", "ypr"},
             bytesOf("Yaw: 90.00 Pitch: 0.00 Roll: 0.00\n"),
             readingLine(q[0], q[1], q[2], q[3])},
        };
    }();
    return all;
}

class ControlShows : public BoardPlugged, public ::testing::WithParamInterface<Pose> {};

TEST_P(ControlShows, ThePoseEachFormSent)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    const Pose &pose = GetParam();
    std::filesystem::copy_file(PICTURE_SOURCE, dir / "zozuvivuzura.png");
    std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.link, "--no-notify"};
    argv.insert(argv.end(), pose.from.begin(), pose.from.end());
    BridgedControl control;
    if (const std::string failed = control.start(argv, dir); !failed.empty()) FAIL() << failed;
    xh::SleepMs(500);
    for (int k = 0; k < 100; k++) {
        writeAll(board.master, pose.line);
        usleep(10000);
    }
    xh::SleepMs(500);
    if (const char *keep = std::getenv("FORMATS_SCREENSHOT")) {
        xh::RgbImage screen;
        if (xh::Grab(control.display, control.window, &screen))
            xh::SavePng(screen, (std::string(keep) + "/" + pose.name + ".png").c_str());
    }
    EXPECT_EQ(control.close(), 0) << slurp(control.bridge.err);
    const std::string lines = readingLines(slurp(control.bridge.out));
    EXPECT_GE(countOf(lines, pose.reading), 90u) << lines.substr(0, 400) << "\nwanted " << pose.reading;
    EXPECT_EQ(countOf(lines, "w: "), countOf(lines, pose.reading)) << lines.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Forms, ControlShows, ::testing::ValuesIn(poses()), CaseName());

}  // namespace

// A command of the bridge's: keeps what it reads from its line in FILE, until BYTES came and
// then a second more (for any byte too many, and the bridge's status line), or 10 s of quiet.
static int runDump(const char *file, long long want)
{
    const int line = open("/dev/ttyACM1", O_RDONLY | O_NOCTTY);
    if (line < 0) {
        std::perror("dump: /dev/ttyACM1");
        return 1;
    }
    termios t;
    if (tcgetattr(line, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(line, TCSANOW, &t);
    }
    std::fprintf(stderr, "dump: open\n");
    std::string got;
    char buffer[4096];
    for (int idle = 0, after = 0; idle < 100 && after < 10;) {
        pollfd p = {line, POLLIN, 0};
        if ((long long)got.size() >= want) after++;
        if (poll(&p, 1, 100) <= 0) {
            idle++;
            continue;
        }
        const ssize_t n = read(line, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, std::size_t(n));
        idle = 0;
    }
    FILE *out = std::fopen(file, "wb");
    if (!out || std::fwrite(got.data(), 1, got.size(), out) != got.size() || std::fclose(out) != 0) return 1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--dump") return runDump(argv[2], std::atoll(argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
