// Both programs started as a user would, under Xvfb: what they draw, what they print, and how
// they end. corvane-control's board is a pseudo-terminal at /dev/ttyACM1 in a private /dev.
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "board.h"
#include "fakedev.h"
#include "packet.h"
#include "private_dev.h"
#include "scene.h"
#include "scene_geometry.h"
#include "session.h"
#include "support.h"

namespace {

// Dear ImGui's implicit window, where the panel lands: 400 x 400 at (60, 60) when first shown.
constexpr ScreenBox PANEL_BOX = {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1};

const std::string NO_DEVICE_LINES = "Error 2 opening serial port: No such file or directory\n"
                                    "Error 9 reading serial port data: Bad file descriptor\n"
                                    "[ERROR] closing Serial port -1\n"
                                    "Serial communication thread exiting\n";

// The outline must cover the drawn cube but for a thin band along its border.
void expectCubeAt(const xh::RgbImage &screen, Quat q, ScreenBox ignored)
{
    const std::vector<ScreenPoint> outline = cubeOutline(q);
    const OutlineMatch m = matchOutline(screen, outline, ignored);
    EXPECT_GT(m.expected, 50000);
    EXPECT_LT(m.misplaced, m.expected / 500) << "drawn " << m.drawn << ", expected " << m.expected;
    EXPECT_GT(pictureColourShare(screen, outline), 0.95);
}

//----------------------------------------------------------------------------------
// Both programs
//----------------------------------------------------------------------------------
struct Program {
    const char *name;
    const char *path;
    const char *desktopFile;  // its menu entry, in packaging/
};
const Program PROGRAMS[] = {{"control", CORVANE_CONTROL, "corvane-control.desktop"},
                            {"spin", CORVANE_SPIN, "corvane-spin.desktop"}};
void PrintTo(const Program &program, std::ostream *out)
{
    *out << program.name;
}

class Programs : public ::testing::TestWithParam<Program> {
protected:
    Session session;
    void TearDown() override { endSession(session); }
};

TEST_P(Programs, EscapeAndTheCloseControlEndWithStatusZero)
{
    std::string why;
    for (bool escape : {true, false}) {
        ASSERT_TRUE(startSession(session, GetParam().path, true, why)) << why;
        if (escape) {
            xh::MovePointer(session.display, WIDTH - 100,
                            HEIGTH - 100);  // no window manager: focus follows the pointer
            xh::TapKey(session.display, XK_Escape);
        } else {
            ASSERT_TRUE(xh::RequestClose(session.display, session.window));
        }
        EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0) << (escape ? "Escape" : "close control");
        endSession(session);
    }
}

TEST_P(Programs, SavesImguiIniInTheWorkingDirectory)
{
    std::string why;
    ASSERT_TRUE(startSession(session, GetParam().path, true, why)) << why;
    const std::string ini = session.workdir + "/imgui.ini";
    bool saved = false;
    for (int i = 0; i < 150 && !saved; i++) {
        saved = std::filesystem::exists(ini);
        xh::SleepMs(100);
    }
    EXPECT_TRUE(saved) << "no imgui.ini after 15 s";
}

TEST_P(Programs, RunsWithoutThePicture)
{
    std::string why;
    ASSERT_TRUE(startSession(session, GetParam().path, false, why)) << why;
    xh::SleepMs(500);
    EXPECT_NE(xh::FindWindow(session.display, WINDOW_TITLE), 0u);
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);
}

// The window title is the same for both; the class is the program's name, which a dock tells
// them apart by and which the menu entry's StartupWMClass names.
TEST_P(Programs, WindowClassIsTheProgramsNameAsItsMenuEntrySays)
{
    std::string why;
    ASSERT_TRUE(startSession(session, GetParam().path, true, why)) << why;
    std::string instance, klass;
    ASSERT_TRUE(xh::WindowClass(session.display, session.window, &instance, &klass));
    const std::string name = std::filesystem::path(GetParam().path).filename();
    EXPECT_EQ(instance, name);
    EXPECT_EQ(klass, name);
    std::ifstream entry(std::string(PACKAGING_DIR) + "/" + GetParam().desktopFile);
    ASSERT_TRUE(entry) << GetParam().desktopFile;
    std::string line, wm_class;
    while (std::getline(entry, line))
        if (line.rfind("StartupWMClass=", 0) == 0) wm_class = line.substr(15);
    EXPECT_EQ(wm_class, klass) << GetParam().desktopFile;
}

INSTANTIATE_TEST_SUITE_P(Both, Programs, ::testing::ValuesIn(PROGRAMS),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------------
// corvane-spin
//----------------------------------------------------------------------------------
// The spin angle that best explains the drawn silhouette, a turn about (-1, -1, 0).
double bestSpinAngle(const xh::RgbImage &screen, long *misplaced)
{
    const double axis = 1.0 / std::sqrt(2.0);
    auto quat = [&](double degrees) {
        const double h = degrees * M_PI / 360.0;
        return Quat{float(std::cos(h)), float(-axis * std::sin(h)), float(-axis * std::sin(h)), 0.0f};
    };
    // Coarse search on every fourth pixel, then the full comparison at the best angle.
    double best = 0;
    long fewest = -1;
    for (double a = 0; a < 180; a += 0.5) {
        const std::vector<ScreenPoint> outline = cubeOutline(quat(a));
        long wrong = 0;
        for (int y = 0; y < screen.height; y += 4)
            for (int x = 0; x < screen.width; x += 4)
                if (isCubePixel(screen, x, y) != insideOutline(outline, x + 0.5, y + 0.5)) wrong++;
        if (fewest < 0 || wrong < fewest) {
            fewest = wrong;
            best = a;
        }
    }
    *misplaced = matchOutline(screen, cubeOutline(quat(best))).misplaced;
    return best;
}

TEST(Spin, TurnsAboutTheSlantedAxisThroughItsCentre)
{
    Session session;
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_SPIN, true, why)) << why;
    xh::RgbImage first, second;
    ASSERT_TRUE(grabScreen(session, first));
    xh::SleepMs(400);
    ASSERT_TRUE(grabScreen(session, second));
    endSession(session);

    EXPECT_NE(first.pixels, second.pixels);
    const ScreenPoint centre = outlineCentre(cubeOutline({0, 0, 0, 0}));
    long misplaced_first = 0, misplaced_second = 0;
    const double a1 = bestSpinAngle(first, &misplaced_first), a2 = bestSpinAngle(second, &misplaced_second);
    for (const xh::RgbImage *shot : {&first, &second}) {
        const OutlineMatch m = matchOutline(*shot, cubeOutline({1, 0, 0, 0}));
        EXPECT_NEAR(m.drawnCentreX, centre.x, 25);
        EXPECT_NEAR(m.drawnCentreY, centre.y, 25);
        EXPECT_GT(drawnPictureShare(*shot), 0.95);
    }
    // Each shot is the cube turned about (-1, -1, 0) by some angle (a half turn maps the cube
    // onto itself), and the angle grew between the two at about 30 degrees a second.
    EXPECT_LT(misplaced_first, 300);
    EXPECT_LT(misplaced_second, 300);
    const double step = std::fmod(a2 - a1 + 180.0, 180.0);
    EXPECT_GT(step, 2.0) << a1 << " -> " << a2;
    EXPECT_LT(step, 60.0) << a1 << " -> " << a2;
}

//----------------------------------------------------------------------------------
// corvane-control
//----------------------------------------------------------------------------------
class Control : public ::testing::Test {
protected:
    Session session;
    int master = -1;
    BoardStream stream;  // the emulator's tumble

    void SetUp() override
    {
        REQUIRE_PRIVATE_DEV();
        std::string why;
        fakedevRemove(SERIAL_PORT_PATH, why);
    }
    void TearDown() override
    {
        stopStream(stream);
        endSession(session);
        if (master >= 0) fakedevHangUp(master);
    }
    void plugTheBoard()
    {
        std::string why;
        master = plugBoard(why);
        ASSERT_GE(master, 0) << why;
    }
    // corvane-control started while the board streams at rate, once it printed 20 readings.
    void startWhileStreaming(double rate)
    {
        ASSERT_NO_FATAL_FAILURE(plugTheBoard());
        stream.keepTimes = false;
        stream.options.rate = rate;
        startStream(stream, master);
        std::string why;
        ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
        ASSERT_TRUE(waitForLines(session, "w: ", 20, 5000));
    }
};

TEST_F(Control, WithoutABoardShowsTheUnrotatedCubeAndKeepsRunning)
{
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    ASSERT_TRUE(waitForLines(session, "Serial communication thread exiting", 1, 5000));
    xh::SleepMs(300);
    xh::RgbImage screen;
    ASSERT_TRUE(grabScreen(session, screen));
    expectCubeAt(screen, {0, 0, 0, 0}, PANEL_BOX);
    EXPECT_EQ(programLines(session), NO_DEVICE_LINES);
    EXPECT_NE(xh::FindWindow(session.display, WINDOW_TITLE), 0u);
}

TEST_F(Control, DrawsTheCubeTurnedByTheNewestReading)
{
    plugTheBoard();
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
    // 30 degrees about x: unlike a quarter turn, it changes the cube's outline.
    const float c = std::cos(float(M_PI) / 12), s = std::sin(float(M_PI) / 12);
    writeAll(master, encodePacket(c, s, 0, 0));
    ASSERT_TRUE(waitForLines(session, "w: ", 1, 5000));
    xh::SleepMs(300);
    xh::RgbImage screen;
    ASSERT_TRUE(grabScreen(session, screen));
    expectCubeAt(screen, {c, s, 0, 0}, PANEL_BOX);
    // And not where the unrotated cube would be.
    EXPECT_GT(matchOutline(screen, cubeOutline({0, 0, 0, 0}), PANEL_BOX).misplaced, 5000);
}

TEST_F(Control, PrintsEveryReadingOfAScriptedStream)
{
    plugTheBoard();
    std::string why;
    ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;

    std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03};  // junk before the first packet
    encodePacket(bytes, 1, 0, 0, 0);
    encodePacket(bytes, 0.5f, -0.5f, 0.5f, -0.5f);
    bytes.push_back(0x0A);  // a stray line end after a packet
    encodePacket(bytes, -0.25f, 1234.5f, 0.000001f, -99999.875f);
    bytes.push_back(PACKET_START_BYTE);  // a false start
    encodePacket(bytes, 0.0f, 0.0f, 0.0f, 1.0f);
    writeAll(master, bytes);
    ASSERT_TRUE(waitForLines(session, "w: ", 4, 5000));
    xh::SleepMs(200);
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);

    const std::string expected = readingLine(1, 0, 0, 0) + readingLine(0.5f, -0.5f, 0.5f, -0.5f) +
                                 readingLine(-0.25f, 1234.5f, 0.000001f, -99999.875f) + readingLine(0, 0, 0, 1);
    EXPECT_TRUE(std::regex_match(programLines(session),
                                 std::regex(std::regex_replace(expected, std::regex("[.+*?()\\[\\]]"), "\\$&") +
                                            "Serial port [0-9]+ succesfully closed\n"
                                            "Serial communication thread exiting\n")))
        << programLines(session);
}

std::size_t lineCount(const std::string &text)
{
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// The History box formats only the lines in view, yet it is as wide as its widest line wherever
// that is: a reading too wide for the box, out of view among 200, still gives the box a
// horizontal scrollbar, as it does when every line is laid out.
TEST_F(Control, HistoryBoxIsAsWideAsItsWidestLineOutOfViewToo)
{
    struct Case {
        const char *what;
        int wide;
        bool scrollbar;
    };
    const Case cases[] = {{"narrow lines only", 0, false}, {"a wide line out of view", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plugTheBoard();
        std::string why;
        ASSERT_TRUE(startSession(session, CORVANE_CONTROL, true, why)) << why;
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 200 + c.wide; i++)
            if (i >= 100 && i < 100 + c.wide) encodePacket(bytes, 123456.789f, -1234.5678f, 98765.4375f, -0.5f);
            else encodePacket(bytes, 0.9877f, -0.0826f, -0.1281f, -0.0349f);
        writeAll(master, bytes);
        ASSERT_TRUE(waitForLines(session, "w: ", std::size_t(200 + c.wide), 5000));
        xh::SleepMs(300);
        xh::RgbImage screen;
        ASSERT_TRUE(grabScreen(session, screen));
        // The scrollbar's grab, in the dark style's colour, along the box's bottom edge.
        long grab = 0;
        for (int y = PANEL_Y1 - 15; y < PANEL_Y1; y++)
            for (int x = PANEL_X0; x < PANEL_X1 - 40; x++) {
                const xh::Rgb p = screen.At(x, y);
                grab += p.r == 79 && p.g == 79 && p.b == 79;
            }
        EXPECT_EQ(grab > 300, c.scrollbar) << grab << " pixels of a horizontal scrollbar's grab";
        endSession(session);
        fakedevHangUp(master);
        master = -1;
    }
}

TEST_F(Control, DisconnectAndConnectThroughThePanel)
{
    ASSERT_NO_FATAL_FAILURE(startWhileStreaming(200));

    auto buttons = [&](PanelButton &connect, PanelButton &disconnect) {
        xh::MovePointer(session.display, WIDTH - 10, HEIGTH - 10);  // no hover colour
        xh::SleepMs(200);
        xh::RgbImage screen;
        ASSERT_TRUE(grabScreen(session, screen));
        ASSERT_TRUE(findPanelButtons(screen, connect, disconnect)) << "the panel's two buttons are not on screen";
    };
    PanelButton connect, disconnect;
    buttons(connect, disconnect);
    EXPECT_FALSE(isEnabled(connect));
    EXPECT_TRUE(isEnabled(disconnect));

    xh::Click(session.display, (disconnect.x0 + disconnect.x1) / 2, (disconnect.y0 + disconnect.y1) / 2);
    ASSERT_TRUE(waitForLines(session, "Serial communication thread exiting", 1, 5000));
    EXPECT_TRUE(std::regex_search(
        programLines(session),
        std::regex("\nSerial port [0-9]+ succesfully closed\nSerial communication thread exiting\n$")));
    PanelButton connect_after, disconnect_after;
    buttons(connect_after, disconnect_after);
    EXPECT_TRUE(isEnabled(connect_after));
    EXPECT_FALSE(isEnabled(disconnect_after));
    // No reader: no more readings while the board goes on sending.
    const std::string quiet = programLines(session);
    xh::SleepMs(300);
    EXPECT_EQ(programLines(session), quiet);

    xh::Click(session.display, (connect_after.x0 + connect_after.x1) / 2, (connect_after.y0 + connect_after.y1) / 2);
    for (int i = 0; i < 500 && lineCount(programLines(session)) < lineCount(quiet) + 10; i++) xh::SleepMs(10);
    const std::string reconnected = programLines(session);
    EXPECT_GE(lineCount(reconnected), lineCount(quiet) + 10);
    EXPECT_EQ(reconnected.find("Error"), std::string::npos);
    PanelButton connect_again, disconnect_again;
    buttons(connect_again, disconnect_again);
    EXPECT_FALSE(isEnabled(connect_again));
    EXPECT_TRUE(isEnabled(disconnect_again));
}

TEST_F(Control, ClosingWhileTheBoardStreamsEndsPromptly)
{
    ASSERT_NO_FATAL_FAILURE(startWhileStreaming(500));

    const std::int64_t start = nowNs();
    ASSERT_TRUE(xh::RequestClose(session.display, session.window));
    EXPECT_EQ(xh::WaitChild(&session.child, 10000), 0);
    const double seconds = secondsSince(start);
    stopStream(stream);
    std::printf("closed while streaming: ended after %.3f s\n", seconds);
    EXPECT_LT(seconds, 5.0);  // only catches a hang: a read returns within 0.5 s
    EXPECT_TRUE(std::regex_search(
        programLines(session),
        std::regex("\nSerial port [0-9]+ succesfully closed\nSerial communication thread exiting\n$")));
}

}  // namespace
