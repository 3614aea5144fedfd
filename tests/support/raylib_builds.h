// The builds of raylib a program can be run on, to see what the bootstrap's build settings
// change: raylib with its own defaults (build/deps/reference), the same with the stencil-free
// window alone (tests/support/no_stencil_preload.c), and the programs' own build (patches/).
#pragma once

#include <string>
#include <vector>

#include "raylib.h"  // Vector4
#include "session.h"

struct RaylibBuild {
    std::string name;        // "defaults", "no_stencil", "own"
    std::string libraryDir;  // on LD_LIBRARY_PATH, ahead of the programs' RUNPATH; empty: their own
    std::string preload;     // LD_PRELOAD; may be empty
};

// Orientations whose frames are compared: the panel and the cube fill the frame differently.
struct FrameOrientation {
    const char *name;
    Vector4 q;  // x, y, z, w as raylib keeps them
};
extern const FrameOrientation FRAME_ORIENTATIONS[3];

// The three, in the order the changes came; empty with why when the reference build is missing
// (make deps builds it).
std::vector<RaylibBuild> raylibBuilds(std::string &why);

// startSession with program on build, preload (when given) loaded as well.
bool startSessionOn(Session &session, const std::string &program, const RaylibBuild &build, const std::string &preload,
                    std::string &why);

// The screen of corvane-control on build once it shows the readings from a board at /dev/ttyACM1
// (in the private /dev), the last of them on the cube and up to 200 in the history, and has
// drawn them a few times.
bool controlFrame(const std::string &control, const RaylibBuild &build, const std::vector<Vector4> &readings,
                  xh::RgbImage &screen, std::string &why);

// Histories whose frames are compared: the readings of a tumble, more than the history holds,
// and one with a few readings too wide for the panel, out of view among the others.
struct FrameHistory {
    const char *name;
    std::vector<Vector4> readings;  // x, y, z, w as raylib keeps them
};
std::vector<FrameHistory> frameHistories();

// How many pixels differ between two screens of the same size (all of them when the sizes differ).
long differingPixels(const xh::RgbImage &a, const xh::RgbImage &b);
