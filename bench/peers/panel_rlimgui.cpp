// The control panel with 200 history lines on raylib through our binding, nothing else in the
// window: one side of the binding's cost per frame. Built twice: with PANEL_EMPTY the Dear
// ImGui frame is begun and ended with no widgets.
#include "panel.h"
#include "raylib.h"
#include "rlImGui.h"
#include "scene.h"

int main()
{
    // Initialization
    rlImGuiSetup(true);
    openWindow();
    long frames = 0;

    // Frame loop
    while (!WindowShouldClose()) {
        BeginDrawing();
        ClearBackground(RAYWHITE);
        rlImGuiBegin();
#ifndef PANEL_EMPTY
        drawPeerPanel(frames);
#endif
        rlImGuiEnd();
        EndDrawing();
        countFrame(frames);
    }

    // De-initialization
    CloseWindow();
    return 0;
}
