// Where the scene's cube must appear on screen, computed from the camera, the cube and the
// orientation independently of raylib, and comparison with what was drawn.
#pragma once

#include <cstdint>
#include <vector>

#include "xharness.h"

struct Quat {
    float w, x, y, z;
};

struct ScreenPoint {
    double x, y;
};

// The cube's outline on a WIDTH x HEIGTH screen: the convex hull of its projected corners,
// the cube turned by q (used as a rotation even when not of unit length, except all zeros,
// which stands for no rotation), then seen through the scene's camera.
std::vector<ScreenPoint> cubeOutline(Quat q);

bool insideOutline(const std::vector<ScreenPoint> &outline, double x, double y);
// Distance of (x, y) from the outline's border.
double distanceToOutline(const std::vector<ScreenPoint> &outline, double x, double y);
ScreenPoint outlineCentre(const std::vector<ScreenPoint> &outline);

// The picture is made of saturated colours only, while the background, the caption and Dear
// ImGui's dark window are greys: a saturated pixel is a cube pixel.
bool isCubePixel(const xh::RgbImage &screen, int x, int y);

// A screen area left out of a comparison (the panel's window, which is drawn over the cube).
struct ScreenBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct OutlineMatch {
    long drawn = 0;      // cube pixels on screen
    long expected = 0;   // pixels inside the computed outline
    long misplaced = 0;  // pixels that disagree farther than the tolerance from the border
    double drawnCentreX = 0, drawnCentreY = 0;
};

// Compares the drawn cube with the computed outline, ignoring a band of tolerance pixels
// around the outline's border (rounding) and the ignored box.
OutlineMatch matchOutline(const xh::RgbImage &screen, const std::vector<ScreenPoint> &outline, ScreenBox ignored = {},
                          double tolerance = 2.0);

bool isPictureColour(xh::Rgb p);

// Share of cube pixels (inside the outline, away from its border) that have one of the
// picture's colours exactly.
double pictureColourShare(const xh::RgbImage &screen, const std::vector<ScreenPoint> &outline);
// The same over every pixel drawn in a cube's colours, wherever it is, but for the ignored box.
double drawnPictureShare(const xh::RgbImage &screen, ScreenBox ignored = {});
