// The committed cube texture: made by assets/make_picture, and telling every turn and mirror of
// a face apart by colour and by its dark mark alone.

#include "picture.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

static const char *kCommitted = SOURCE_DIR "/assets/zozuvivuzura.png";

static bool SameColor(Color a, Color b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

static constexpr int Distance2(Color a, Color b)
{
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// Runs the tool in a fresh directory with `args` appended; returns its exit status.
struct ToolRun {
    std::string dir;
    int status;
};

static ToolRun RunTool(const std::string &args)
{
    const std::string dir = makeTempDir("picture");
    if (dir.empty()) return {"", -1};
    SpawnOptions o;
    o.stdio = {STDIO_INHERIT, STDIO_INHERIT, STDIO_FILE};
    o.err = "/dev/null";
    o.workdir = dir.c_str();
    bool bySignal = false;
    const int status =
        waitExit(startProcess({"/bin/sh", "-c", "'" MAKE_PICTURE "' " + args}, o), -1, nullptr, &bySignal);
    return {dir, bySignal ? -1 : status};
}

TEST(PictureTool, RegeneratesTheCommittedFileByteForByte)
{
    ToolRun run = RunTool("out.png");
    ASSERT_EQ(run.status, 0);
    std::string made = slurp(run.dir + "/out.png");
    std::string committed = slurp(kCommitted);
    std::filesystem::remove_all(run.dir);
    ASSERT_FALSE(committed.empty()) << kCommitted;
    EXPECT_TRUE(made == committed) << "run `make picture` and commit assets/zozuvivuzura.png";
}

TEST(PictureTool, FailsOnBadArgumentsWithoutWritingAFile)
{
    const char *cases[] = {
        "",                     // no output named
        "a.png b.png",          // more than one
        "missing/dir/out.png",  // directory does not exist
        "out.txt",              // not a picture format
    };
    for (const char *args : cases) {
        SCOPED_TRACE(args);
        ToolRun run = RunTool(args);
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(std::filesystem::is_empty(run.dir));
        std::filesystem::remove_all(run.dir);
    }
}

// The committed picture as one Color per pixel, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<Color> pixels;
};

static const Picture &Committed()
{
    static Picture picture = [] {
        Picture p;
        SetTraceLogLevel(LOG_WARNING);
        Image image = LoadImage(kCommitted);
        if (image.data) {
            Color *colors = LoadImageColors(image);
            p.width = image.width;
            p.height = image.height;
            p.pixels.assign(colors, colors + image.width * image.height);
            UnloadImageColors(colors);
        }
        UnloadImage(image);
        return p;
    }();
    return picture;
}

static Color At(const Picture &p, int x, int y)
{
    return p.pixels[y * p.width + x];
}

TEST(Picture, IsASquarePowerOfTwoMadeOfThePaletteOnly)
{
    const Picture &p = Committed();
    ASSERT_EQ(p.width, PICTURE_SIZE);
    ASSERT_EQ(p.height, PICTURE_SIZE);

    // Screenshot tests look for exactly these colours.
    for (size_t i = 0; i < p.pixels.size(); i++) {
        bool known = std::any_of(std::begin(PICTURE_PALETTE), std::end(PICTURE_PALETTE),
                                 [&](Color c) { return SameColor(c, p.pixels[i]); });
        ASSERT_TRUE(known) << "pixel " << i % p.width << "," << i / p.width;
    }
}

// Saturation keeps every colour off the background (245), light grey (200) and the panel's
// dark greys; distance lets a test name a colour despite texture filtering.
static constexpr bool PaletteIsSaturatedAndOpaque()
{
    for (Color c : PICTURE_PALETTE)
        if (std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) < 60 || c.a != 255) return false;
    return true;
}

static constexpr bool PaletteColoursStandApart()
{
    const int count = (int)(sizeof(PICTURE_PALETTE) / sizeof(PICTURE_PALETTE[0]));
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (Distance2(PICTURE_PALETTE[i], PICTURE_PALETTE[j]) < 80 * 80) return false;
    return true;
}

static_assert((PICTURE_SIZE & (PICTURE_SIZE - 1)) == 0, "the picture's size is a power of two");
static_assert(PaletteIsSaturatedAndOpaque(), "every palette colour is opaque and stands apart from the greys");
static_assert(PaletteColoursStandApart(), "palette colours lie at least 80 apart");

struct Region {
    const char *name;
    Color color;
    Rectangle home;
    Rectangle core;
    float coreShare;
};

// Each colour lives only in its home, and fills at least coreShare of its core.
TEST(Picture, EachRegionHoldsItsColour)
{
    const float s = PICTURE_SIZE, b = PICTURE_BAND, h = s / 2;
    const Region regions[] = {
        // Bands: solid between the mitred corners.
        {"top", PICTURE_TOP_COLOR, {0, 0, s, b}, {b, 0, s - 2 * b, b}, 1.0f},
        {"bottom", PICTURE_BOTTOM_COLOR, {0, s - b, s, b}, {b, s - b, s - 2 * b, b}, 1.0f},
        {"left", PICTURE_LEFT_COLOR, {0, 0, b, s}, {0, b, b, s - 2 * b}, 1.0f},
        {"right", PICTURE_RIGHT_COLOR, {s - b, 0, b, s}, {s - b, b, b, s - 2 * b}, 1.0f},
        // Quadrants: the mark covers part of each, but not most.
        {"top left", PICTURE_TOP_LEFT_COLOR, {b, b, h - b, h - b}, {b, b, h - b, h - b}, 0.5f},
        {"top right", PICTURE_TOP_RIGHT_COLOR, {h, b, h - b, h - b}, {h, b, h - b, h - b}, 0.5f},
        {"bottom left", PICTURE_BOTTOM_LEFT_COLOR, {b, h, h - b, h - b}, {b, h, h - b, h - b}, 0.5f},
        {"bottom right", PICTURE_BOTTOM_RIGHT_COLOR, {h, h, h - b, h - b}, {h, h, h - b, h - b}, 0.5f},
    };
    const Picture &p = Committed();
    ASSERT_EQ(p.width, PICTURE_SIZE);
    for (const Region &r : regions) {
        SCOPED_TRACE(r.name);
        int inCore = 0, strays = 0;
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width; x++) {
                if (!SameColor(At(p, x, y), r.color)) continue;
                Vector2 point = {(float)x, (float)y};
                if (!CheckCollisionPointRec(point, r.home)) strays++;
                if (CheckCollisionPointRec(point, r.core)) inCore++;
            }
        EXPECT_EQ(strays, 0);
        EXPECT_GE(inCore, r.coreShare * r.core.width * r.core.height);
    }
}

// A mask of the picture: one value per cell, compared under the symmetries of a square.
struct Mask {
    int size;
    std::vector<int> cells;
};

static Mask FullColours(const Picture &p)
{
    Mask m = {p.width, {}};
    for (Color c : p.pixels) m.cells.push_back((c.r << 16) | (c.g << 8) | c.b);
    return m;
}

// The dark mark alone, shrunk by majority vote as a far-away cube shows it.
static Mask InkAtSize(const Picture &p, int size)
{
    const int step = p.width / size;
    Mask m = {size, std::vector<int>(size * size, 0)};
    for (int cy = 0; cy < size; cy++)
        for (int cx = 0; cx < size; cx++) {
            int ink = 0;
            for (int y = cy * step; y < (cy + 1) * step; y++)
                for (int x = cx * step; x < (cx + 1) * step; x++) ink += SameColor(At(p, x, y), PICTURE_INK_COLOR);
            m.cells[cy * size + cx] = (2 * ink > step * step);
        }
    return m;
}

TEST(Picture, NoTurnOrMirrorLooksTheSame)
{
    using Map = std::function<void(int n, int x, int y, int *tx, int *ty)>;
    struct Symmetry {
        const char *name;
        Map map;
    };
    const Symmetry symmetries[] = {
        {"turn 90",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = n - 1 - y;
             *ty = x;
         }},
        {"turn 180",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = n - 1 - x;
             *ty = n - 1 - y;
         }},
        {"turn 270",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = y;
             *ty = n - 1 - x;
         }},
        {"mirror left-right",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = n - 1 - x;
             *ty = y;
         }},
        {"mirror up-down",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = x;
             *ty = n - 1 - y;
         }},
        {"mirror diagonal",
         [](int, int x, int y, int *tx, int *ty) {
             *tx = y;
             *ty = x;
         }},
        {"mirror anti-diagonal",
         [](int n, int x, int y, int *tx, int *ty) {
             *tx = n - 1 - y;
             *ty = n - 1 - x;
         }},
    };
    const Picture &p = Committed();
    ASSERT_EQ(p.width, PICTURE_SIZE);
    struct View {
        const char *name;
        Mask mask;
        double minChanged;
    };
    const View views[] = {
        {"colours", FullColours(p), 0.5},
        {"ink at 32 px", InkAtSize(p, 32), 0.05},
        {"ink at 16 px", InkAtSize(p, 16), 0.04},
    };
    for (const View &v : views)
        for (const Symmetry &s : symmetries) {
            SCOPED_TRACE(std::string(v.name) + ", " + s.name);
            const int n = v.mask.size;
            int changed = 0;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    int tx, ty;
                    s.map(n, x, y, &tx, &ty);
                    changed += v.mask.cells[y * n + x] != v.mask.cells[ty * n + tx];
                }
            EXPECT_GE(changed, v.minChanged * n * n);
        }
}

// Thin strokes vanish when the texture is minified; bold ones keep their share of the face.
TEST(Picture, MarkSurvivesShrinking)
{
    const Picture &p = Committed();
    ASSERT_EQ(p.width, PICTURE_SIZE);
    double full =
        std::count_if(p.pixels.begin(), p.pixels.end(), [](Color c) { return SameColor(c, PICTURE_INK_COLOR); });
    full /= p.pixels.size();
    EXPECT_GT(full, 0.12) << "mark too small to see";
    for (int size : {32, 16, 8}) {
        Mask m = InkAtSize(p, size);
        double shrunk = (double)std::count(m.cells.begin(), m.cells.end(), 1) / m.cells.size();
        EXPECT_GT(shrunk, 0.7 * full) << size << " px";
    }
}

// The arrow in the left half narrows to a single tip nearest the top band.
TEST(Picture, ArrowPointsAtTheTopEdge)
{
    const Picture &p = Committed();
    ASSERT_EQ(p.width, PICTURE_SIZE);
    std::vector<int> width(p.height, 0);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width / 2; x++) width[y] += SameColor(At(p, x, y), PICTURE_INK_COLOR);

    auto inked = [](int w) { return w > 0; };
    int first = (int)(std::find_if(width.begin(), width.end(), inked) - width.begin());
    int last = (int)(width.rend() - std::find_if(width.rbegin(), width.rend(), inked)) - 1;
    int widest = (int)(std::max_element(width.begin(), width.end()) - width.begin());
    ASSERT_LT(first, last);
    EXPECT_LE(width[first], 3);
    EXPECT_LT(widest - first, last - widest) << "the head is at the far end";
    EXPECT_GT(width[widest], 2 * width[last]) << "head no wider than the shaft";
    EXPECT_LT(first, PICTURE_BAND + PICTURE_BAND / 2) << "tip not near the top band";
}
