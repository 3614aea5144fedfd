// The serial port functions against a pseudo-terminal standing at /dev/ttyACM1 in a private
// /dev: the line settings, timed reads, the error lines, and an unplugged board.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board.h"
#include "cooked_line.h"
#include "fakedev.h"
#include "packet.h"
#include "private_dev.h"
#include "serialcomm.h"
#include "spawn.h"
#include "support.h"

namespace {

struct SerialPort : testing::Test {
    int master = -1;
    int port = -1;

    void SetUp() override
    {
        REQUIRE_PRIVATE_DEV();
        std::string reason;
        master = fakedevCreatePty(SERIAL_PORT_PATH, reason);
        ASSERT_GE(master, 0) << reason;
    }
    void TearDown() override
    {
        if (port >= 0) close(port);
        if (master >= 0) fakedevHangUp(master);
        std::string reason;
        if (private_dev_ready) fakedevRemove(SERIAL_PORT_PATH, reason);
    }
    void openPort()
    {
        CaptureCout out;
        port = linux_initSerialPort();
        ASSERT_GE(port, 0) << out.take();
        EXPECT_EQ(out.take(), "");
    }
};

TEST_F(SerialPort, AppliesTheLineSettings)
{
    // Start from a cooked line with everything the port must change set the other way.
    int other = open(SERIAL_PORT_PATH, O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios cooked;
    ASSERT_EQ(tcgetattr(other, &cooked), 0);
    cooked.c_iflag |= ICRNL | IXON | BRKINT | ISTRIP | INLCR;
    cooked.c_oflag |= OPOST;
    cooked.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    cooked.c_cflag |= CSTOPB | CRTSCTS;
    cooked.c_cflag &= ~(CREAD | CLOCAL);
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 0;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &cooked), 0);

    openPort();

    termios t;
    ASSERT_EQ(tcgetattr(other, &t), 0);
    close(other);
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
}

TEST_F(SerialPort, ReadWaitsHalfASecondThenReportsNothing)
{
    openPort();
    std::vector<std::uint8_t> buffer(64, 0x55);
    size_t count = 99;
    CaptureCout out;
    const std::int64_t start = nowNs();
    EXPECT_TRUE(linux_readSerialData(port, buffer, count));
    const double seconds = secondsSince(start);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out.take(), "");
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 5.0);
}

TEST_F(SerialPort, ReadReturnsWhatWaitsUpToTheBufferSize)
{
    openPort();
    std::vector<std::uint8_t> stream;
    encodePacket(stream, 1, 2, 3, 4, 7);
    encodePacket(stream, 5, 6, 7, 8, 9);
    stream.insert(stream.end(), {0x01, 0x02, 0x03});  // 41 bytes
    ASSERT_TRUE(writeAll(master, stream));

    // Three reads of at most 19 bytes: 19, 19 and the rest; bytes past the count stay as they were.
    std::vector<std::uint8_t> buffer(PACKET_SIZE, 0x55);
    std::vector<std::uint8_t> got;
    const size_t expected[] = {19, 19, 3};
    CaptureCout out;
    for (size_t want : expected) {
        size_t count = 0;
        ASSERT_TRUE(linux_readSerialData(port, buffer, count));
        ASSERT_EQ(count, want);
        ASSERT_EQ(buffer.size(), PACKET_SIZE);
        got.insert(got.end(), buffer.begin(), buffer.begin() + long(count));
    }
    EXPECT_EQ(got, stream);
    EXPECT_EQ(buffer[3], stream[19 + 3]);  // left over from the second read
    EXPECT_EQ(out.take(), "");
}

// A real tty is cooked at its first open, until the port's settings make it raw: what the
// board sent meanwhile must not reach the reader, changed or not, and no echo of it may reach
// the board after the open.
TEST_F(SerialPort, DropsWhatTheBoardSentBeforeTheLineWasRaw)
{
    ASSERT_TRUE(cookLine(master));
    ASSERT_TRUE(writeAll(master, cookedStream()));
    usleep(50000);
    readWaiting(master);  // echoed before the open
    openPort();
    usleep(50000);
    EXPECT_EQ(readWaiting(master), "") << "echoed to the board after the open";
    std::vector<std::uint8_t> buffer(64);
    size_t count = 0;
    ASSERT_TRUE(linux_readSerialData(port, buffer, count));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + long(count)), std::vector<std::uint8_t>{})
        << "read from before the line was raw";

    // What the board sends after the open arrives as sent.
    const std::vector<std::uint8_t> sent = cookedStream();
    ASSERT_TRUE(writeAll(master, sent));
    std::vector<std::uint8_t> got;
    while (got.size() < sent.size() && linux_readSerialData(port, buffer, count) && count > 0)
        got.insert(got.end(), buffer.begin(), buffer.begin() + long(count));
    EXPECT_EQ(got, sent);
}

TEST(SerialPortErrors, BadDescriptor)
{
    std::vector<std::uint8_t> buffer(16);
    size_t count = 5;
    CaptureCout out;
    EXPECT_FALSE(linux_readSerialData(-1, buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out.take(), "Error 9 reading serial port data: Bad file descriptor\n");
    EXPECT_FALSE(linux_close_serial_port(-1));
    EXPECT_EQ(out.take(), "");
}

TEST_F(SerialPort, OpenFailuresCarryTheirOwnErrno)
{
    const struct {
        const char *name;
        void (*place)();
        std::string line;
    } cases[] = {
        {"missing device",
         [] {
             std::string reason;
             ASSERT_TRUE(fakedevRemove(SERIAL_PORT_PATH, reason)) << reason;
         },
         "Error 2 opening serial port: No such file or directory\n"},
        {"regular file",
         [] {
             std::string reason;
             ASSERT_TRUE(fakedevPlaceFile(SERIAL_PORT_PATH, "", reason)) << reason;
         },
         "Error 25 opening serial port: Inappropriate ioctl for device\n"},
        {"character device that is no terminal",
         [] {
             std::string reason;
             ASSERT_TRUE(fakedevPlaceFile(SERIAL_PORT_PATH, "/dev/null", reason)) << reason;
         },
         "Error 25 opening serial port: Inappropriate ioctl for device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        const long fds = entriesOf("/proc/self/fd");
        CaptureCout out;
        EXPECT_EQ(linux_initSerialPort(), -1);
        EXPECT_EQ(out.take(), c.line);
        EXPECT_EQ(entriesOf("/proc/self/fd"), fds) << "a descriptor was left open";
    }
}

TEST_F(SerialPort, UnpluggedBoardIsAFailedRead)
{
    // The line hangs up between two reads, or while a read waits (then read itself fails).
    for (bool duringRead : {false, true}) {
        SCOPED_TRACE(duringRead ? "hang-up during a read" : "hang-up between reads");
        if (master < 0) {
            std::string reason;
            master = fakedevCreatePty(SERIAL_PORT_PATH, reason);
            ASSERT_GE(master, 0) << reason;
        }
        openPort();
        ASSERT_TRUE(writeAll(master, encodePacket(1, 0, 0, 0)));
        std::vector<std::uint8_t> buffer(64);
        size_t count = 0;
        ASSERT_TRUE(linux_readSerialData(port, buffer, count));
        ASSERT_EQ(count, PACKET_SIZE);

        std::thread unplug;
        if (duringRead) {
            unplug = std::thread([m = master] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                fakedevHangUp(m);
            });
        } else {
            fakedevHangUp(master);
        }
        master = -1;

        // A busy machine may let a read time out before the hang-up comes: that one is quiet.
        CaptureCout out;
        bool ok = true;
        for (int i = 0; i < 20 && ok && duringRead; i++) {
            ok = linux_readSerialData(port, buffer, count);
            if (ok) {
                EXPECT_EQ(count, 0u);
            }
        }
        if (duringRead) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(out.take(), "Error 5 reading serial port data: Input/output error\n");
        }

        // From then on every read fails at once: three that each waited would take 1.5 s.
        const std::int64_t start = nowNs();
        for (int i = 0; i < 3; i++) {
            count = 7;
            EXPECT_FALSE(linux_readSerialData(port, buffer, count));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(out.take(), "Error 5 reading serial port data: Input/output error\n");
        }
        EXPECT_LT(secondsSince(start), 1.0);
        if (unplug.joinable()) unplug.join();

        EXPECT_TRUE(linux_close_serial_port(port));
        port = -1;
        EXPECT_EQ(out.take(), "");
    }
}

//----------------------------------------------------------------------------------
// Console lines on each kind of standard output
//----------------------------------------------------------------------------------
// The console writes first and waits only when the output is full; an output that takes no
// write without waiting (a terminal, a file) goes the waiting way. Either way every line must
// arrive whole and in order, a batch longer than a pipe holds included.
struct ConsoleOutput {
    const char *name;
    int lines;
    bool batch;  // gathered and sent together, more than a one-page pipe holds
};
const ConsoleOutput CONSOLE_OUTPUTS[] = {
    {"pipe", 2000, false},
    {"one_page_pipe_and_a_longer_batch", 400, true},
    {"terminal", 300, false},
    {"file", 2000, false},
};
void PrintTo(const ConsoleOutput &o, std::ostream *out)
{
    *out << o.name;
}

std::string consoleLine(int i)
{
    return "w: " + std::to_string(i) + " x: 0 y: 0 z: 0\n";
}

class Console : public testing::TestWithParam<ConsoleOutput> {};

TEST_P(Console, SendsEveryLineWholeAndInOrder)
{
    const ConsoleOutput &kind = GetParam();
    const std::string name = kind.name;
    std::string expected;
    for (int i = 0; i < kind.lines; i++) expected += consoleLine(i);

    // The child's standard output is written to out; what arrives is read at in.
    int out = -1, in = -1;
    std::string file;
    if (name == "terminal") {
        std::string slave, reason;
        in = fakedevOpenPty(slave, reason);  // raw: the lines arrive as written
        ASSERT_GE(in, 0) << reason;
        out = open(slave.c_str(), O_WRONLY | O_NOCTTY);
    } else if (name == "file") {
        file = ::testing::TempDir() + "console_lines.txt";
        out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        in = p[0];
        out = p[1];
        if (kind.batch) {
            ASSERT_GT(fcntl(out, F_SETPIPE_SZ, 4096), 0);
        }
    }
    ASSERT_GE(out, 0);

    const pid_t child = forkRunning([&] {
        dup2(out, STDOUT_FILENO);
        for (int i = 0; i < kind.lines; i++) {
            const std::string line = consoleLine(i);
            if (kind.batch) console_gather(line.data(), line.size());
            else console_print(line);
        }
        console_send();
        return 0;
    });
    ASSERT_GE(child, 0);
    close(out);
    std::string got;
    if (in >= 0) {
        char buffer[512];  // small reads: the writer often finds the output full
        while (got.size() < expected.size()) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, std::size_t(n));
        }
        close(in);
    }
    const int status = waitExit(child, -1);
    ASSERT_NE(status, -2) << "the writer was no child of ours";
    EXPECT_EQ(status, 0);
    if (!file.empty()) {
        std::ifstream f(file);
        got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        std::remove(file.c_str());
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the lines arrived cut or out of order";
}

INSTANTIATE_TEST_SUITE_P(Outputs, Console, testing::ValuesIn(CONSOLE_OUTPUTS),
                         [](const testing::TestParamInfo<ConsoleOutput> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
