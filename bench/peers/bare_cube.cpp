// A bare raylib program: the window, the caption and the textured cube of corvane-control,
// turned as the emulator's tumble turns the board at the line's rate, drawn once a frame, and
// nothing else (no Dear ImGui, no board, and raylib's window as InitWindow makes it, none of
// openWindow()'s settings). What corvane-control costs a frame is measured against it.
#include "emulator.h"
#include "kit.h"
#include "raylib.h"
#include "raymath.h"
#include "scene.h"

int main()
{
    // Initialization
    InitWindow(WIDTH, HEIGTH, WINDOW_TITLE);
    if (!IsWindowReady()) return 1;
    SetTargetFPS(TARGET_FPS);
    Camera3D camera = sceneCamera();
    Model model = loadCubeModel();
    Texture2D texture = loadCubeTexture(model);
    const EmulatorOptions tumble;

    // Frame loop
    while (!WindowShouldClose()) {
        float q[4];  // w, x, y, z of the packet the board would have sent by now
        emulatorQuaternion(tumble, (long long)(GetTime() * LINE_RATE), q);
        model.transform = QuaternionToMatrix({q[1], q[2], q[3], q[0]});

        BeginDrawing();
        drawBackdrop();
        BeginMode3D(camera);
        DrawModel(model, CUBE_POSITION, 1.0f, WHITE);
        EndMode3D();
        EndDrawing();
    }

    // De-initialization
    UnloadTexture(texture);
    UnloadModel(model);
    CloseWindow();
    return 0;
}
