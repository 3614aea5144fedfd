#include "scene_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "picture.h"
#include "scene.h"

namespace {

struct V3 {
    double x, y, z;
};
V3 operator-(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator+(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator*(double s, V3 a)
{
    return {s * a.x, s * a.y, s * a.z};
}
double dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 cross(V3 a, V3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
V3 normalise(V3 a)
{
    return (1.0 / std::sqrt(dot(a, a))) * a;
}

// v turned by the rotation that q stands for: q v q* / |q|^2 (the same as for q normalised).
V3 rotate(Quat q, V3 v)
{
    const double n = double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z;
    if (n == 0.0) return v;
    const V3 u = {q.x, q.y, q.z};
    const V3 t = (2.0 / n) * cross(u, v);
    return v + double(q.w) * t + cross(u, t);
}

}  // namespace

std::vector<ScreenPoint> cubeOutline(Quat q)
{
    // The camera of the scene: at (3, 10, 10), looking at the origin, y up, 45 degrees high.
    const V3 eye = {3, 10, 10}, target = {0, 0, 0}, up = {0, 1, 0};
    const double fovy = 45.0 * M_PI / 180.0, aspect = double(WIDTH) / HEIGTH;
    const V3 forward = normalise(target - eye);
    const V3 right = normalise(cross(forward, up));
    const V3 upward = cross(right, forward);
    const double t = std::tan(fovy / 2);

    std::vector<ScreenPoint> points;
    for (int i = 0; i < 8; i++) {
        const V3 corner = {(i & 1 ? 1 : -1) * CUBE_WIDTH / 2.0, (i & 2 ? 1 : -1) * CUBE_HEIGHT / 2.0,
                           (i & 4 ? 1 : -1) * CUBE_LENGTH / 2.0};
        const V3 d = rotate(q, corner) - eye;
        const double depth = dot(d, forward);
        const double nx = dot(d, right) / (depth * t * aspect), ny = dot(d, upward) / (depth * t);
        points.push_back({(nx + 1) / 2 * WIDTH, (1 - ny) / 2 * HEIGTH});
    }

    // Convex hull (monotone chain), counter-clockwise in screen coordinates.
    std::sort(points.begin(), points.end(),
              [](ScreenPoint a, ScreenPoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto turn = [](ScreenPoint o, ScreenPoint a, ScreenPoint b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<ScreenPoint> hull(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); i++) {
        while (k >= 2 && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) k--;
        hull[k++] = points[i];
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i > 0; i--) {
        while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) k--;
        hull[k++] = points[i - 1];
    }
    hull.resize(k - 1);
    return hull;
}

bool insideOutline(const std::vector<ScreenPoint> &outline, double x, double y)
{
    int sign = 0;
    for (std::size_t i = 0; i < outline.size(); i++) {
        const ScreenPoint a = outline[i], b = outline[(i + 1) % outline.size()];
        const double c = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
        const int s = c > 0 ? 1 : (c < 0 ? -1 : 0);
        if (s == 0) continue;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

double distanceToOutline(const std::vector<ScreenPoint> &outline, double x, double y)
{
    double best = 1e30;
    for (std::size_t i = 0; i < outline.size(); i++) {
        const ScreenPoint a = outline[i], b = outline[(i + 1) % outline.size()];
        const double dx = b.x - a.x, dy = b.y - a.y;
        double s = ((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy);
        s = std::clamp(s, 0.0, 1.0);
        best = std::min(best, std::hypot(x - (a.x + s * dx), y - (a.y + s * dy)));
    }
    return best;
}

ScreenPoint outlineCentre(const std::vector<ScreenPoint> &outline)
{
    // Area centroid of the polygon.
    double area = 0, cx = 0, cy = 0;
    for (std::size_t i = 0; i < outline.size(); i++) {
        const ScreenPoint a = outline[i], b = outline[(i + 1) % outline.size()];
        const double c = a.x * b.y - b.x * a.y;
        area += c;
        cx += (a.x + b.x) * c;
        cy += (a.y + b.y) * c;
    }
    return {cx / (3 * area), cy / (3 * area)};
}

bool isCubePixel(const xh::RgbImage &screen, int x, int y)
{
    const std::uint8_t *p = &screen.pixels[3 * (std::size_t(y) * screen.width + x)];
    return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40;
}

OutlineMatch matchOutline(const xh::RgbImage &screen, const std::vector<ScreenPoint> &outline, ScreenBox ignored,
                          double tolerance)
{
    OutlineMatch m;
    double sx = 0, sy = 0;
    for (int y = 0; y < screen.height; y++) {
        for (int x = 0; x < screen.width; x++) {
            if (x >= ignored.x0 && x < ignored.x1 && y >= ignored.y0 && y < ignored.y1) continue;
            const double cx = x + 0.5, cy = y + 0.5;
            const bool drawn = isCubePixel(screen, x, y), expected = insideOutline(outline, cx, cy);
            if (drawn) {
                m.drawn++;
                sx += cx;
                sy += cy;
            }
            if (expected) m.expected++;
            if (drawn != expected && distanceToOutline(outline, cx, cy) > tolerance) m.misplaced++;
        }
    }
    if (m.drawn) {
        m.drawnCentreX = sx / m.drawn;
        m.drawnCentreY = sy / m.drawn;
    }
    return m;
}

bool isPictureColour(xh::Rgb p)
{
    for (const Color &c : PICTURE_PALETTE)
        if (p.r == c.r && p.g == c.g && p.b == c.b) return true;
    return false;
}

double pictureColourShare(const xh::RgbImage &screen, const std::vector<ScreenPoint> &outline)
{
    long inside = 0, coloured = 0;
    for (int y = 0; y < screen.height; y++) {
        for (int x = 0; x < screen.width; x++) {
            const double cx = x + 0.5, cy = y + 0.5;
            if (!insideOutline(outline, cx, cy) || distanceToOutline(outline, cx, cy) < 3) continue;
            inside++;
            coloured += isPictureColour(screen.At(x, y));
        }
    }
    return inside ? double(coloured) / inside : 0.0;
}

double drawnPictureShare(const xh::RgbImage &screen, ScreenBox ignored)
{
    long drawn = 0, coloured = 0;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            if (x >= ignored.x0 && x < ignored.x1 && y >= ignored.y0 && y < ignored.y1) continue;
            if (!isCubePixel(screen, x, y)) continue;
            drawn++;
            coloured += isPictureColour(screen.At(x, y));
        }
    return drawn ? double(coloured) / drawn : 0.0;
}
