// The scene both programs show: a fixed camera looking at a textured 4 x 4 x 4 cube at the
// origin, over a light background with a one-line caption.
#pragma once

#include "raylib.h"

constexpr int WIDTH = 1280;
constexpr int HEIGTH = 720;
constexpr const char *WINDOW_TITLE = "Corvane Control";
constexpr int TARGET_FPS = 60;

constexpr const char *PICTURE_FILE = "zozuvivuzura.png";
constexpr const char *CAPTION = "Orientation of the board, live";
constexpr int CAPTION_X = 190;
constexpr int CAPTION_Y = 200;
constexpr int CAPTION_SIZE = 20;

constexpr Vector3 CUBE_POSITION = {0.0f, 0.0f, 0.0f};
constexpr float CUBE_WIDTH = 4.0f;
constexpr float CUBE_HEIGHT = 4.0f;
constexpr float CUBE_LENGTH = 4.0f;

// Printed when InitWindow failed, after the reader was stopped; the program then returns 1.
constexpr const char *NO_WINDOW_LINE = "No window could be opened (no display at DISPLAY or WAYLAND_DISPLAY?)\n";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Else the first open of
// the program (the serial line, the X connection) would become its standard output.
void openStandardDescriptors();

// llvmpipe, Mesa's software rasteriser, runs a thread a core by default: for this window that
// much hand-off costs more than it saves. The cheapest count that keeps 60 frames a second and
// their intervals, measured by bench_frames threads (docs/bench.md).
constexpr int SOFTWARE_RENDERING_THREADS = 2;

// Sends raylib's log to standard error, then InitWindow with the fixed size and title, then the
// frame-rate target. On more than one core, llvmpipe gets SOFTWARE_RENDERING_THREADS unless
// LP_NUM_THREADS says otherwise, and says so in one log line when it renders; a GPU's driver
// reads no LP_NUM_THREADS. The depth test passes only nearer fragments. False when no window
// could be opened.
bool openWindow();

Camera3D sceneCamera();

// The cube mesh as a model; an invalid model is reported and used all the same.
Model loadCubeModel();

// Loads the picture from the working directory into map 0 of the model's first material.
// A missing picture is not an error: raylib logs it and the cube is drawn without it.
Texture2D loadCubeTexture(Model &model);

// Background and caption, drawn before the 3D scene so the cube covers the caption.
void drawBackdrop();
