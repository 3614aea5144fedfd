#include "raylib_builds.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "board.h"
#include "emulator.h"
#include "fakedev.h"
#include "packet.h"

static const float C = std::cos(float(M_PI) / 12), S = std::sin(float(M_PI) / 12);
const FrameOrientation FRAME_ORIENTATIONS[3] = {
    {"upright", {0, 0, 0, 1}},
    {"turned_30_degrees_about_x", {S, 0, 0, C}},
    {"tumbled", {0.36f, 0.48f, 0.6f, 0.52f}},  // not unit: drawn as the program draws it
};

std::vector<RaylibBuild> raylibBuilds(std::string &why)
{
    if (access(REFERENCE_RAYLIB_DIR "/libraylib.so.600", R_OK) != 0) {
        why = "no raylib with its defaults at " REFERENCE_RAYLIB_DIR " (scripts/bootstrap.sh builds it)";
        return {};
    }
    return {{"defaults", REFERENCE_RAYLIB_DIR, ""},
            {"no_stencil", REFERENCE_RAYLIB_DIR, NO_STENCIL_PRELOAD},
            {"own", "", ""}};
}

// Sets or clears one variable of the environment the next child inherits.
static void setOrClear(const char *name, const std::string &value)
{
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
}

bool startSessionOn(Session &session, const std::string &program, const RaylibBuild &build, const std::string &preload,
                    std::string &why)
{
    std::string preloads = build.preload;
    if (!preload.empty()) preloads += (preloads.empty() ? "" : ":") + preload;
    // Only the program and its Xvfb start meanwhile; neither build nor preload touches Xvfb.
    setOrClear("LD_LIBRARY_PATH", build.libraryDir);
    setOrClear("LD_PRELOAD", preloads);
    const bool started = startSession(session, program, true, why);
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("LD_PRELOAD");
    if (!started) return false;
    // Loaded from where it was asked, or the comparison would compare a build with itself.
    std::ifstream maps("/proc/" + std::to_string(session.child.pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    std::vector<std::string> expected;
    if (!build.libraryDir.empty()) expected.push_back(build.libraryDir + "/libraylib.so");
    if (!build.preload.empty()) expected.push_back(build.preload);
    for (const std::string &file : expected)
        if (mapped.find(file) == std::string::npos) {
            why = program + " did not load " + file;
            return false;
        }
    return true;
}

bool controlFrame(const std::string &control, const RaylibBuild &build, const std::vector<Vector4> &readings,
                  xh::RgbImage &screen, std::string &why)
{
    const int board = plugBoard(why);
    if (board < 0) return false;
    Session session;
    bool ok = startSessionOn(session, control, build, "", why);
    if (ok) {
        std::vector<std::uint8_t> stream;
        for (const Vector4 &q : readings) {
            const std::vector<std::uint8_t> packet = encodePacket(q.w, q.x, q.y, q.z);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        writeAll(board, stream);
        ok = waitForLines(session, "w: ", readings.size(), 10000);
        if (!ok) why = "not every reading line from " + control;
    }
    if (ok) {
        xh::SleepMs(400);  // a few frames
        ok = grabScreen(session, screen);
        if (!ok) why = "cannot grab the screen";
    }
    endSession(session);
    fakedevHangUp(board);
    return ok;
}

std::vector<FrameHistory> frameHistories()
{
    EmulatorOptions tumble;
    std::vector<Vector4> readings;
    for (long long k = 0; k < 250; k++) {
        float q[4];
        emulatorQuaternion(tumble, 40 * k, q);
        readings.push_back({q[1], q[2], q[3], q[0]});
    }
    // Neither among the first lines nor among the last: out of view, wherever the view is.
    std::vector<Vector4> wide(readings.begin(), readings.begin() + 100);
    wide.insert(wide.end(), 10, Vector4{-1234.5678f, 98765.4375f, -0.5f, 123456.7890f});
    wide.insert(wide.end(), readings.begin() + 100, readings.begin() + 200);
    return {{"tumble", readings}, {"wide_lines_out_of_view", wide}};
}

long differingPixels(const xh::RgbImage &a, const xh::RgbImage &b)
{
    if (a.width != b.width || a.height != b.height) return long(a.width) * a.height;
    long n = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            const xh::Rgb p = a.At(x, y), r = b.At(x, y);
            n += p.r != r.r || p.g != r.g || p.b != r.b;
        }
    return n;
}
