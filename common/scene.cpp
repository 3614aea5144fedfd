#include "scene.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "rlgl.h"

void openStandardDescriptors()
{
    // In order: open() takes the lowest free descriptor, which is the one just found closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
}

// raylib's own format ("INFO: ..."), one write per line. Standard output then carries only the
// program's lines, which a user who redirects it expects, and none is cut by a log line.
static void traceToStandardError(int level, const char *text, va_list args)
{
    static const char *const PREFIX[] = {"", "TRACE: ", "DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "FATAL: ", ""};
    char line[1024];
    const char *prefix = level >= LOG_ALL && level <= LOG_NONE ? PREFIX[level] : "";
    int n = std::snprintf(line, sizeof line, "%s", prefix);
    const int rest = std::vsnprintf(line + n, sizeof line - std::size_t(n), text, args);
    if (rest > 0) n += rest;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;  // a longer line is cut, never split
    line[n++] = '\n';
    for (int done = 0; done < n;) {
        const ssize_t w = write(STDERR_FILENO, line + done, std::size_t(n - done));
        if (w > 0) done += int(w);
        else if (w < 0 && errno == EINTR) continue;
        else break;
    }
    // raylib exits on a fatal line only when it prints the line itself.
    if (level == LOG_FATAL) std::exit(EXIT_FAILURE);
}

// GL through rlgl's loader: the enum values and the calls made here.
constexpr unsigned GL_RENDERER_ = 0x1F01, GL_LESS_ = 0x0201;

bool openWindow()
{
    SetTraceLogCallback(traceToStandardError);
    // Read by llvmpipe alone, as it makes the window's context, and never set over the user's own.
    const bool choose_threads = !std::getenv("LP_NUM_THREADS") && sysconf(_SC_NPROCESSORS_ONLN) > 1;
    if (choose_threads) setenv("LP_NUM_THREADS", std::to_string(SOFTWARE_RENDERING_THREADS).c_str(), 1);
    InitWindow(WIDTH, HEIGTH, WINDOW_TITLE);
    if (!IsWindowReady()) return false;
    SetTargetFPS(TARGET_FPS);

    const auto glGetString = reinterpret_cast<const char *(*)(unsigned)>(rlGetProcAddress("glGetString"));
    const char *renderer = glGetString ? glGetString(GL_RENDERER_) : nullptr;
    if (choose_threads && renderer && std::strstr(renderer, "llvmpipe"))
        TraceLog(LOG_INFO,
                 "RENDER: Software rendering (%s) with %d rasteriser thread%s for the %d x %d window; "
                 "LP_NUM_THREADS chooses another number",
                 renderer, SOFTWARE_RENDERING_THREADS, SOFTWARE_RENDERING_THREADS == 1 ? "" : "s", WIDTH, HEIGTH);
    // A fragment passes only where it is nearer than what is drawn: corvane-control's second
    // draw of the cube over itself, which would write the very same colours, is not shaded again.
    if (const auto glDepthFunc = reinterpret_cast<void (*)(unsigned)>(rlGetProcAddress("glDepthFunc")))
        glDepthFunc(GL_LESS_);
    return true;
}

Camera3D sceneCamera()
{
    Camera3D camera = {};
    camera.position = {3.0f, 10.0f, 10.0f};
    camera.target = {0.0f, 0.0f, 0.0f};
    camera.up = {0.0f, 1.0f, 0.0f};
    camera.fovy = 45.0f;
    camera.projection = CAMERA_PERSPECTIVE;
    return camera;
}

Model loadCubeModel()
{
    Mesh mesh = GenMeshCube(CUBE_WIDTH, CUBE_HEIGHT, CUBE_LENGTH);
    Model model = LoadModelFromMesh(mesh);
    if (!IsModelValid(model)) std::cout << "Loaded model is not valid\n" << std::flush;  // whole, in one write
    return model;
}

Texture2D loadCubeTexture(Model &model)
{
    Image image = LoadImage(PICTURE_FILE);
    Texture2D texture = LoadTextureFromImage(image);
    UnloadImage(image);
    model.materials[0].maps[MATERIAL_MAP_DIFFUSE].texture = texture;
    return texture;
}

void drawBackdrop()
{
    ClearBackground(RAYWHITE);
    DrawText(CAPTION, CAPTION_X, CAPTION_Y, CAPTION_SIZE, LIGHTGRAY);
}
