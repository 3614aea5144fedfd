// corvane-spin: the textured cube of corvane-control, turning half a degree per frame about a
// slanted axis, without a board.
#include <iostream>

#include "raylib.h"
#include "rlImGui.h"
#include "scene.h"

int main()
{
    // Initialization
    openStandardDescriptors();
    rlImGuiSetup(true);

    if (!openWindow()) {
        std::cout << NO_WINDOW_LINE << std::flush;
        return 1;
    }
    Camera3D camera = sceneCamera();
    Model model = loadCubeModel();
    Texture2D texture = loadCubeTexture(model);

    // Kept within [0, 360): a float that only grows loses the half-degree step after a few
    // days of running and stops the cube.
    float spin_angle = 0.0f;

    // Frame loop
    while (!WindowShouldClose()) {
        spin_angle += 0.5f;
        if (spin_angle >= 360.0f) spin_angle -= 360.0f;

        BeginDrawing();
        drawBackdrop();

        BeginMode3D(camera);
        DrawModelEx(model, CUBE_POSITION, {-1.0f, -1.0f, 0.0f}, spin_angle, {1.0f, 1.0f, 1.0f}, WHITE);
        EndMode3D();

        rlImGuiBegin();
        rlImGuiEnd();

        EndDrawing();
    }

    // De-initialization
    UnloadTexture(texture);
    UnloadModel(model);
    CloseWindow();
    return 0;
}
