// The cube's texture: palette and layout shared by assets/make_picture.cpp and by the tests
// that look for these colours in screenshots.
#pragma once

#include "raylib.h"

// A power of two, so the texture can be mipmapped.
constexpr int PICTURE_SIZE = 512;
// Each edge owns a band this wide, mitred at the corners, so an edge is known by colour alone.
constexpr int PICTURE_BAND = 64;

// Strongly saturated and far from the window background, light grey and Dear ImGui's dark
// greys, so cube pixels stand out from everything else on screen.
constexpr Color PICTURE_TOP_COLOR = {220, 20, 20, 255};     // red
constexpr Color PICTURE_RIGHT_COLOR = {0, 160, 60, 255};    // green
constexpr Color PICTURE_BOTTOM_COLOR = {20, 60, 220, 255};  // blue
constexpr Color PICTURE_LEFT_COLOR = {255, 210, 0, 255};    // yellow

// Quadrants of the inside, between the bands.
constexpr Color PICTURE_TOP_LEFT_COLOR = {255, 110, 0, 255};       // orange
constexpr Color PICTURE_TOP_RIGHT_COLOR = {0, 210, 230, 255};      // cyan
constexpr Color PICTURE_BOTTOM_LEFT_COLOR = {230, 0, 170, 255};    // magenta
constexpr Color PICTURE_BOTTOM_RIGHT_COLOR = {150, 230, 60, 255};  // lime

// The arrow and the letter: dark on every quadrant, yet not a grey.
constexpr Color PICTURE_INK_COLOR = {80, 0, 120, 255};

// An arrow pointing at the top edge, in the left half.
constexpr int PICTURE_ARROW_CENTER_X = 160;
constexpr int PICTURE_ARROW_TIP_Y = 84;
constexpr int PICTURE_ARROW_HEAD_Y = 204;  // where the head meets the shaft
constexpr int PICTURE_ARROW_HEAD_HALF = 86;
constexpr int PICTURE_ARROW_SHAFT_HALF = 38;
constexpr int PICTURE_ARROW_END_Y = 424;

// A letter F in the right half: no turn or mirror of it looks like itself.
constexpr Rectangle PICTURE_F_STEM = {284, 92, 56, 332};
constexpr Rectangle PICTURE_F_TOP = {284, 92, 144, 56};
constexpr Rectangle PICTURE_F_MIDDLE = {284, 228, 116, 54};

// All colours the picture is made of.
constexpr Color PICTURE_PALETTE[] = {
    PICTURE_TOP_COLOR,         PICTURE_RIGHT_COLOR,        PICTURE_BOTTOM_COLOR,
    PICTURE_LEFT_COLOR,        PICTURE_TOP_LEFT_COLOR,     PICTURE_TOP_RIGHT_COLOR,
    PICTURE_BOTTOM_LEFT_COLOR, PICTURE_BOTTOM_RIGHT_COLOR, PICTURE_INK_COLOR,
};
