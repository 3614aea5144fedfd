// Makes the menu icon, corvane.png in the standard hicolor sizes, from the cube's picture with
// raylib's CPU image functions, so it runs without a display.
//   make_icons PICTURE.png OUTPUT_DIR     writes OUTPUT_DIR/NxN/apps/corvane.png

#include "raylib.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

static const int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_icons PICTURE.png OUTPUT_DIR\n");
        return 2;
    }
    SetTraceLogLevel(LOG_WARNING);
    Image picture = LoadImage(argv[1]);
    if (picture.data == NULL || picture.width != picture.height) {
        fprintf(stderr, "make_icons: %s is not a square picture\n", argv[1]);
        return 1;
    }
    ImageFormat(&picture, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);

    int failed = 0;
    for (int size : ICON_SIZES) {
        const std::string dir = std::string(argv[2]) + "/" + std::to_string(size) + "x" + std::to_string(size);
        mkdir(argv[2], 0755);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/apps").c_str(), 0755);

        // Resampled, not point-sampled: the small sizes keep the bands' colours, not stray pixels.
        Image icon = ImageCopy(picture);
        if (size != icon.width) ImageResize(&icon, size, size);
        const std::string path = dir + "/apps/corvane.png";
        if (!ExportImage(icon, path.c_str())) {
            fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
            failed = 1;
        }
        UnloadImage(icon);
    }
    UnloadImage(picture);
    return failed;
}
