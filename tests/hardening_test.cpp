// What hostile use broke, tried again: a stalled or closed standard output, a start-up burst, a
// session without a terminal, a second reader on the port, no display, a reader that ended on
// its own, zero-length clicks; and the reading line's characters. The programs run under Xvfb
// against a pseudo-terminal board at /dev/ttyACM1 in a private /dev.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"
#include "emulator.h"
#include "fakedev.h"
#include "main.h"
#include "packet.h"
#include "private_dev.h"
#include "scene.h"
#include "scene_geometry.h"
#include "session.h"
#include "spawn.h"
#include "support.h"

namespace {

const std::string CLOSING_LINES_RE = "Serial port [0-9]+ succesfully closed\nSerial communication thread exiting\n";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A whole reading line: it parses as four numbers and prints back to exactly itself.
bool isReadingLine(const std::string &line, float *w = nullptr)
{
    float q[4];
    char tail;
    if (std::sscanf(line.c_str(), "w: %f x: %f y: %f z: %f%c", &q[0], &q[1], &q[2], &q[3], &tail) != 4) return false;
    if (readingLine(q[0], q[1], q[2], q[3]) != line + "\n") return false;
    if (w) *w = q[0];
    return true;
}

bool isProgramLine(const std::string &line)
{
    static const char *const OTHERS[] = {"Buffer cleared - no start byte found", "Wrong packet size detected",
                                         "Mismatch in packet end- or startbyte size",
                                         "Serial communication thread exiting"};
    if (isReadingLine(line)) return true;
    for (const char *other : OTHERS)
        if (line == other) return true;
    return line.rfind("Serial port ", 0) == 0 && line.size() > 24 &&
           line.compare(line.size() - 19, 19, " succesfully closed") == 0;
}

// The lines of the emulator's sequence (packet k carries w = k), as they must come: k = 0, 1,
// 2, ... with none missing, none out of order and nothing else between them. Returns how many;
// -1 with why at the first line that breaks the sequence.
long sequenceLength(const std::vector<std::string> &lines, std::size_t count, std::string &why)
{
    for (std::size_t i = 0; i < count; i++) {
        float w = -1;
        if (!isReadingLine(lines[i], &w) || lines[i] + "\n" != readingLine(float(i), 0, 0, 0)) {
            why = "line " + std::to_string(i) + " is \"" + lines[i] + "\", not the reading of packet " +
                  std::to_string(i);
            return -1;
        }
    }
    return long(count);
}

// Bytes waiting in a pipe.
int pipeFill(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits, reading nothing, until the program's output pipe is full and stays so.
bool waitUntilStalled(int fd, int timeout_ms)
{
    int last = -1, steady_ms = 0;
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        const int now = pipeFill(fd);
        steady_ms = (now == last && now > 60000) ? steady_ms + 50 : 0;
        if (steady_ms >= 500) return true;
        last = now;
        xh::SleepMs(50);
    }
    return false;
}

// Exit status without touching the output pipe (xh::WaitChild drains it); -1 on timeout.
int waitExitOnly(xh::Child &child, int timeout_ms)
{
    const int status = waitExit(child.pid, timeout_ms);
    if (status != -1) child.pid = -1;
    return status;
}

long differingPixels(const xh::RgbImage &a, const xh::RgbImage &b, int x0, int y0, int x1, int y1)
{
    long n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const xh::Rgb p = a.At(x, y), q = b.At(x, y);
            n += p.r != q.r || p.g != q.g || p.b != q.b;
        }
    return n;
}

long cubePixels(const xh::RgbImage &screen)
{
    long n = 0;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) n += isCubePixel(screen, x, y);
    return n;
}

// The emulated board streaming its sequence into the line from a thread of its own.
struct Board {
    int master = -1;
    BoardStream streamer;

    void plug()
    {
        std::string why;
        master = plugBoard(why);
        ASSERT_GE(master, 0) << why;
    }
    // rate <= 0: a burst, as fast as the line takes; count < 0: until stopped.
    void stream(double rate, long long count = -1)
    {
        streamer.options = EmulatorOptions();
        streamer.options.motion = EMULATOR_SEQUENCE;
        streamer.options.burst = rate <= 0;
        streamer.options.rate = rate > 0 ? rate : 1000;
        streamer.options.count = count;
        streamer.keepTimes = false;
        startStream(streamer, master);
    }
    void stop() { stopStream(streamer); }
    // Waits until a counted stream has sent its last packet.
    void finish() { joinStream(streamer); }
    long long sent() const { return streamer.count; }
    void unplug()
    {
        stop();
        if (master >= 0) fakedevHangUp(master);
        master = -1;
    }
};

// The panel's buttons as the screen shows them, with the pointer out of the way.
bool panelButtons(Session &session, PanelButton &connect, PanelButton &disconnect)
{
    xh::MovePointer(session.display, WIDTH - 10, HEIGTH - 10);
    xh::SleepMs(200);
    xh::RgbImage screen;
    connect = disconnect = PanelButton();
    return grabScreen(session, screen) && findPanelButtons(screen, connect, disconnect);
}

void clickCentre(Session &session, const PanelButton &b, int hold_ms)
{
    xh::Click(session.display, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2, 1, hold_ms);
}

// How a program is started, where the sessions' start leaves no choice.
struct Start {
    std::vector<int> closed;   // standard descriptors the program starts without
    bool new_session = false;  // setsid(): a session leader without a terminal
    bool display = true;       // DISPLAY set to the session's Xvfb, else no display at all
};

// Starts the program as startSession does (a fresh working directory with the picture, its own
// Xvfb), with the standard descriptors and session of `how`; standard output is a pipe unless
// closed, standard error the test's own.
bool startAs(Session &session, const std::string &program, const Start &how, std::string &why)
{
    if (!prepareSession(session, true, how.display, why)) return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = "no pipe";
        return false;
    }
    SpawnOptions o;
    o.stdio = {STDIO_FILE, out[1], STDIO_INHERIT};
    o.display = how.display ? session.server.display.c_str() : nullptr;
    o.env = {"WAYLAND_DISPLAY"};
    if (!how.display) o.env.push_back("DISPLAY");
    o.workdir = session.workdir.c_str();
    o.deathSignal = SIGKILL;
    o.prepare = [&] {
        signal(SIGHUP, SIG_DFL);  // the test binary ignores it; the program must not rely on that
        if (how.new_session) setsid();
        for (int fd : how.closed) close(fd);
    };
    const pid_t pid = startProcess({program}, o);
    if (pid < 0) {
        why = "no fork";
        return false;
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    session.child.pid = pid;
    session.child.out_fd = out[0];
    if (how.display) {
        session.window = xh::WaitForWindow(session.display, WINDOW_TITLE, 20000);
        if (!session.window || !waitForFirstFrame(session.display)) {
            why = session.window ? "the window showed no frame" : "no window appeared";
            return false;
        }
    }
    return true;
}

class Hardening : public ::testing::Test {
protected:
    Session session;
    Board board;

    void SetUp() override
    {
        REQUIRE_PRIVATE_DEV();
        std::string why;
        fakedevRemove(SERIAL_PORT_PATH, why);
    }
    void TearDown() override
    {
        board.unplug();
        endSession(session);
    }
};

//----------------------------------------------------------------------------------
// Standard output
//----------------------------------------------------------------------------------
TEST_F(Hardening, StalledOutputNeitherFreezesTheWindowNorLosesOrReordersLines)
{
    board.plug();
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    board.stream(2000);

    // Nobody reads the program's standard output: it fills and stalls.
    ASSERT_TRUE(waitUntilStalled(session.child.out_fd, 20000)) << "the output pipe never filled";

    // The window still draws and answers: the panel's collapse arrow folds the panel and back.
    xh::RgbImage open_panel, folded, unfolded;
    xh::MovePointer(session.display, WIDTH - 10, HEIGTH - 10);
    xh::SleepMs(200);
    ASSERT_TRUE(grabScreen(session, open_panel));
    xh::Click(session.display, PANEL_X0 + 9, PANEL_Y0 + 9);
    xh::MovePointer(session.display, WIDTH - 10, HEIGTH - 10);
    xh::SleepMs(400);
    ASSERT_TRUE(grabScreen(session, folded));
    xh::Click(session.display, PANEL_X0 + 9, PANEL_Y0 + 9);
    xh::MovePointer(session.display, WIDTH - 10, HEIGTH - 10);
    xh::SleepMs(400);
    ASSERT_TRUE(grabScreen(session, unfolded));
    const long changed = differingPixels(open_panel, folded, PANEL_X0, PANEL_Y0 + 30, PANEL_X1, PANEL_Y1);
    EXPECT_GT(changed, 50000) << "a click on the panel changed nothing while the output stalled";
    EXPECT_LT(differingPixels(open_panel, unfolded, PANEL_X0, PANEL_Y0 + 30, PANEL_X1, PANEL_Y1), changed / 10);
    if (HasFailure()) xh::SavePng(folded, (::testing::TempDir() + "stalled_folded.png").c_str());

    // Drained, the lines go on where they stopped: in order, none lost.
    const std::size_t stalled_lines = std::size_t(pipeFill(session.child.out_fd)) / readingLine(0, 0, 0, 0).size();
    for (int i = 0; i < 150; i++) {
        xh::ReadOutput(&session.child);
        xh::SleepMs(10);
    }
    std::vector<std::string> lines = linesOf(session.child.output);
    ASSERT_GT(lines.size(), stalled_lines + 500) << "the lines did not go on once the output drained";
    EXPECT_EQ(sequenceLength(lines, lines.size() - 1, why), long(lines.size() - 1)) << why;  // the last may be cut

    // Stalled again, Escape still ends the program at once, with status 0.
    ASSERT_TRUE(waitUntilStalled(session.child.out_fd, 20000));
    xh::MovePointer(session.display, WIDTH - 100, HEIGTH - 100);  // no window manager: focus follows the pointer
    const std::int64_t start = nowNs();
    xh::TapKey(session.display, XK_Escape);
    const int status = waitExitOnly(session.child, 10000);
    const double seconds = secondsSince(start);
    std::printf("Escape with standard output stalled: ended after %.3f s\n", seconds);
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 3.0);  // only catches a hang: the stop takes a read timeout at most

    // Everything it wrote is still the sequence; only lines waiting at the stop may be missing.
    xh::ReadOutput(&session.child);
    lines = linesOf(session.child.output);
    std::size_t readings = 0;
    while (readings < lines.size() && lines[readings].rfind("w: ", 0) == 0) readings++;
    EXPECT_EQ(sequenceLength(lines, readings, why), long(readings)) << why;
    for (std::size_t i = readings; i < lines.size(); i++) EXPECT_TRUE(isProgramLine(lines[i])) << lines[i];
}

TEST_F(Hardening, EveryLineOfABurstDuringStartUpIsAWholeLineOfTheProgram)
{
    board.plug();
    board.stream(0);  // from before the start: the program reads at full speed while raylib starts
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    ASSERT_TRUE(waitForLines(session, "w: ", 2000, 10000));
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);
    board.stop();

    const std::vector<std::string> lines = linesOf(session.child.output);
    ASSERT_GT(lines.size(), 2000u);
    std::size_t foreign = 0;
    for (const std::string &line : lines)
        if (!isProgramLine(line) && foreign++ < 5)
            ADD_FAILURE() << "not a whole line of the program's: \"" << line << "\"";
    EXPECT_EQ(foreign, 0u);
    EXPECT_TRUE(isProgramLine(lines.back()));
}

struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};
class ClosedDescriptors : public Hardening, public ::testing::WithParamInterface<ClosedCase> {};
void PrintTo(const ClosedCase &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(ClosedDescriptors, NothingReachesTheBoardAndTheWindowOpens)
{
    board.plug();
    std::string why;
    Start how;
    how.closed = GetParam().closed;
    ASSERT_TRUE(startAs(session, CORVANE_CONTROL, how, why)) << why;
    for (int k = 1; k <= 20; k++) writeAll(board.master, encodePacket(1, 0, 0, 0));
    xh::SleepMs(800);

    std::uint8_t byte;
    const ssize_t n = read(board.master, &byte, 1);
    EXPECT_TRUE(n < 0 && errno == EAGAIN) << "the board received bytes from the program";
    xh::RgbImage screen;
    ASSERT_TRUE(grabScreen(session, screen));
    EXPECT_GT(cubePixels(screen), 50000) << "no cube on screen";
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Started, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"StandardOutputClosed", {1}},
                                           ClosedCase{"AllThreeClosed", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedCase> &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------------
// The serial line
//----------------------------------------------------------------------------------
TEST_F(Hardening, SessionLeaderWithoutATerminalSurvivesAnUnplug)
{
    board.plug();
    std::string why;
    Start how;
    how.new_session = true;
    ASSERT_TRUE(startAs(session, CORVANE_CONTROL, how, why)) << why;
    for (int k = 0; k < 3; k++) writeAll(board.master, encodePacket(float(k), 0, 0, 0));
    ASSERT_TRUE(waitForLines(session, "w: ", 3, 5000));

    board.unplug();
    ASSERT_TRUE(waitForLines(session, "Serial communication thread exiting", 1, 5000)) << programLines(session);
    xh::SleepMs(500);
    int status = 0;
    ASSERT_EQ(waitpid(session.child.pid, &status, WNOHANG), 0) << "the program died, status " << status;
    EXPECT_NE(xh::FindWindow(session.display, WINDOW_TITLE), 0u);
    EXPECT_TRUE(std::regex_search(
        programLines(session),
        std::regex("\nError 5 reading serial port data: Input/output error\n" + CLOSING_LINES_RE + "$")))
        << programLines(session);
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);
}

TEST_F(Hardening, SecondReaderOnThePortIsTurnedAwayAndTheFirstGetsEveryReading)
{
    board.plug();
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    const long long packets = 3000;
    board.stream(1000, packets);
    ASSERT_TRUE(waitForLines(session, "w: ", 100, 5000));

    Session second;
    ASSERT_TRUE(startSession(second, CORVANE_CONTROL, true, why)) << why;
    const bool ended = waitForLines(second, "Serial communication thread exiting", 1, 5000);
    const std::string second_lines = programLines(second);
    endSession(second);
    ASSERT_TRUE(ended) << second_lines;
    EXPECT_EQ(second_lines, "Error 16 opening serial port: Device or resource busy\n"
                            "Error 9 reading serial port data: Bad file descriptor\n"
                            "[ERROR] closing Serial port -1\n"
                            "Serial communication thread exiting\n");

    const bool all = waitForLines(session, "w: ", std::size_t(packets), 20000);  // drains as it waits
    board.finish();
    ASSERT_EQ(board.sent(), packets);
    ASSERT_TRUE(all);
    const std::vector<std::string> lines = linesOf(programLines(session));
    EXPECT_EQ(sequenceLength(lines, lines.size(), why), long(packets)) << why;
}

TEST(SerialPortHardening, TheLineIsHeldExclusivelyUntilClosed)
{
    REQUIRE_PRIVATE_DEV();
    std::string why;
    fakedevRemove(SERIAL_PORT_PATH, why);
    const int master = fakedevCreatePty(SERIAL_PORT_PATH, why);
    ASSERT_GE(master, 0) << why;

    CaptureCout console;
    const int port = linux_initSerialPort();
    ASSERT_GE(port, 0) << console.take();
    EXPECT_TRUE(fcntl(port, F_GETFD) & FD_CLOEXEC);
    int exclusive = 0;
    ASSERT_EQ(ioctl(port, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    // Any second opener, root included, is turned away before it touches the settings.
    EXPECT_EQ(linux_initSerialPort(), -1);
    EXPECT_EQ(console.take(), "Error 16 opening serial port: Device or resource busy\n");

    // Closed, the line is free again: no lock, and no exclusive flag left on the line for the
    // next Connect to run into.
    EXPECT_TRUE(linux_close_serial_port(port));
    const int other = open(SERIAL_PORT_PATH, O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(other);
    const int again = linux_initSerialPort();
    EXPECT_GE(again, 0) << console.take();
    EXPECT_TRUE(linux_close_serial_port(again));
    EXPECT_EQ(console.take(), "");
    fakedevHangUp(master);
}

//----------------------------------------------------------------------------------
// No display
//----------------------------------------------------------------------------------
struct Program {
    const char *name;
    const char *path;
    std::string before;  // a pattern of what the program prints before the clear line
};
void PrintTo(const Program &program, std::ostream *out)
{
    *out << program.name;
}

class NoDisplay : public Hardening, public ::testing::WithParamInterface<Program> {};

TEST_P(NoDisplay, EndsWithStatusOneAndOneClearLine)
{
    std::string why;
    Start how;
    how.display = false;
    ASSERT_TRUE(startAs(session, GetParam().path, how, why)) << why;
    const int status = xh::WaitChild(&session.child, 20000);
    EXPECT_EQ(status, 1) << "139 is SIGSEGV";
    EXPECT_TRUE(
        std::regex_match(session.child.output,
                         std::regex(GetParam().before +
                                    "No window could be opened \\(no display at DISPLAY or WAYLAND_DISPLAY\\?\\)\n")))
        << session.child.output;
}

INSTANTIATE_TEST_SUITE_P(Both, NoDisplay,
                         ::testing::Values(Program{"control", CORVANE_CONTROL,
                                                   // The stop at the failed window may come before
                                                   // or after the reader's first read.
                                                   "Error 2 opening serial port: No such file or directory\n"
                                                   "(Error 9 reading serial port data: Bad file descriptor\n)?"
                                                   "\\[ERROR\\] closing Serial port -1\n"
                                                   "Serial communication thread exiting\n"},
                                           Program{"spin", CORVANE_SPIN, ""}),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------------
// The panel
//----------------------------------------------------------------------------------
TEST_F(Hardening, AfterAnUnplugThePanelOffersConnectAndOneClickReconnects)
{
    board.plug();
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    for (int k = 0; k < 3; k++) writeAll(board.master, encodePacket(float(k), 0, 0, 0));
    ASSERT_TRUE(waitForLines(session, "w: ", 3, 5000));

    board.unplug();
    ASSERT_TRUE(waitForLines(session, "Serial communication thread exiting", 1, 5000));
    PanelButton connect, disconnect;
    ASSERT_TRUE(panelButtons(session, connect, disconnect));
    EXPECT_TRUE(isEnabled(connect));
    EXPECT_FALSE(isEnabled(disconnect));

    board.plug();
    clickCentre(session, connect, 60);
    for (int i = 0; i < 50 && countOf(programLines(session), "w: ") < 13; i++) {
        writeAll(board.master, encodePacket(float(100 + i), 0, 0, 0));
        xh::SleepMs(20);
    }
    EXPECT_GE(countOf(programLines(session), "w: "), 13u) << programLines(session);
    EXPECT_EQ(countOf(programLines(session), "Error"), 1u) << programLines(session);  // the unplug's
    PanelButton connect_after, disconnect_after;
    ASSERT_TRUE(panelButtons(session, connect_after, disconnect_after));
    EXPECT_FALSE(isEnabled(connect_after));
    EXPECT_TRUE(isEnabled(disconnect_after));
}

TEST_F(Hardening, ZeroLengthClicksOnDisconnectAndConnectWorkEveryTime)
{
    board.plug();
    board.stream(200);
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    ASSERT_TRUE(waitForLines(session, "w: ", 10, 5000));
    PanelButton connect, disconnect;
    ASSERT_TRUE(panelButtons(session, connect, disconnect));

    for (std::size_t round = 1; round <= 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        clickCentre(session, disconnect, 0);
        ASSERT_TRUE(waitForLines(session, "Serial communication thread exiting", round, 3000)) << "Disconnect was lost";
        PanelButton c, d;
        ASSERT_TRUE(panelButtons(session, c, d));
        EXPECT_TRUE(isEnabled(c));

        const std::size_t readings = countOf(programLines(session), "w: ");
        clickCentre(session, connect, 0);
        ASSERT_TRUE(waitForLines(session, "w: ", readings + 10, 3000)) << "Connect was lost";
        ASSERT_TRUE(panelButtons(session, c, d));
        EXPECT_TRUE(isEnabled(d));
    }
    EXPECT_EQ(countOf(programLines(session), "Error"), 0u);
}

//----------------------------------------------------------------------------------
// In-process: the reader handle and the reading line
//----------------------------------------------------------------------------------
TEST(ReaderHandle, AReaderThatEndedOnItsOwnIsReapedAndALiveOneIsNot)
{
    REQUIRE_PRIVATE_DEV();
    std::string why;
    CaptureCout console;
    read_new_quaternion_data = true;
    std::unique_ptr<std::thread> acquisition_thread;

    const int master = fakedevCreatePty(SERIAL_PORT_PATH, why);
    ASSERT_GE(master, 0) << why;
    reader_start(acquisition_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader_reap(acquisition_thread);
    EXPECT_TRUE(acquisition_thread) << "a live reader was reaped";

    fakedevHangUp(master);  // the reader ends on its own
    for (int i = 0; i < 500 && countOf(console.seen(), "thread exiting") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 100 && !reader_has_ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader_reap(acquisition_thread);
    EXPECT_FALSE(acquisition_thread);
    EXPECT_TRUE(read_new_quaternion_data) << "reaping is no stop";
    if (acquisition_thread) reader_stop(acquisition_thread);
    fakedevRemove(SERIAL_PORT_PATH, why);
}

// The line as iostream wrote it before it was formatted in one call.
std::string iostreamReading(const Vector4 &q)
{
    std::ostringstream out;
    out << std::fixed << std::right << std::setprecision(6) << std::setfill(' ');
    out << "w: " << std::setw(10) << q.w << " x: " << std::setw(10) << q.x << " y: " << std::setw(10) << q.y
        << " z: " << std::setw(10) << q.z << "\n";
    return out.str();
}

TEST(ReadingLine, HasIostreamsCharactersForEveryFloat)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Vector4 cases[] = {
        {0, 0, 0, 1},  // w = 1: x, y, z, w in raylib's order
        {nan, -nan, inf, -inf},
        {0.0f, -0.0f, FLT_MIN, -FLT_TRUE_MIN},
        {FLT_MAX, -FLT_MAX, 1e-7f, -5e-7f},
        {0.5f, -0.25f, 123456.789f, -99999.875f},
        {9999.9999f, -999.99995f, 0.0000005f, 1e10f},
    };
    char line[READING_LINE_SIZE];
    for (const Vector4 &q : cases) {
        const std::size_t n = format_reading(line, q);
        EXPECT_EQ(std::string(line, n), iostreamReading(q));
    }
    // And for any bit pattern, NaNs with their sign and payload included.
    std::mt19937 random(7);  // a fixed seed: the same patterns every run
    for (int i = 0; i < 200000; i++) {
        const std::uint32_t bits[4] = {std::uint32_t(random()), std::uint32_t(random()), std::uint32_t(random()),
                                       std::uint32_t(random())};
        Vector4 q;
        std::memcpy(&q, bits, sizeof q);
        const std::size_t n = format_reading(line, q);
        ASSERT_EQ(std::string(line, n), iostreamReading(q))
            << std::hex << bits[0] << " " << bits[1] << " " << bits[2] << " " << bits[3];
    }
}

TEST(PanelNumber, LengthIsPrintfsForEveryFloat)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float cases[] = {0.0f,         -0.0f,     -0.00001f, 0.00005f, 9.99994f, 9.99995f,   -9.99996f,
                           99.99995f,    99999.99f, 1e14f,     -1e15f,   1e16f,    FLT_MAX,    -FLT_MAX,
                           FLT_TRUE_MIN, nan,       -nan,      inf,      -inf,     123456.789f};
    auto printed = [](float v) { return std::snprintf(nullptr, 0, "%.4f", double(v)); };
    for (float v : cases) EXPECT_EQ(fixed4Length(v), printed(v)) << v;
    std::mt19937 random(11);  // a fixed seed: the same patterns every run
    for (int i = 0; i < 200000; i++) {
        const std::uint32_t bits = std::uint32_t(random());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        ASSERT_EQ(fixed4Length(v), printed(v)) << std::hex << bits;
    }
}

}  // namespace
