// What our raylib build changes (patches/), asserted on the library the programs load, in a
// window opened as they open theirs: the framebuffer has no stencil buffer and is otherwise as
// GLFW's defaults make it, and EndDrawing() paces the frames by sleeping to absolute deadlines
// one period apart, making a late frame up without a burst. Each case fails on a raylib without
// the change, whichever raylib the machine has.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "raylib.h"
#include "rlgl.h"
#include "scene.h"
#include "sleep_calls.h"
#include "xharness.h"

namespace {

constexpr long long PERIOD_NS = (1000000000LL + TARGET_FPS / 2) / TARGET_FPS;

class OurRaylib : public ::testing::Test {
protected:
    xh::Xvfb server;

    void SetUp() override
    {
        ASSERT_TRUE(xh::StartXvfb(&server));
        setenv("DISPLAY", server.display.c_str(), 1);
        SetTraceLogLevel(LOG_WARNING);
        ASSERT_TRUE(openWindow());
    }
    void TearDown() override
    {
        if (IsWindowReady()) CloseWindow();
        xh::StopXvfb(&server);
    }
};

// ---- the framebuffer -----------------------------------------------------------------------

constexpr unsigned GL_FRAMEBUFFER_ = 0x8D40, GL_BACK_LEFT_ = 0x0402, GL_DEPTH_ = 0x1801, GL_STENCIL_ = 0x1802;
constexpr unsigned OBJECT_TYPE = 0x8CD0, RED_SIZE = 0x8212, GREEN_SIZE = 0x8213, BLUE_SIZE = 0x8214,
                   DEPTH_SIZE = 0x8216;
constexpr int NONE = 0, FRAMEBUFFER_DEFAULT = 0x8218;  // the values of OBJECT_TYPE

TEST_F(OurRaylib, FramebufferHasNoStencilAndGlfwsDefaultColourAndDepth)
{
    using Query = void (*)(unsigned target, unsigned attachment, unsigned pname, int *value);
    const Query query = reinterpret_cast<Query>(rlGetProcAddress("glGetFramebufferAttachmentParameteriv"));
    ASSERT_NE(query, nullptr);
    struct Case {
        const char *what;
        unsigned attachment, pname;
        int value;
    };
    const Case cases[] = {
        {"stencil buffer", GL_STENCIL_, OBJECT_TYPE, NONE},
        {"depth buffer", GL_DEPTH_, OBJECT_TYPE, FRAMEBUFFER_DEFAULT},
        {"depth bits", GL_DEPTH_, DEPTH_SIZE, 24},
        {"red bits", GL_BACK_LEFT_, RED_SIZE, 8},
        {"green bits", GL_BACK_LEFT_, GREEN_SIZE, 8},
        {"blue bits", GL_BACK_LEFT_, BLUE_SIZE, 8},
    };
    for (const Case &c : cases) {
        int value = -1;
        query(GL_FRAMEBUFFER_, c.attachment, c.pname, &value);
        EXPECT_EQ(value, c.value) << "the window's framebuffer: " << c.what;
    }
}

// ---- the pacing ----------------------------------------------------------------------------

long long monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Frames as the programs draw theirs (a clear, then EndDrawing), each tagged for the sleeps it
// asks for; frame `stall` is held up for stall_ms first. The calls of the whole run, and the
// longest time a frame but the stalled one took to draw (the machine's own hold-ups).
std::vector<SleepCall> paceFrames(int frames, int stall = -1, int stall_ms = 0, long long *longest_draw = nullptr)
{
    long long longest = 0;
    sleepCallsStart();
    for (int f = 0; f < frames; f++) {
        sleepCallsSetFrame(f);
        const long long start = monotonicNs();
        BeginDrawing();
        ClearBackground(RAYWHITE);
        if (f == stall) poll(nullptr, 0, stall_ms);  // no sleep call of its own
        rlDrawRenderBatchActive();
        if (f != stall) longest = std::max(longest, monotonicNs() - start);
        EndDrawing();
    }
    if (longest_draw) *longest_draw = longest;
    std::vector<SleepCall> calls(4096);
    calls.resize(std::min<std::size_t>(calls.size(), std::size_t(sleepCallsStop(calls.data(), int(calls.size())))));
    return calls;
}

// Whether the frames' sleeps are absolute deadlines on the monotonic clock, one a frame at most:
// none is relative, so a sleep's overrun cannot push the next frame back.
::testing::AssertionResult deadlineSleeps(const std::vector<SleepCall> &calls, int frames)
{
    std::vector<int> per_frame(frames);
    for (const SleepCall &c : calls) {
        if (!c.absolute || c.clock != CLOCK_MONOTONIC)
            return ::testing::AssertionFailure() << "frame " << c.frame << " sleeps " << c.ns << " ns "
                                                 << (c.absolute ? "absolute" : "from when it asked") << " on clock "
                                                 << c.clock << ", not to a deadline on the monotonic clock";
        if (++per_frame[c.frame] > 1) return ::testing::AssertionFailure() << "frame " << c.frame << " sleeps twice";
    }
    // A frame that ends after its deadline does not sleep; most end well before it.
    if (long(calls.size()) < frames * 3 / 4)
        return ::testing::AssertionFailure() << "only " << calls.size() << " of " << frames << " frames slept";
    return ::testing::AssertionSuccess();
}

TEST_F(OurRaylib, FramesSleepToDeadlinesOnePeriodApart)
{
    const int frames = 60;
    const std::vector<SleepCall> calls = paceFrames(frames);
    ASSERT_TRUE(deadlineSleeps(calls, frames));
    // Deadlines n frames apart are n periods apart: the sleeps' overruns are not added up.
    std::vector<long long> steps;
    for (std::size_t i = 1; i < calls.size(); i++)
        steps.push_back((calls[i].ns - calls[i - 1].ns) / (calls[i].frame - calls[i - 1].frame));
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    EXPECT_EQ(steps[steps.size() / 2], PERIOD_NS) << "the median step between two frames' deadlines";
}

// A frame held up for two and a half periods is made up by the frames after it, which start at
// least half a period apart (alike they take to draw, so alike they are presented), until the
// frames are back on the grid of deadlines they started on.
TEST_F(OurRaylib, ALateFrameIsMadeUpWithoutABurst)
{
    const int frames = 60, stall = 20;
    long long longest_draw = 0;
    const std::vector<SleepCall> calls = paceFrames(frames, stall, int(PERIOD_NS * 5 / 2 / 1000000), &longest_draw);
    ASSERT_TRUE(deadlineSleeps(calls, frames));
    for (std::size_t i = 1; i < calls.size(); i++)
        EXPECT_GE(calls[i].ns - calls[i - 1].ns, PERIOD_NS / 2)
            << "frames " << calls[i - 1].frame << " and " << calls[i].frame << " start too close";
    // Back on the grid: as many frames drawn as if none had been late. A frame the machine held
    // up for longer than the lag the pacing makes up (six periods) is a stall of its own, after
    // which the frames keep a grid of their own.
    const SleepCall &first = calls.front();
    auto off_grid = [&](const SleepCall &c) { return c.ns - first.ns - (c.frame - first.frame) * PERIOD_NS; };
    bool regained = false;
    for (std::size_t i = calls.size() > 10 ? calls.size() - 10 : 0; i < calls.size(); i++)
        regained |= off_grid(calls[i]) == 0;
    if (longest_draw < 5 * PERIOD_NS) {
        EXPECT_TRUE(regained) << "the last frame's deadline is off the grid by " << off_grid(calls.back()) << " ns";
    }
}

}  // namespace
