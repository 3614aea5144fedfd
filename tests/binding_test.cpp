// The Dear ImGui binding in a real raylib window under a private Xvfb, driven through XTest.
#include "rlImGui.h"
#include "clock.h"
#include "xharness.h"

#include "imgui.h"
#include "raylib.h"
#include "raymath.h"
#include "rlgl.h"

#include <GL/gl.h>  // enum values only: entry points come from rlGetProcAddress()
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

static const int kWidth = 640;
static const int kHeight = 400;
static const char *kTitle = "binding test";
static const Color kClear = {40, 80, 120, 255};

typedef GLboolean (*IsEnabledFn)(GLenum);
typedef void (*GetIntegervFn)(GLenum, GLint *);
typedef GLboolean (*IsTextureFn)(GLuint);
typedef void (*ActiveTextureFn)(GLenum);
typedef void (*CapabilityFn)(GLenum);

#ifndef GL_ACTIVE_TEXTURE
#define GL_ACTIVE_TEXTURE 0x84E0
#endif
#ifndef GL_TEXTURE0
#define GL_TEXTURE0 0x84C0
#endif
#ifndef GL_CURRENT_PROGRAM
#define GL_CURRENT_PROGRAM 0x8B8D
#endif
#ifndef GL_ARRAY_BUFFER_BINDING
#define GL_ARRAY_BUFFER_BINDING 0x8894
#endif
#ifndef GL_VERTEX_ARRAY_BINDING
#define GL_VERTEX_ARRAY_BINDING 0x85B5
#endif

// ---- rlImGuiSetup before any window ----------------------------------------------------------

TEST(BindingSetup, WorksWithoutAWindowInEitherStyle)
{
    struct Case {
        bool dark;
        void (*reference)(ImGuiStyle *);
    };
    const Case cases[] = {{true, ImGui::StyleColorsDark}, {false, ImGui::StyleColorsLight}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        ASSERT_FALSE(IsWindowReady());
        rlImGuiSetup(c.dark);
        ASSERT_NE(ImGui::GetCurrentContext(), nullptr);

        ImGuiStyle reference;
        c.reference(&reference);
        const ImGuiStyle &style = ImGui::GetStyle();
        for (int i = 0; i < ImGuiCol_COUNT; i++) {
            EXPECT_EQ(memcmp(&style.Colors[i], &reference.Colors[i], sizeof(ImVec4)), 0) << ImGui::GetStyleColorName(i);
        }

        const ImGuiIO &io = ImGui::GetIO();
        EXPECT_STREQ(io.BackendPlatformName, "imgui_impl_raylib");
        EXPECT_NE(io.BackendRendererName, nullptr);
        const ImGuiBackendFlags wanted = ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_HasMouseCursors |
                                         ImGuiBackendFlags_HasSetMousePos | ImGuiBackendFlags_RendererHasTextures;
        EXPECT_EQ(io.BackendFlags & wanted, wanted);

        // One font, and nothing on the GPU yet
        ASSERT_EQ(io.Fonts->Fonts.Size, 1);
        ASSERT_EQ(io.Fonts->Sources.Size, 1);
        for (ImTextureData *tex : ImGui::GetPlatformIO().Textures) EXPECT_EQ(tex->TexID, ImTextureID_Invalid);

        ImGui::DestroyContext();
    }
}

// ---- in a window -----------------------------------------------------------------------------

struct BindingWindow : ::testing::Test {
    xh::Xvfb server;
    Display *dpy = nullptr;
    xh::Window window = 0;
    IsEnabledFn glIsEnabled = nullptr;
    GetIntegervFn glGetIntegerv = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(xh::StartXvfb(&server));
        setenv("DISPLAY", server.display.c_str(), 1);
        SetTraceLogLevel(LOG_WARNING);
        rlImGuiSetup(true);  // as both programs do: before the window exists
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().KeyRepeatDelay = 10.0f;  // a slow frame must not turn one key press into two
        InitWindow(kWidth, kHeight, kTitle);
        ASSERT_TRUE(IsWindowReady());
        dpy = xh::OpenDisplay(server.display.c_str());
        ASSERT_NE(dpy, nullptr);
        window = xh::WaitForWindow(dpy, kTitle, 5000);
        ASSERT_NE(window, 0u);
        glIsEnabled = (IsEnabledFn)rlGetProcAddress("glIsEnabled");
        glGetIntegerv = (GetIntegervFn)rlGetProcAddress("glGetIntegerv");
    }

    void TearDown() override
    {
        if (IsWindowReady()) CloseWindow();
        xh::CloseDisplay(dpy);
        xh::StopXvfb(&server);
    }

    // One frame as the programs run it, with hooks inside the Dear ImGui frame and after it.
    void Frame(const std::function<void()> &ui, const std::function<void()> &after_imgui = nullptr)
    {
        BeginDrawing();
        ClearBackground(kClear);
        rlImGuiBegin();
        ui();
        rlImGuiEnd();
        if (after_imgui) after_imgui();
        EndDrawing();
    }

    // Frames until `done` holds; input injected through X needs a few polls to arrive.
    bool FramesUntil(const std::function<void()> &ui, const std::function<bool()> &done, double timeout_s = 10.0)
    {
        const std::int64_t start = nowNs();
        while (secondsSince(start) < timeout_s) {
            Frame(ui);
            if (done()) return true;
            xh::SleepMs(2);
        }
        return false;
    }

    void Frames(const std::function<void()> &ui, int count)
    {
        for (int i = 0; i < count; i++) Frame(ui);
    }

    void ToRoot(ImVec2 p, int *rx, int *ry) { xh::ToRoot(dpy, window, (int)p.x, (int)p.y, rx, ry); }

    void PointAt(ImVec2 p)
    {
        int rx, ry;
        ToRoot(p, &rx, &ry);
        xh::MovePointer(dpy, rx, ry);
    }

    xh::RgbImage Grab()
    {
        xh::RgbImage img;
        EXPECT_TRUE(xh::Grab(dpy, window, &img));
        EXPECT_EQ(img.width, kWidth);
        EXPECT_EQ(img.height, kHeight);
        return img;
    }

    // What the window showed, for a failure to be looked at
    void SaveOnFailure(const xh::RgbImage &img)
    {
        if (!HasFailure()) return;
        const std::string path =
            ::testing::TempDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
        if (xh::SavePng(img, path.c_str())) printf("window saved to %s\n", path.c_str());
    }
};

static const ImVec2 kPanelPos(40.0f, 40.0f);
static const ImVec2 kPanelSize(300.0f, 200.0f);

static void BeginPanel()
{
    ImGui::SetNextWindowPos(kPanelPos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(kPanelSize, ImGuiCond_Always);
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
}

struct Rgbf {
    float r, g, b;
};

static Rgbf ToRgbf(Color c)
{
    return Rgbf{(float)c.r, (float)c.g, (float)c.b};
}

// GL's blend of a style colour (as Dear ImGui packs it into vertices) over what is below
static Rgbf Over(Rgbf below, ImGuiCol idx)
{
    const ImU32 c = ImGui::GetColorU32(idx);
    const float a = (float)((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    return Rgbf{((c >> IM_COL32_R_SHIFT) & 0xFF) * a + below.r * (1.0f - a),
                ((c >> IM_COL32_G_SHIFT) & 0xFF) * a + below.g * (1.0f - a),
                ((c >> IM_COL32_B_SHIFT) & 0xFF) * a + below.b * (1.0f - a)};
}

static ::testing::AssertionResult Near(const xh::RgbImage &img, int x, int y, Rgbf want, float tol = 3.0f)
{
    const xh::Rgb got = img.At(x, y);
    if (fabsf(got.r - want.r) <= tol && fabsf(got.g - want.g) <= tol && fabsf(got.b - want.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << (int)got.r << "," << (int)got.g
                                         << "," << (int)got.b << " but should be " << want.r << "," << want.g << ","
                                         << want.b;
}

// Pixels of a near-white colour, as Dear ImGui's text colour in the dark style is
static int BrightPixels(const xh::RgbImage &img, ImVec2 min, ImVec2 max)
{
    int n = 0;
    for (int y = (int)min.y; y < (int)max.y; y++)
        for (int x = (int)min.x; x < (int)max.x; x++) {
            const xh::Rgb p = img.At(x, y);
            n += (p.r > 220 && p.g > 220 && p.b > 220);
        }
    return n;
}

TEST_F(BindingWindow, DrawsWidgetsInTheStyleColoursWhereDearImGuiPlacedThem)
{
    ImVec2 button_min, button_max, text_min, text_max;
    Rgbf window_bg{}, button{};
    auto ui = [&] {
        BeginPanel();
        ImGui::Button("Press me");
        button_min = ImGui::GetItemRectMin();
        button_max = ImGui::GetItemRectMax();
        ImGui::Text("Some text");
        text_min = ImGui::GetItemRectMin();
        text_max = ImGui::GetItemRectMax();
        window_bg = Over(ToRgbf(kClear), ImGuiCol_WindowBg);
        button = Over(window_bg, ImGuiCol_Button);
        ImGui::End();
    };
    Frames(ui, 4);
    const xh::RgbImage img = Grab();

    EXPECT_TRUE(Near(img, 20, 20, ToRgbf(kClear)));
    EXPECT_TRUE(Near(img, (int)(kPanelPos.x + kPanelSize.x) + 5, 100, ToRgbf(kClear)));
    EXPECT_TRUE(Near(img, (int)(kPanelPos.x + kPanelSize.x) - 20, (int)(kPanelPos.y + kPanelSize.y) - 20, window_bg));

    // The button's padding column left of its label, and the background just outside it
    for (int y = (int)button_min.y + 1; y < (int)button_max.y - 1; y++)
        EXPECT_TRUE(Near(img, (int)button_min.x + 1, y, button));
    EXPECT_TRUE(Near(img, (int)button_min.x - 2, (int)(button_min.y + button_max.y) / 2, window_bg));
    EXPECT_TRUE(Near(img, (int)button_max.x + 2, (int)(button_min.y + button_max.y) / 2, window_bg));

    // Glyphs in both labels, none beside them
    EXPECT_GT(BrightPixels(img, button_min, button_max), 20);
    EXPECT_GT(BrightPixels(img, text_min, text_max), 20);
    EXPECT_EQ(BrightPixels(img, ImVec2(text_max.x + 4, text_min.y), ImVec2(text_max.x + 80, text_max.y)), 0);
    SaveOnFailure(img);
}

TEST_F(BindingWindow, ClickThroughTheXServerPressesTheButton)
{
    int presses = 0;
    bool hovered = false;
    ImVec2 center;
    auto ui = [&] {
        BeginPanel();
        if (ImGui::Button("Press me", ImVec2(120, 40))) presses++;
        hovered = ImGui::IsItemHovered();
        center = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        ImGui::End();
    };
    Frames(ui, 2);
    PointAt(center);
    ASSERT_TRUE(FramesUntil(ui, [&] { return hovered; }));
    EXPECT_EQ(presses, 0);

    xh::Button(dpy, 1, true);
    ASSERT_TRUE(FramesUntil(ui, [&] { return ImGui::GetIO().MouseDown[0]; }));
    EXPECT_EQ(presses, 0);  // a button fires on release
    xh::Button(dpy, 1, false);
    ASSERT_TRUE(FramesUntil(ui, [&] { return presses > 0; }));
    Frames(ui, 5);
    EXPECT_EQ(presses, 1);
}

TEST_F(BindingWindow, TypedCharactersAndEditingKeysReachATextField)
{
    char text[64] = "";
    ImVec2 field;
    auto ui = [&] {
        BeginPanel();
        ImGui::InputText("##field", text, sizeof(text));
        field = ImVec2(ImGui::GetItemRectMin().x + 10, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        ImGui::End();
    };
    auto is = [&](const char *want) { return [&text, want] { return strcmp(text, want) == 0; }; };
    Frames(ui, 2);
    PointAt(field);
    xh::SleepMs(50);
    xh::Button(dpy, 1, true);
    ASSERT_TRUE(FramesUntil(ui, [] { return ImGui::GetIO().MouseDown[0]; }));
    xh::Button(dpy, 1, false);
    ASSERT_TRUE(FramesUntil(ui, [] { return ImGui::GetIO().WantTextInput; }));

    xh::TypeText(dpy, "Hello 42");
    EXPECT_TRUE(FramesUntil(ui, is("Hello 42"))) << text;

    // A key with no character: held across frames so raylib sees it down
    xh::Key(dpy, XK_BackSpace, true);
    ASSERT_TRUE(FramesUntil(ui, [] { return ImGui::IsKeyDown(ImGuiKey_Backspace); }));
    xh::Key(dpy, XK_BackSpace, false);
    EXPECT_TRUE(FramesUntil(ui, is("Hello 4"))) << text;

    // Ctrl+A selects everything, so the next character replaces it
    xh::Key(dpy, XK_Control_L, true);
    ASSERT_TRUE(FramesUntil(ui, [] { return ImGui::GetIO().KeyCtrl; }));
    xh::Key(dpy, XK_a, true);
    ASSERT_TRUE(FramesUntil(ui, [] { return ImGui::IsKeyDown(ImGuiKey_A); }));
    xh::Key(dpy, XK_a, false);
    xh::Key(dpy, XK_Control_L, false);
    ASSERT_TRUE(FramesUntil(ui, [] { return !ImGui::GetIO().KeyCtrl && !ImGui::IsKeyDown(ImGuiKey_A); }));
    EXPECT_STREQ(text, "Hello 4");
    xh::TypeText(dpy, "x");
    EXPECT_TRUE(FramesUntil(ui, is("x"))) << text;
}

// Input that arrives between two frames comes out of one event poll: a press and its release,
// a tapped key between characters, several wheel steps. Sampled once a frame, they would be
// lost or folded into one.
TEST_F(BindingWindow, EverythingBetweenTwoFramesArrivesInOrder)
{
    int presses = 0;
    bool button_hovered = false, child_hovered = false, field_active = false, scroll_to_top = false;
    char text[64] = "";
    float scroll_y = 0.0f;
    ImVec2 button, field, list;
    auto ui = [&] {
        BeginPanel();
        if (ImGui::Button("Press me", ImVec2(120, 30))) presses++;
        button_hovered = ImGui::IsItemHovered();
        button = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        ImGui::InputText("##field", text, sizeof(text));
        field_active = ImGui::IsItemActive();
        field = ImVec2(ImGui::GetItemRectMin().x + 10, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        ImGui::BeginChild("list", ImVec2(200, 100), ImGuiChildFlags_Borders);
        for (int i = 0; i < 80; i++) ImGui::Text("line %02d", i);
        if (scroll_to_top) ImGui::SetScrollY(0.0f);
        scroll_y = ImGui::GetScrollY();
        child_hovered = ImGui::IsWindowHovered();
        list = ImVec2(ImGui::GetWindowPos().x + 50, ImGui::GetWindowPos().y + 50);
        ImGui::EndChild();
        ImGui::End();
    };
    Frames(ui, 2);

    // A zero-length click
    PointAt(button);
    ASSERT_TRUE(FramesUntil(ui, [&] { return button_hovered; }));
    xh::Button(dpy, 1, true);
    xh::Button(dpy, 1, false);
    EXPECT_TRUE(FramesUntil(
        ui, [&] { return presses > 0; }, 3.0))
        << "the click was lost";
    Frames(ui, 3);
    EXPECT_EQ(presses, 1);

    // Characters, a tapped Backspace, a character: in that order
    PointAt(field);
    xh::SleepMs(50);
    xh::Button(dpy, 1, true);
    xh::Button(dpy, 1, false);
    ASSERT_TRUE(FramesUntil(ui, [&] { return ImGui::GetIO().WantTextInput && field_active; }));
    xh::TypeText(dpy, "ab", 0);
    xh::Key(dpy, XK_BackSpace, true);
    xh::Key(dpy, XK_BackSpace, false);
    xh::TypeText(dpy, "c", 0);
    EXPECT_TRUE(FramesUntil(
        ui, [&] { return strcmp(text, "ac") == 0; }, 3.0))
        << text;

    // One wheel step, then four between two frames: four times as far
    PointAt(list);
    ASSERT_TRUE(FramesUntil(ui, [&] { return child_hovered; }));
    int rx, ry;
    ToRoot(list, &rx, &ry);
    xh::Wheel(dpy, rx, ry, 5, 1, 0);
    ASSERT_TRUE(FramesUntil(ui, [&] { return scroll_y > 0.0f; }));
    Frames(ui, 3);
    const float one_step = scroll_y;
    scroll_to_top = true;
    Frames(ui, 2);
    scroll_to_top = false;
    Frames(ui, 1);
    ASSERT_EQ(scroll_y, 0.0f);
    xh::Wheel(dpy, rx, ry, 5, 4, 0);
    FramesUntil(
        ui, [&] { return scroll_y >= 4 * one_step; }, 3.0);
    EXPECT_EQ(scroll_y, 4 * one_step);
}

TEST_F(BindingWindow, MouseWheelScrollsAChildWindow)
{
    // X buttons: 5 wheel down, 7 wheel right. Each case points somewhere else: Dear ImGui keeps
    // wheeling the last scrolled window until the mouse moves.
    struct Case {
        unsigned int x_button;
        bool vertical;
        ImVec2 at;
    };
    const Case cases[] = {{5, true, ImVec2(50, 50)}, {7, false, ImVec2(120, 80)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vertical ? "vertical" : "horizontal");
        float scroll_x = -1.0f, scroll_y = -1.0f;
        bool hovered = false;
        ImVec2 inside;
        auto ui = [&] {
            BeginPanel();
            ImGui::BeginChild(c.vertical ? "vertical" : "horizontal", ImVec2(200, 120), ImGuiChildFlags_Borders,
                              ImGuiWindowFlags_HorizontalScrollbar);
            for (int i = 0; i < 60; i++)
                ImGui::Text("line %02d of a list that is far wider than the child window that holds it", i);
            scroll_x = ImGui::GetScrollX();
            scroll_y = ImGui::GetScrollY();
            hovered = ImGui::IsWindowHovered();
            inside = ImVec2(ImGui::GetWindowPos().x + c.at.x, ImGui::GetWindowPos().y + c.at.y);
            ImGui::EndChild();
            ImGui::End();
        };
        Frames(ui, 2);
        PointAt(inside);
        ASSERT_TRUE(FramesUntil(ui, [&] { return hovered; }));
        ASSERT_EQ(scroll_x, 0.0f);
        ASSERT_EQ(scroll_y, 0.0f);

        int rx, ry;
        ToRoot(inside, &rx, &ry);
        xh::Wheel(dpy, rx, ry, c.x_button, 3, 0);
        EXPECT_TRUE(FramesUntil(ui, [&] { return (c.vertical ? scroll_y : scroll_x) > 0.0f; }));
        EXPECT_EQ(c.vertical ? scroll_x : scroll_y, 0.0f);
    }
}

TEST_F(BindingWindow, FontTextureExistsFromTheFirstEndAndFollowsNewGlyphs)
{
    ImTextureData *atlas = ImGui::GetIO().Fonts->TexData;
    BeginDrawing();
    ClearBackground(kClear);
    rlImGuiBegin();
    EXPECT_NE(atlas->Status, ImTextureStatus_OK);
    EXPECT_EQ(atlas->TexID, ImTextureID_Invalid);
    EXPECT_EQ(ImGui::GetFontSize(), 13.0f * GetWindowScaleDPI().x);
    ImGui::Text("first frame");
    rlImGuiEnd();
    EndDrawing();

    atlas = ImGui::GetIO().Fonts->TexData;
    EXPECT_EQ(atlas->Status, ImTextureStatus_OK);
    ASSERT_NE(atlas->TexID, ImTextureID_Invalid);
    IsTextureFn glIsTexture = (IsTextureFn)rlGetProcAddress("glIsTexture");
    ASSERT_NE(glIsTexture, nullptr);
    EXPECT_TRUE(glIsTexture((GLuint)atlas->TexID));

    // A size never drawn before makes Dear ImGui rasterize glyphs into the atlas: they must show up
    ImVec2 big_min, big_max;
    auto ui = [&] {
        BeginPanel();
        ImGui::PushFont(nullptr, 48.0f);
        ImGui::Text("WgM");
        big_min = ImGui::GetItemRectMin();
        big_max = ImGui::GetItemRectMax();
        ImGui::PopFont();
        ImGui::End();
    };
    Frames(ui, 3);
    for (ImTextureData *tex : ImGui::GetPlatformIO().Textures)
        EXPECT_TRUE(tex->Status == ImTextureStatus_OK || tex->Status == ImTextureStatus_Destroyed) << tex->Status;
    const xh::RgbImage img = Grab();
    EXPECT_GT(BrightPixels(img, big_min, big_max), 300);
    SaveOnFailure(img);
}

// What Dear ImGui's own OpenGL 3 backend saves and puts back, and rlgl's matrices: a check of only
// what the binding saves could not catch what it forgot
struct RenderState {
    Matrix projection, modelview;
    GLboolean blend, cull, depth, scissor, stencil;
    GLint src_rgb, dst_rgb, src_alpha, dst_alpha, eq_rgb, eq_alpha;
    GLint viewport[4], scissor_box[4];
    GLint active_texture, texture, texture_unit0, program, vertex_array, array_buffer;
};

TEST_F(BindingWindow, LeavesRaylibsRenderStateAsItFoundIt)
{
    struct Case {
        const char *name;
        bool cull;
        bool depth;
        bool camera;
        bool gl_of_its_own;
    };
    const Case cases[] = {
        {"raylib defaults", true, false, false, false},
        {"no culling, depth test on", false, true, false, false},
        {"inside a 2D camera", true, false, true, false},
        // A program, vertex array, buffer, texture unit and scissor box the caller bound itself
        {"GL state of the caller's own", true, false, false, true},
    };
    ActiveTextureFn glActiveTexture = (ActiveTextureFn)rlGetProcAddress("glActiveTexture");
    CapabilityFn glEnable = (CapabilityFn)rlGetProcAddress("glEnable");
    CapabilityFn glDisable = (CapabilityFn)rlGetProcAddress("glDisable");
    ASSERT_TRUE(glActiveTexture != nullptr && glEnable != nullptr && glDisable != nullptr);
    Image pixel = GenImageColor(1, 1, WHITE);
    const Texture2D unit0_texture = LoadTextureFromImage(pixel), unit2_texture = LoadTextureFromImage(pixel);
    UnloadImage(pixel);
    const float vertices[6] = {0};
    const unsigned int vertex_array = rlLoadVertexArray();
    const unsigned int buffer = rlLoadVertexBuffer(vertices, sizeof(vertices), false);
    rlDisableVertexArray();
    rlDisableVertexBuffer();
    const Rectangle red = {300, 150, 100, 80};  // over the panel's corner and past it
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Camera2D camera = {};
        camera.offset = Vector2{10, 20};
        camera.zoom = 1.0f;
        auto read_state = [&] {
            RenderState s;
            memset(&s, 0, sizeof(s));
            s.projection = rlGetMatrixProjection();
            s.modelview = rlGetMatrixModelview();
            s.blend = glIsEnabled(GL_BLEND);
            s.cull = glIsEnabled(GL_CULL_FACE);
            s.depth = glIsEnabled(GL_DEPTH_TEST);
            s.scissor = glIsEnabled(GL_SCISSOR_TEST);
            glGetIntegerv(GL_BLEND_SRC_RGB, &s.src_rgb);
            glGetIntegerv(GL_BLEND_DST_RGB, &s.dst_rgb);
            glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.src_alpha);
            glGetIntegerv(GL_BLEND_DST_ALPHA, &s.dst_alpha);
            glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.eq_rgb);
            glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.eq_alpha);
            s.stencil = glIsEnabled(GL_STENCIL_TEST);
            glGetIntegerv(GL_VIEWPORT, s.viewport);
            glGetIntegerv(GL_SCISSOR_BOX, s.scissor_box);
            glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture);
            glActiveTexture(GL_TEXTURE0);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture_unit0);
            glActiveTexture((GLenum)s.active_texture);
            glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertex_array);
            glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buffer);
            return s;
        };
        RenderState before, after;
        Rgbf window_bg{};
        for (int frame = 0; frame < 3; frame++) {
            BeginDrawing();
            ClearBackground(kClear);
            if (!c.cull) rlDisableBackfaceCulling();
            if (c.depth) rlEnableDepthTest();
            if (c.camera) BeginMode2D(camera);
            rlImGuiBegin();
            BeginPanel();
            ImGui::BeginChild("clipped", ImVec2(100, 60),
                              ImGuiChildFlags_Borders);  // a scissor smaller than the screen
            ImGui::Text("clipped text that runs out of its child window");
            ImGui::EndChild();
            window_bg = Over(ToRgbf(kClear), ImGuiCol_WindowBg);
            ImGui::End();
            rlDrawRenderBatchActive();
            if (c.gl_of_its_own) {
                rlScissor(5, 6, 70, 80);  // the box only: the test stays off
                rlEnableShader(rlGetShaderIdDefault());
                rlEnableVertexArray(vertex_array);
                rlEnableVertexBuffer(buffer);
                rlActiveTextureSlot(0);
                rlEnableTexture(unit0_texture.id);
                rlActiveTextureSlot(2);
                rlEnableTexture(unit2_texture.id);
                glEnable(GL_STENCIL_TEST);
            }
            before = read_state();
            rlImGuiEnd();
            after = read_state();
            if (c.gl_of_its_own) {
                rlDisableTexture();
                rlActiveTextureSlot(0);
                rlDisableTexture();
                rlDisableVertexBuffer();
                rlDisableVertexArray();
                rlDisableShader();
                glDisable(GL_STENCIL_TEST);
            }
            // Drawn after Dear ImGui in the same frame: lands where raylib puts it
            const float shift = c.camera ? 1.0f : 0.0f;
            DrawRectangle((int)(red.x - shift * camera.offset.x), (int)(red.y - shift * camera.offset.y),
                          (int)red.width, (int)red.height, RED);
            if (c.camera) EndMode2D();
            rlDisableDepthTest();
            rlEnableBackfaceCulling();
            EndDrawing();
        }

        EXPECT_EQ(memcmp(&before.projection, &after.projection, sizeof(Matrix)), 0);
        EXPECT_EQ(memcmp(&before.modelview, &after.modelview, sizeof(Matrix)), 0);
        EXPECT_EQ(after.blend, before.blend);
        EXPECT_EQ(after.cull, before.cull);
        EXPECT_EQ(after.depth, before.depth);
        EXPECT_EQ(after.scissor, before.scissor);
        EXPECT_FALSE(after.scissor);
        EXPECT_EQ(after.src_rgb, before.src_rgb);
        EXPECT_EQ(after.dst_rgb, before.dst_rgb);
        EXPECT_EQ(after.src_alpha, before.src_alpha);
        EXPECT_EQ(after.dst_alpha, before.dst_alpha);
        EXPECT_EQ(after.eq_rgb, before.eq_rgb);
        EXPECT_EQ(after.eq_alpha, before.eq_alpha);
        EXPECT_EQ(after.texture, before.texture);
        EXPECT_EQ(after.stencil, before.stencil);
        EXPECT_EQ(memcmp(after.viewport, before.viewport, sizeof(before.viewport)), 0);
        EXPECT_EQ(memcmp(after.scissor_box, before.scissor_box, sizeof(before.scissor_box)), 0);
        EXPECT_EQ(after.active_texture, before.active_texture);
        EXPECT_EQ(after.texture_unit0, before.texture_unit0);
        EXPECT_EQ(after.program, before.program);
        EXPECT_EQ(after.vertex_array, before.vertex_array);
        EXPECT_EQ(after.array_buffer, before.array_buffer);

        const xh::RgbImage img = Grab();
        const Rgbf want_red = ToRgbf(RED);
        for (int y : {(int)red.y + 1, (int)(red.y + red.height / 2), (int)(red.y + red.height) - 2})
            for (int x : {(int)red.x + 1, (int)(red.x + red.width / 2), (int)(red.x + red.width) - 2})
                EXPECT_TRUE(Near(img, x, y, want_red));
        EXPECT_TRUE(Near(img, (int)red.x - 2, (int)red.y + 10, window_bg));
        EXPECT_TRUE(Near(img, (int)(red.x + red.width) + 2, (int)red.y + 10, ToRgbf(kClear)));
        EXPECT_TRUE(Near(img, (int)(red.x + red.width / 2), (int)(red.y + red.height) + 2, ToRgbf(kClear)));
        SaveOnFailure(img);
    }
    UnloadTexture(unit0_texture);
    UnloadTexture(unit2_texture);
    rlUnloadVertexBuffer(buffer);
    rlUnloadVertexArray(vertex_array);
}

TEST_F(BindingWindow, DrawsMeshesBeyondSixteenBitIndices)
{
    // 20000 rectangles are 80000 vertices in one draw list: Dear ImGui has to use VtxOffset
    static const int cols = 200, rows = 100;
    auto colour = [](int x, int y) { return IM_COL32(x * 255 / (cols - 1), y * 255 / (rows - 1), 200, 255); };
    auto corner = [](int x, int y) { return ImVec2(10.0f + x * 3, 10.0f + y * 3); };
    auto ui = [&] {
        ImDrawList *dl = ImGui::GetBackgroundDrawList();
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++)
                dl->AddRectFilled(corner(x, y), ImVec2(corner(x, y).x + 2, corner(x, y).y + 2), colour(x, y));
    };
    Frames(ui, 3);

    bool offset_used = false;
    for (const ImDrawList *dl : ImGui::GetDrawData()->CmdLists)
        for (const ImDrawCmd &cmd : dl->CmdBuffer) offset_used |= cmd.VtxOffset > 0;
    ASSERT_TRUE(offset_used);

    const xh::RgbImage img = Grab();
    auto check = [&](int x, int y) {
        const ImU32 c = colour(x, y);
        const Rgbf want{(float)(c & 0xFF), (float)((c >> 8) & 0xFF), (float)((c >> 16) & 0xFF)};
        const ImVec2 p = corner(x, y);
        EXPECT_TRUE(Near(img, (int)p.x, (int)p.y, want, 1.0f)) << "cell " << x << "," << y;
        EXPECT_TRUE(Near(img, (int)p.x + 2, (int)p.y + 2, ToRgbf(kClear), 1.0f)) << "gap after cell " << x << "," << y;
    };
    for (int y = 0; y < rows; y += 9)
        for (int x = 0; x < cols; x += 13) check(x, y);
    check(cols - 1, rows - 1);
    SaveOnFailure(img);
}

TEST_F(BindingWindow, RaylibTexturesShowThroughImageTheRightWayUp)
{
    const Color quadrant[4] = {RED, GREEN, BLUE, YELLOW};  // top left, top right, bottom left, bottom right
    Image image = GenImageColor(2, 2, BLACK);
    for (int i = 0; i < 4; i++) ImageDrawPixel(&image, i % 2, i / 2, quadrant[i]);
    const Texture2D texture = LoadTextureFromImage(image);
    UnloadImage(image);

    // And one texel of it where the atlas has its white one: still the texture's, not the white
    // that untextured triangles stand for.
    Image red_image = GenImageColor(64, 64, RED);
    const Texture2D red = LoadTextureFromImage(red_image);
    UnloadImage(red_image);
    ImVec2 min, max, red_min, red_max;
    auto ui = [&] {
        BeginPanel();
        ImGui::Image((ImTextureID)texture.id, ImVec2(80, 60));
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        ImGui::Image((ImTextureID)red.id, ImVec2(40, 30), white, white);
        red_min = ImGui::GetItemRectMin();
        red_max = ImGui::GetItemRectMax();
        ImGui::End();
    };
    Frames(ui, 3);
    const xh::RgbImage img = Grab();
    for (int i = 0; i < 4; i++) {
        const int x = (int)(min.x + (max.x - min.x) * (i % 2 ? 0.75f : 0.25f));
        const int y = (int)(min.y + (max.y - min.y) * (i / 2 ? 0.75f : 0.25f));
        EXPECT_TRUE(Near(img, x, y, ToRgbf(quadrant[i]))) << "quadrant " << i;
    }
    EXPECT_TRUE(Near(img, (int)(red_min.x + red_max.x) / 2, (int)(red_min.y + red_max.y) / 2, ToRgbf(RED)));
    UnloadTexture(red);
    SaveOnFailure(img);
    UnloadTexture(texture);
}

TEST_F(BindingWindow, DrawCallbacksRunAndResetRenderStateUndoesWhatTheyChanged)
{
    // The callback leaves additive blending and a projection of its own behind; the reset must
    // bring Dear ImGui's back before the rectangle after it is drawn
    int calls = 0;
    const ImU32 colour = IM_COL32(250, 200, 20, 128);
    const ImVec2 min(420, 280), max(480, 340);
    auto ui = [&] {
        ImDrawList *dl = ImGui::GetForegroundDrawList();
        dl->AddCallback(
            [](const ImDrawList *, const ImDrawCmd *cmd) {
                (*(int *)cmd->UserCallbackData)++;
                rlSetBlendMode(RL_BLEND_ADDITIVE);
                rlSetMatrixProjection(MatrixIdentity());
            },
            &calls);
        dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        dl->AddRectFilled(min, max, colour);
    };
    Frames(ui, 3);
    EXPECT_EQ(calls, 3);

    const xh::RgbImage img = Grab();
    const float a = 128.0f / 255.0f;
    const Rgbf below = ToRgbf(kClear);
    const Rgbf want{250 * a + below.r * (1 - a), 200 * a + below.g * (1 - a), 20 * a + below.b * (1 - a)};
    EXPECT_TRUE(Near(img, (int)(min.x + max.x) / 2, (int)(min.y + max.y) / 2, want));
    EXPECT_TRUE(Near(img, (int)min.x + 1, (int)min.y + 1, want));
    EXPECT_TRUE(Near(img, (int)max.x + 2, (int)max.y + 2, below));
    SaveOnFailure(img);
}

// ---- the harness's own less travelled paths ----------------------------------------------------

TEST_F(BindingWindow, SavedScreenshotHoldsTheGrabbedPixels)
{
    Frames([] {}, 3);
    xh::RgbImage img = Grab();
    const std::string path = ::testing::TempDir() + "xharness_" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(xh::SavePng(img, path.c_str()));
    Image back = LoadImage(path.c_str());
    remove(path.c_str());
    ASSERT_EQ(back.width, img.width);
    ASSERT_EQ(back.height, img.height);
    ASSERT_EQ(back.format, PIXELFORMAT_UNCOMPRESSED_R8G8B8);
    EXPECT_EQ(memcmp(back.data, img.pixels.data(), img.pixels.size()), 0);
    EXPECT_TRUE(Near(img, kWidth / 2, kHeight / 2, ToRgbf(kClear), 0.0f));
    UnloadImage(back);
}

TEST_F(BindingWindow, CloseRequestReachesRaylib)
{
    Frames([] {}, 2);
    EXPECT_FALSE(WindowShouldClose());
    ASSERT_TRUE(xh::RequestClose(dpy, window));
    const std::int64_t start = nowNs();
    bool closing = false;
    while (!closing && secondsSince(start) < 10.0) {
        Frames([] {}, 1);
        closing = WindowShouldClose();
    }
    EXPECT_TRUE(closing);
}

TEST(Harness, ChildGetsDisplayWorkdirEmptyStdinAndAnOutputPipeThatNeverFillsUp)
{
    xh::Child child;
    // More than a pipe holds, so waiting has to drain it
    ASSERT_TRUE(xh::StartChild(
        &child, {"/bin/sh", "-c", "pwd; echo \"$DISPLAY\"; cat; head -c 100000 /dev/zero | tr '\\000' x; exit 3"},
        ":42", "/tmp"));
    EXPECT_EQ(xh::WaitChild(&child, 20000), 3);
    EXPECT_EQ(child.output, "/tmp\n:42\n" + std::string(100000, 'x'));
}

TEST(Harness, WaitingForAChildTimesOutAndKillEndsIt)
{
    xh::Child child;
    ASSERT_TRUE(xh::StartChild(&child, {"/bin/sh", "-c", "echo started; exec sleep 60"}, nullptr, nullptr));
    EXPECT_TRUE(xh::WaitForOutput(&child, "started", 10000));
    EXPECT_FALSE(xh::WaitForOutput(&child, "never printed", 100));
    EXPECT_EQ(xh::WaitChild(&child, 100), -1);
    const pid_t pid = child.pid;
    xh::KillChild(&child);
    EXPECT_EQ(child.pid, -1);
    EXPECT_NE(kill(pid, 0), 0);  // reaped, not a zombie
}
