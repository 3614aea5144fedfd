// The acquisition thread against a pseudo-terminal at /dev/ttyACM1 in a private /dev: what it
// publishes, what it prints, how it stops, and how it survives the board going away.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"
#include "fakedev.h"
#include "main.h"
#include "packet.h"
#include "private_dev.h"
#include "support.h"

namespace {

// Waits until the console holds at least n copies of what (or about 20 s passed).
bool waitFor(CaptureCout &console, const std::string &what, std::size_t n = 1)
{
    for (int i = 0; i < 2000; i++) {
        if (countOf(console.seen(), what) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void resetSharedState()
{
    std::lock_guard<std::mutex> hold(quaternion_mutex);
    newest_quaternion = {0, 0, 0, 0};
    quaternion_history.clear();
    read_new_quaternion_data = true;
}

class AcquisitionThread : public ::testing::Test {
protected:
    std::unique_ptr<CaptureCout> console;
    int master = -1;
    BoardStream stream;  // packet k carries w = k
    std::unique_ptr<std::thread> acquisition_thread;

    void SetUp() override
    {
        REQUIRE_PRIVATE_DEV();
        std::string reason;
        master = plugBoard(reason);
        ASSERT_GE(master, 0) << reason;
        resetSharedState();
        console = std::make_unique<CaptureCout>();
    }
    void TearDown() override
    {
        stopStream(stream);
        if (acquisition_thread) reader_stop(acquisition_thread);
        console.reset();
        if (master >= 0) fakedevHangUp(master);
    }
    // Connect, as the panel's button does, and wait until the port is set up.
    void connect()
    {
        reader_start(acquisition_thread);
        ASSERT_TRUE(waitForPortSettings(master));
    }
    void startStreaming(double rate)
    {
        stream.keepTimes = false;
        stream.options.motion = EMULATOR_SEQUENCE;
        stream.options.rate = rate;
        startStream(stream, master);
    }
};

TEST_F(AcquisitionThread, PublishesAndPrintsReadingsInStreamOrder)
{
    connect();

    std::vector<std::uint8_t> two;
    encodePacket(two, 1.0f, 0.0f, 0.0f, 0.0f);
    encodePacket(two, 0.5f, -0.5f, 0.25f, -0.125f, 0x7F);
    writeAll(master, two);  // two packets in one write
    ASSERT_TRUE(waitFor(*console, "w: "));

    // A packet split over two writes comes out after the second.
    const std::vector<std::uint8_t> split = encodePacket(-1.0f, 2.5f, 123.456f, -0.000001f);
    writeAll(master, {split.begin(), split.begin() + 7});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writeAll(master, {split.begin() + 7, split.end()});

    // Stray bytes and a false start between packets, several packets in one read.
    std::vector<std::uint8_t> noisy = {0x0A};
    encodePacket(noisy, 0.1f, 0.2f, 0.3f, 0.4f);
    noisy.push_back(0x0D);
    noisy.push_back(0xDE);  // a false start: byte 18 places on is no end byte
    encodePacket(noisy, 0.9f, 0.8f, 0.7f, 0.6f);
    noisy.push_back(0x0A);
    writeAll(master, noisy);

    ASSERT_TRUE(waitFor(*console, "w: ", 5));
    const std::string expected = readingLine(1, 0, 0, 0) + readingLine(0.5f, -0.5f, 0.25f, -0.125f) +
                                 readingLine(-1.0f, 2.5f, 123.456f, -0.000001f) + readingLine(0.1f, 0.2f, 0.3f, 0.4f) +
                                 readingLine(0.9f, 0.8f, 0.7f, 0.6f);
    EXPECT_EQ(console->seen(), expected);
    EXPECT_EQ(readingLine(1, 0, 0, 0), "w:   1.000000 x:   0.000000 y:   0.000000 z:   0.000000\n");

    std::lock_guard<std::mutex> hold(quaternion_mutex);
    ASSERT_EQ(quaternion_history.size(), 5u);
    EXPECT_EQ(quaternion_history[0].w, 1.0f);
    EXPECT_EQ(quaternion_history[1].z, -0.125f);
    EXPECT_EQ(quaternion_history[2].y, 123.456f);
    EXPECT_EQ(newest_quaternion.w, 0.9f);
    EXPECT_EQ(newest_quaternion.x, quaternion_history[4].x);
}

TEST_F(AcquisitionThread, StrayByteAfterEveryPacketHoldsNothingBack)
{
    // Over a thousand bytes at once: the reads bring three packets each, and every packet is
    // followed by a line end. Held back, the packets would trickle out one per read timeout.
    std::vector<std::uint8_t> bytes;
    for (int k = 1; k <= 60; k++) {
        encodePacket(bytes, float(k), 0, 0, 0);
        bytes.push_back('\n');
    }
    connect();
    writeAll(master, bytes);
    const std::int64_t start = nowNs();
    ASSERT_TRUE(waitFor(*console, "w: ", 60));
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(console->seen().rfind(readingLine(60, 0, 0, 0)),
              console->seen().size() - readingLine(60, 0, 0, 0).size());
}

TEST_F(AcquisitionThread, StopsSoonWhileTheBoardStreams)
{
    reader_start(acquisition_thread);
    startStreaming(500);
    ASSERT_TRUE(waitFor(*console, "w: ", 20));

    const std::int64_t start = nowNs();
    reader_stop(acquisition_thread);
    const double seconds = secondsSince(start);
    stopStream(stream);

    EXPECT_LT(seconds, 2.0);  // a read returns within 0.5 s; this only catches a hang
    EXPECT_FALSE(acquisition_thread);
    EXPECT_TRUE(std::regex_search(
        console->seen(),
        std::regex("\nSerial port [0-9]+ succesfully closed\nSerial communication thread exiting\n$")));
}

TEST_F(AcquisitionThread, UnplugEndsTheThreadWithAnIoError)
{
    connect();
    for (int k = 1; k <= 3; k++) writeAll(master, encodePacket(float(k), 0, 0, 0));
    ASSERT_TRUE(waitFor(*console, "w: ", 3));

    fakedevHangUp(master);
    master = -1;
    ASSERT_TRUE(waitFor(*console, "Serial communication thread exiting"));

    EXPECT_EQ(countOf(console->seen(), "w: "), 3u);
    EXPECT_TRUE(std::regex_search(console->seen(), std::regex("\nError 5 reading serial port data: Input/output error\n"
                                                              "Serial port [0-9]+ succesfully closed\n"
                                                              "Serial communication thread exiting\n$")));
    // The handle still holds the ended thread; stopping it returns at once.
    ASSERT_TRUE(acquisition_thread);
    const std::int64_t start = nowNs();
    reader_stop(acquisition_thread);
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(AcquisitionThread, FlagAlreadyFalseOpensAndClosesWithoutReading)
{
    std::vector<std::uint8_t> waiting;
    encodePacket(waiting, 1, 2, 3, 4);
    writeAll(master, waiting);
    read_new_quaternion_data = false;
    serial_parser_thread();
    EXPECT_TRUE(std::regex_match(
        console->seen(), std::regex("Serial port [0-9]+ succesfully closed\nSerial communication thread exiting\n")));
    std::lock_guard<std::mutex> hold(quaternion_mutex);
    EXPECT_TRUE(quaternion_history.empty());
}

TEST_F(AcquisitionThread, MissingDeviceGivesFourLinesAndPublishesNothing)
{
    std::string reason;
    fakedevHangUp(master);
    master = -1;
    ASSERT_TRUE(fakedevRemove(SERIAL_PORT_PATH, reason)) << reason;

    for (bool flag : {true, false}) {
        console->take();
        read_new_quaternion_data = flag;
        serial_parser_thread();
        const std::string reading = flag ? "Error 9 reading serial port data: Bad file descriptor\n" : "";
        EXPECT_EQ(console->seen(), "Error 2 opening serial port: No such file or directory\n" + reading +
                                       "[ERROR] closing Serial port -1\nSerial communication thread exiting\n");
    }
    std::lock_guard<std::mutex> hold(quaternion_mutex);
    EXPECT_TRUE(quaternion_history.empty());
    EXPECT_EQ(newest_quaternion.w, 0.0f);
}

TEST_F(AcquisitionThread, HistoryKeepsTheLast200AcrossDisconnectAndConnect)
{
    // The first connection brings 150 readings, the second 100 more.
    int k = 1;
    for (int connection = 0; connection < 2; connection++) {
        read_new_quaternion_data = true;
        connect();
        const int last = connection == 0 ? 150 : 250;
        std::vector<std::uint8_t> bytes;
        for (; k <= last; k++) encodePacket(bytes, float(k), 0, 0, 0);
        writeAll(master, bytes);
        ASSERT_TRUE(waitFor(*console, "w: ", std::size_t(last)));
        reader_stop(acquisition_thread);
    }

    std::lock_guard<std::mutex> hold(quaternion_mutex);
    ASSERT_EQ(quaternion_history.size(), 200u);
    EXPECT_EQ(quaternion_history.front().w, 51.0f);
    EXPECT_EQ(quaternion_history.back().w, 250.0f);
    EXPECT_EQ(newest_quaternion.w, 250.0f);
    for (std::size_t i = 1; i < quaternion_history.size(); i++)
        ASSERT_EQ(quaternion_history[i].w, quaternion_history[i - 1].w + 1) << "at " << i;
}

// Many Connect and Disconnect cycles while the board streams and the main thread keeps taking
// snapshots, as the frame loop does: made for the thread sanitizer build.
TEST_F(AcquisitionThread, ConnectDisconnectCyclesWhileStreaming)
{
    startStreaming(3000);

    OrientationSnapshot snapshot = {{0, 0, 0, 0}, {}};
    for (int cycle = 0; cycle < 300; cycle++) {
        read_new_quaternion_data = true;
        reader_start(acquisition_thread);
        for (int frame = 0; frame < 3; frame++) {
            {
                std::lock_guard<std::mutex> hold(quaternion_mutex);
                snapshot.quaternion = newest_quaternion;
                snapshot.history = quaternion_history;
            }
            ASSERT_LE(snapshot.history.size(), HISTORY_LENGTH);
            if (!snapshot.history.empty()) {
                ASSERT_EQ(snapshot.history.back().w, snapshot.quaternion.w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader_stop(acquisition_thread);
    }
    stopStream(stream);

    const std::string text = console->seen();
    EXPECT_EQ(countOf(text, "Serial communication thread exiting"), 300u);
    EXPECT_EQ(countOf(text, "succesfully closed"), 300u);
    EXPECT_EQ(countOf(text, "Error"), 0u);
}

}  // namespace
