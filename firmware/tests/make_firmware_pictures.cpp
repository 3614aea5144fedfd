// The README's pictures for firmware authors, made under Xvfb:
//   DIR/axes.png      the scene at the identity reading, drawn with the programs' own camera
//                     and cube, its axes marked;
//   DIR/firmware.png  corvane-control driven by the MPU-6050 sketch on the simulated Uno.
//   make_firmware_pictures DIR
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "avrsim.h"
#include "fakedev.h"
#include "raylib.h"
#include "scene.h"
#include "session.h"

static void label(Camera3D camera, Vector3 at, const char *text, Color colour)
{
    const Vector2 p = GetWorldToScreen(at, camera);
    const int size = 28, w = MeasureText(text, size);
    DrawRectangle(int(p.x) - w / 2 - 8, int(p.y) - size / 2 - 5, w + 16, size + 10, Fade(WHITE, 0.85f));
    DrawText(text, int(p.x) - w / 2, int(p.y) - size / 2, size, colour);
}

static void arrow(Vector3 direction, Color colour)
{
    const Vector3 end = {direction.x * 4.6f, direction.y * 4.6f, direction.z * 4.6f};
    const Vector3 tip = {direction.x * 5.6f, direction.y * 5.6f, direction.z * 5.6f};
    DrawCylinderEx({0, 0, 0}, end, 0.08f, 0.08f, 16, colour);
    DrawCylinderEx(end, tip, 0.3f, 0.0f, 24, colour);
}

static bool axesPicture(const std::string &path)
{
    xh::Xvfb server;
    if (!xh::StartXvfb(&server)) return false;
    setenv("DISPLAY", server.display.c_str(), 1);
    SetTraceLogLevel(LOG_WARNING);
    openWindow();
    const Camera3D camera = sceneCamera();
    Model model = loadCubeModel();
    Texture2D texture = LoadTexture(PICTURE_SOURCE);
    model.materials[0].maps[MATERIAL_MAP_DIFFUSE].texture = texture;
    const Color red = {200, 30, 30, 255}, green = {20, 150, 40, 255}, blue = {30, 70, 220, 255};
    for (int frame = 0; frame < 3; frame++) {
        BeginDrawing();
        ClearBackground(RAYWHITE);
        BeginMode3D(camera);
        DrawModel(model, CUBE_POSITION, 1.0f, WHITE);
        // The face the +Z axis leaves through, outlined: the one toward the viewer.
        const float h = CUBE_WIDTH / 2 + 0.01f;
        const Vector3 c[4] = {{-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}};
        for (int i = 0; i < 4; i++) DrawCylinderEx(c[i], c[(i + 1) % 4], 0.06f, 0.06f, 8, blue);
        arrow({1, 0, 0}, red);
        arrow({0, 1, 0}, green);
        arrow({0, 0, 1}, blue);
        EndMode3D();
        label(camera, {6.3f, 0, 0}, "+X", red);
        label(camera, {1.0f, 5.4f, 0}, "+Y", green);
        label(camera, {1.1f, 0, 5.4f}, "+Z", blue);
        label(camera, {0, -0.6f, h}, "+Z face", blue);
        const char *lines[] = {"The identity reading,",
                               "w = 1, x = y = z = 0,",
                               "as corvane-control shows it:",
                               "",
                               "+X to the right",
                               "+Y up",
                               "+Z toward you, down",
                               "     the screen",
                               "",
                               "right-handed: a positive",
                               "turn about +X tips +Y",
                               "toward +Z"};
        for (int i = 0; i < 12; i++) DrawText(lines[i], 40, 200 + 30 * i, 24, DARKGRAY);
        EndDrawing();
    }
    Image shot = LoadImageFromScreen();
    const bool ok = ExportImage(shot, path.c_str());
    UnloadImage(shot);
    UnloadTexture(texture);
    UnloadModel(model);
    CloseWindow();
    xh::StopXvfb(&server);
    return ok;
}

static bool firmwarePicture(const std::string &path)
{
    std::string why;
    const int master = fakedevCreatePty("/dev/ttyACM1", why);
    if (master < 0) {
        std::fprintf(stderr, "make_firmware_pictures: %s\n", why.c_str());
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    Session session;
    if (!startSession(session, CORVANE_CONTROL, true, why)) {
        std::fprintf(stderr, "make_firmware_pictures: %s\n", why.c_str());
        endSession(session);
        return false;
    }
    // The MPU-6050 sketch, shot during the turn about +Y.
    std::atomic<double> simulated{0};
    std::atomic<bool> stop{false};
    SimOptions options;
    options.elf = std::string(FIRMWARE_DIR) + "/uno-mpu6050/uno-mpu6050.elf";
    options.sensor = SENSOR_MPU6050;
    options.seconds = motionSeconds(options.motion);
    options.paced = true;
    options.onByte = [&](std::uint8_t b, double t) {
        (void)!write(master, &b, 1);
        simulated = t;
    };
    options.stop = [&] { return stop.load(); };
    SimResult result;
    std::thread board([&] { simRun(options, result); });
    while (simulated < 3.7 && result.error.empty()) xh::SleepMs(5);
    xh::SleepMs(50);
    xh::RgbImage screen;
    const bool ok = grabScreen(session, screen) && xh::SavePng(screen, path.c_str());
    stop = true;
    board.join();
    endSession(session);
    fakedevHangUp(master);
    if (!result.error.empty()) std::fprintf(stderr, "make_firmware_pictures: %s\n", result.error.c_str());
    return ok && result.error.empty();
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_firmware_pictures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string why;
    if (!fakedevEnter(why)) {  // while this is the only thread
        std::fprintf(stderr, "make_firmware_pictures: no private /dev: %s\n", why.c_str());
        return 1;
    }
    bool ok = axesPicture(dir + "/axes.png");
    ok = firmwarePicture(dir + "/firmware.png") && ok;
    return ok ? 0 : 1;
}
