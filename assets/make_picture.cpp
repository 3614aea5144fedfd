// Draws the cube's texture (assets/zozuvivuzura.png) with raylib's CPU image functions only,
// so it runs without a display and always writes the same bytes.
//   make_picture OUTPUT.png

#include "picture.h"

#include <stdio.h>

static Image GenPicture(void)
{
    Image image = GenImageColor(PICTURE_SIZE, PICTURE_SIZE, PICTURE_TOP_LEFT_COLOR);

    // Each edge gets a full band; the corner squares are split along their diagonal so that
    // no edge looks longer than another. Pixels on a diagonal go to the top or bottom band.
    const int n = PICTURE_SIZE, b = PICTURE_BAND, e = PICTURE_SIZE - PICTURE_BAND;
    ImageDrawRectangle(&image, 0, 0, b, n, PICTURE_LEFT_COLOR);
    ImageDrawRectangle(&image, e, 0, b, n, PICTURE_RIGHT_COLOR);
    ImageDrawRectangle(&image, b, 0, e - b, b, PICTURE_TOP_COLOR);
    ImageDrawRectangle(&image, b, e, e - b, b, PICTURE_BOTTOM_COLOR);
    const float lo = 0, in0 = (float)(b - 1), in1 = (float)e, hi = (float)(n - 1);
    ImageDrawTriangle(&image, {lo, lo}, {in0, in0}, {in0, lo}, PICTURE_TOP_COLOR);
    ImageDrawTriangle(&image, {in1, lo}, {in1, in0}, {hi, lo}, PICTURE_TOP_COLOR);
    ImageDrawTriangle(&image, {lo, hi}, {in0, hi}, {in0, in1}, PICTURE_BOTTOM_COLOR);
    ImageDrawTriangle(&image, {in1, in1}, {in1, hi}, {hi, hi}, PICTURE_BOTTOM_COLOR);

    const int q = (n - 2 * b) / 2;
    ImageDrawRectangle(&image, b, b, q, q, PICTURE_TOP_LEFT_COLOR);
    ImageDrawRectangle(&image, b + q, b, q, q, PICTURE_TOP_RIGHT_COLOR);
    ImageDrawRectangle(&image, b, b + q, q, q, PICTURE_BOTTOM_LEFT_COLOR);
    ImageDrawRectangle(&image, b + q, b + q, q, q, PICTURE_BOTTOM_RIGHT_COLOR);

    const float x = (float)PICTURE_ARROW_CENTER_X;
    const float head = (float)PICTURE_ARROW_HEAD_Y;
    ImageDrawTriangle(&image, {x, (float)PICTURE_ARROW_TIP_Y}, {x - PICTURE_ARROW_HEAD_HALF, head},
                      {x + PICTURE_ARROW_HEAD_HALF, head}, PICTURE_INK_COLOR);
    ImageDrawRectangle(&image, PICTURE_ARROW_CENTER_X - PICTURE_ARROW_SHAFT_HALF, PICTURE_ARROW_HEAD_Y,
                       2 * PICTURE_ARROW_SHAFT_HALF, PICTURE_ARROW_END_Y - PICTURE_ARROW_HEAD_Y, PICTURE_INK_COLOR);

    ImageDrawRectangleRec(&image, PICTURE_F_STEM, PICTURE_INK_COLOR);
    ImageDrawRectangleRec(&image, PICTURE_F_TOP, PICTURE_INK_COLOR);
    ImageDrawRectangleRec(&image, PICTURE_F_MIDDLE, PICTURE_INK_COLOR);

    // Opaque everywhere: no alpha channel keeps the file small.
    ImageFormat(&image, PIXELFORMAT_UNCOMPRESSED_R8G8B8);
    return image;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_picture OUTPUT.png\n");
        return 2;
    }
    SetTraceLogLevel(LOG_WARNING);

    Image image = GenPicture();
    bool written = ExportImage(image, argv[1]);
    UnloadImage(image);
    if (!written) {
        fprintf(stderr, "make_picture: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
