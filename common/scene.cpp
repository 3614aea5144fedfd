#include "scene.h"

#include <iostream>

void openWindow()
{
    InitWindow(WIDTH, HEIGTH, WINDOW_TITLE);
    SetTargetFPS(TARGET_FPS);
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
    if (!IsModelValid(model)) std::cout << "Loaded model is not valid" << std::endl;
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
