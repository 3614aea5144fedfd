// dear imgui: Platform and Renderer Backend for raylib (rlgl)
// Feeds Dear ImGui from raylib's window, time and input, and draws its frame on raylib's OpenGL
// context: each draw list's vertices and indices uploaded once into buffers of its own, drawn
// with raylib's default shader, or, for the triangles that take only the atlas's white texel,
// with a program that passes the vertex colour alone, which gives the same pixels without a
// texture fetch (what a software rasteriser spends most on).

// Implemented features:
//  [X] Platform: Keyboard support: every key raylib and Dear ImGui both know, plus ImGuiMod_Ctrl/Shift/Alt/Super.
//  [X] Platform: Text input.
//  [X] Platform: Mouse support: position, buttons 1-5, vertical and horizontal wheel.
//  [X] Platform: Buttons, keys, characters, wheel and motion are queued as GLFW reports them, in order, through
//      callbacks chained after raylib's own on raylib's GLFW window: a press and release within one frame is not lost.
//  [X] Platform: Focus gained/lost (io.AddFocusEvent).
//  [X] Platform: Gamepad support (first gamepad, with dead zones). Enable navigation with 'io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad'.
//  [X] Platform: Mouse cursor shape and visibility (ImGuiBackendFlags_HasMouseCursors). Disable with 'io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange'.
//  [X] Platform: Mouse warp on io.WantSetMousePos (ImGuiBackendFlags_HasSetMousePos).
//  [X] Platform: Clipboard support through raylib.
//  [X] Platform: Font size follows raylib's display scale (GetWindowScaleDPI), applied at the first frame.
//  [X] Renderer: Texture updates for the dynamic font atlas (ImGuiBackendFlags_RendererHasTextures).
//  [X] Renderer: User texture binding. Use a raylib texture id ('Texture2D::id') as ImTextureID.
//  [X] Renderer: Large meshes (64k+ vertices) with 16-bit indices (ImGuiBackendFlags_RendererHasVtxOffset).
//  [X] Renderer: Draw callbacks, including ImDrawCallback_ResetRenderState; what a callback draws through rlgl lands
//      before what follows it.
// Missing features or Issues:
//  [ ] No shutdown: the context and its textures live until the process ends.
//  [ ] Single context, single viewport.
//  [ ] No IME, no touch/pen source, no ImGuiMouseCursor_Wait/Progress shapes (raylib has none: they show the default cursor).
//  [ ] Factors set with rlSetBlendFactorsSeparate() before rlImGuiEnd() are overwritten (rlgl cannot report them);
//      the GL blend state itself is put back.
//  [ ] Needs raylib's GLFW platform (desktop): the input callbacks are GLFW's; and OpenGL 3.3 or later (raylib's
//      desktop default), not its OpenGL 1.1, 2.1 or ES builds.

#include "rlImGui.h"

#include "imgui.h"
#include "raylib.h"
#include "raymath.h"
#include "rlgl.h"

#include <GL/gl.h>  // enum values only: GL entry points come from rlGetProcAddress()
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>  // raylib's own GLFW: libraylib exports its functions
#include <float.h>
#include <stddef.h>
#include <string.h>
#include <vector>

#ifndef GL_BLEND_SRC_RGB
#define GL_BLEND_DST_RGB 0x80C8
#define GL_BLEND_SRC_RGB 0x80C9
#define GL_BLEND_DST_ALPHA 0x80CA
#define GL_BLEND_SRC_ALPHA 0x80CB
#define GL_BLEND_EQUATION_RGB 0x8009
#define GL_BLEND_EQUATION_ALPHA 0x883D
#endif
#ifndef GL_FUNC_ADD
#define GL_FUNC_ADD 0x8006
#endif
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
#ifndef GL_ARRAY_BUFFER
#define GL_ARRAY_BUFFER 0x8892
#define GL_ELEMENT_ARRAY_BUFFER 0x8893
#define GL_STREAM_DRAW 0x88E0
#endif

//-----------------------------------------------------------------------------
// Key map: raylib KEY_* -> ImGuiKey_*
//-----------------------------------------------------------------------------

struct RlImGui_KeyPair {
    int RaylibKey;
    ImGuiKey Key;
};

static const RlImGui_KeyPair RlImGui_KeyMap[] = {
    {KEY_APOSTROPHE, ImGuiKey_Apostrophe},
    {KEY_COMMA, ImGuiKey_Comma},
    {KEY_MINUS, ImGuiKey_Minus},
    {KEY_PERIOD, ImGuiKey_Period},
    {KEY_SLASH, ImGuiKey_Slash},
    {KEY_SEMICOLON, ImGuiKey_Semicolon},
    {KEY_EQUAL, ImGuiKey_Equal},
    {KEY_LEFT_BRACKET, ImGuiKey_LeftBracket},
    {KEY_BACKSLASH, ImGuiKey_Backslash},
    {KEY_RIGHT_BRACKET, ImGuiKey_RightBracket},
    {KEY_GRAVE, ImGuiKey_GraveAccent},
    {KEY_ZERO, ImGuiKey_0},
    {KEY_ONE, ImGuiKey_1},
    {KEY_TWO, ImGuiKey_2},
    {KEY_THREE, ImGuiKey_3},
    {KEY_FOUR, ImGuiKey_4},
    {KEY_FIVE, ImGuiKey_5},
    {KEY_SIX, ImGuiKey_6},
    {KEY_SEVEN, ImGuiKey_7},
    {KEY_EIGHT, ImGuiKey_8},
    {KEY_NINE, ImGuiKey_9},
    {KEY_A, ImGuiKey_A},
    {KEY_B, ImGuiKey_B},
    {KEY_C, ImGuiKey_C},
    {KEY_D, ImGuiKey_D},
    {KEY_E, ImGuiKey_E},
    {KEY_F, ImGuiKey_F},
    {KEY_G, ImGuiKey_G},
    {KEY_H, ImGuiKey_H},
    {KEY_I, ImGuiKey_I},
    {KEY_J, ImGuiKey_J},
    {KEY_K, ImGuiKey_K},
    {KEY_L, ImGuiKey_L},
    {KEY_M, ImGuiKey_M},
    {KEY_N, ImGuiKey_N},
    {KEY_O, ImGuiKey_O},
    {KEY_P, ImGuiKey_P},
    {KEY_Q, ImGuiKey_Q},
    {KEY_R, ImGuiKey_R},
    {KEY_S, ImGuiKey_S},
    {KEY_T, ImGuiKey_T},
    {KEY_U, ImGuiKey_U},
    {KEY_V, ImGuiKey_V},
    {KEY_W, ImGuiKey_W},
    {KEY_X, ImGuiKey_X},
    {KEY_Y, ImGuiKey_Y},
    {KEY_Z, ImGuiKey_Z},
    {KEY_SPACE, ImGuiKey_Space},
    {KEY_ESCAPE, ImGuiKey_Escape},
    {KEY_ENTER, ImGuiKey_Enter},
    {KEY_TAB, ImGuiKey_Tab},
    {KEY_BACKSPACE, ImGuiKey_Backspace},
    {KEY_INSERT, ImGuiKey_Insert},
    {KEY_DELETE, ImGuiKey_Delete},
    {KEY_RIGHT, ImGuiKey_RightArrow},
    {KEY_LEFT, ImGuiKey_LeftArrow},
    {KEY_DOWN, ImGuiKey_DownArrow},
    {KEY_UP, ImGuiKey_UpArrow},
    {KEY_PAGE_UP, ImGuiKey_PageUp},
    {KEY_PAGE_DOWN, ImGuiKey_PageDown},
    {KEY_HOME, ImGuiKey_Home},
    {KEY_END, ImGuiKey_End},
    {KEY_CAPS_LOCK, ImGuiKey_CapsLock},
    {KEY_SCROLL_LOCK, ImGuiKey_ScrollLock},
    {KEY_NUM_LOCK, ImGuiKey_NumLock},
    {KEY_PRINT_SCREEN, ImGuiKey_PrintScreen},
    {KEY_PAUSE, ImGuiKey_Pause},
    {KEY_F1, ImGuiKey_F1},
    {KEY_F2, ImGuiKey_F2},
    {KEY_F3, ImGuiKey_F3},
    {KEY_F4, ImGuiKey_F4},
    {KEY_F5, ImGuiKey_F5},
    {KEY_F6, ImGuiKey_F6},
    {KEY_F7, ImGuiKey_F7},
    {KEY_F8, ImGuiKey_F8},
    {KEY_F9, ImGuiKey_F9},
    {KEY_F10, ImGuiKey_F10},
    {KEY_F11, ImGuiKey_F11},
    {KEY_F12, ImGuiKey_F12},
    {KEY_LEFT_SHIFT, ImGuiKey_LeftShift},
    {KEY_LEFT_CONTROL, ImGuiKey_LeftCtrl},
    {KEY_LEFT_ALT, ImGuiKey_LeftAlt},
    {KEY_LEFT_SUPER, ImGuiKey_LeftSuper},
    {KEY_RIGHT_SHIFT, ImGuiKey_RightShift},
    {KEY_RIGHT_CONTROL, ImGuiKey_RightCtrl},
    {KEY_RIGHT_ALT, ImGuiKey_RightAlt},
    {KEY_RIGHT_SUPER, ImGuiKey_RightSuper},
    {KEY_KB_MENU, ImGuiKey_Menu},
    {KEY_KP_0, ImGuiKey_Keypad0},
    {KEY_KP_1, ImGuiKey_Keypad1},
    {KEY_KP_2, ImGuiKey_Keypad2},
    {KEY_KP_3, ImGuiKey_Keypad3},
    {KEY_KP_4, ImGuiKey_Keypad4},
    {KEY_KP_5, ImGuiKey_Keypad5},
    {KEY_KP_6, ImGuiKey_Keypad6},
    {KEY_KP_7, ImGuiKey_Keypad7},
    {KEY_KP_8, ImGuiKey_Keypad8},
    {KEY_KP_9, ImGuiKey_Keypad9},
    {KEY_KP_DECIMAL, ImGuiKey_KeypadDecimal},
    {KEY_KP_DIVIDE, ImGuiKey_KeypadDivide},
    {KEY_KP_MULTIPLY, ImGuiKey_KeypadMultiply},
    {KEY_KP_SUBTRACT, ImGuiKey_KeypadSubtract},
    {KEY_KP_ADD, ImGuiKey_KeypadAdd},
    {KEY_KP_ENTER, ImGuiKey_KeypadEnter},
    {KEY_KP_EQUAL, ImGuiKey_KeypadEqual},
    {KEY_BACK, ImGuiKey_AppBack},
};
static const int RlImGui_KeyCount = (int)(sizeof(RlImGui_KeyMap) / sizeof(RlImGui_KeyMap[0]));

struct RlImGui_ModPair {
    ImGuiKey Mod;
    int Left;
    int Right;
};
static const RlImGui_ModPair RlImGui_ModMap[] = {
    {ImGuiMod_Ctrl, KEY_LEFT_CONTROL, KEY_RIGHT_CONTROL},
    {ImGuiMod_Shift, KEY_LEFT_SHIFT, KEY_RIGHT_SHIFT},
    {ImGuiMod_Alt, KEY_LEFT_ALT, KEY_RIGHT_ALT},
    {ImGuiMod_Super, KEY_LEFT_SUPER, KEY_RIGHT_SUPER},
};

// raylib's shape for each ImGuiMouseCursor value (Wait and Progress have no counterpart)
static const int RlImGui_CursorMap[ImGuiMouseCursor_COUNT] = {
    MOUSE_CURSOR_DEFAULT,        // Arrow
    MOUSE_CURSOR_IBEAM,          // TextInput
    MOUSE_CURSOR_RESIZE_ALL,     // ResizeAll
    MOUSE_CURSOR_RESIZE_NS,      // ResizeNS
    MOUSE_CURSOR_RESIZE_EW,      // ResizeEW
    MOUSE_CURSOR_RESIZE_NESW,    // ResizeNESW
    MOUSE_CURSOR_RESIZE_NWSE,    // ResizeNWSE
    MOUSE_CURSOR_POINTING_HAND,  // Hand
    MOUSE_CURSOR_DEFAULT,        // Wait
    MOUSE_CURSOR_DEFAULT,        // Progress
    MOUSE_CURSOR_NOT_ALLOWED,    // NotAllowed
};

//-----------------------------------------------------------------------------
// Backend state
//-----------------------------------------------------------------------------

typedef GLboolean (*RlImGui_IsEnabledFn)(GLenum cap);
typedef void (*RlImGui_GetIntegervFn)(GLenum pname, GLint *data);
typedef void (*RlImGui_BindBufferFn)(GLenum target, GLuint buffer);
typedef void (*RlImGui_BufferDataFn)(GLenum target, ptrdiff_t size, const void *data, GLenum usage);
typedef void (*RlImGui_DrawElementsBaseVertexFn)(GLenum mode, GLsizei count, GLenum type, const void *indices,
                                                 GLint base_vertex);

// The two programs the draw lists go through, both on raylib's default vertex shader
struct RlImGui_Program {
    unsigned int Id;
    int Mvp, ColDiffuse, Texture0;  // uniform locations; -1 for none
};

struct RlImGui_Data {
    bool DpiScaleApplied;  // raylib's scale is only known once a window exists
    int LastFocused;       // -1: nothing sent yet
    bool LastMouseOver;
    ImGuiMouseCursor LastMouseCursor;    // ImGuiMouseCursor_COUNT: nothing applied yet
    ImGuiKey KeyOf[GLFW_KEY_LAST + 1];   // raylib's key numbers are GLFW's
    GLFWwindow *Window;                  // raylib's window, once our callbacks are on it
    GLFWmousebuttonfun PrevMouseButton;  // raylib's callbacks, called before ours
    GLFWcursorposfun PrevCursorPos;
    GLFWscrollfun PrevScroll;
    GLFWkeyfun PrevKey;
    GLFWcharfun PrevChar;
    std::vector<unsigned char> UploadBuffer;  // rows of a texture update, packed for rlUpdateTexture
    RlImGui_IsEnabledFn glIsEnabled;          // GL entry points rlgl has no call for
    RlImGui_GetIntegervFn glGetIntegerv;
    RlImGui_BindBufferFn glBindBuffer;
    RlImGui_BufferDataFn glBufferData;
    RlImGui_DrawElementsBaseVertexFn glDrawElementsBaseVertex;
    unsigned int VertexArray;  // 0: the GPU objects are not made yet
    unsigned int VertexBuffer, IndexBuffer;
    RlImGui_Program Textured;    // raylib's default shader
    RlImGui_Program Untextured;  // the vertex colour alone
};

static RlImGui_Data Bd;

//-----------------------------------------------------------------------------
// Setup
//-----------------------------------------------------------------------------

void rlImGuiSetup(bool dark)
{
    // No window and no GL context here: GPU objects are made at the first rlImGuiEnd().
    IMGUI_CHECKVERSION();
    ImGui::SetCurrentContext(ImGui::CreateContext());  // CreateContext() keeps an older context current
    if (dark) ImGui::StyleColorsDark();
    else ImGui::StyleColorsLight();

    Bd.DpiScaleApplied = false;
    Bd.LastFocused = -1;
    Bd.LastMouseOver = false;
    Bd.LastMouseCursor = ImGuiMouseCursor_COUNT;
    for (int key = 0; key <= GLFW_KEY_LAST; key++) Bd.KeyOf[key] = ImGuiKey_None;
    for (int i = 0; i < RlImGui_KeyCount; i++)
        if (RlImGui_KeyMap[i].RaylibKey >= 0 && RlImGui_KeyMap[i].RaylibKey <= GLFW_KEY_LAST)
            Bd.KeyOf[RlImGui_KeyMap[i].RaylibKey] = RlImGui_KeyMap[i].Key;
    Bd.Window = nullptr;
    Bd.PrevMouseButton = nullptr;
    Bd.PrevCursorPos = nullptr;
    Bd.PrevScroll = nullptr;
    Bd.PrevKey = nullptr;
    Bd.PrevChar = nullptr;
    Bd.UploadBuffer.clear();
    Bd.glIsEnabled = nullptr;
    Bd.glGetIntegerv = nullptr;
    Bd.VertexArray = 0;

    ImGuiIO &io = ImGui::GetIO();
    io.BackendPlatformName = "imgui_impl_raylib";
    io.BackendRendererName = "imgui_impl_rlgl";
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;            // first gamepad, whenever raylib sees one
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;       // We can honor GetMouseCursor() values
    io.BackendFlags |= ImGuiBackendFlags_HasSetMousePos;        // We can honor io.WantSetMousePos requests
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // drawn with glDrawElementsBaseVertex
    io.BackendFlags |=
        ImGuiBackendFlags_RendererHasTextures;  // We can honor ImGuiPlatformIO::Textures[] requests during render

    ImGuiPlatformIO &platform_io = ImGui::GetPlatformIO();
    platform_io.Platform_GetClipboardTextFn = [](ImGuiContext *) { return GetClipboardText(); };
    platform_io.Platform_SetClipboardTextFn = [](ImGuiContext *, const char *text) { SetClipboardText(text); };

    ImFontConfig font_cfg;
    font_cfg.SizePixels = 13.0f;
    io.Fonts->AddFontDefault(&font_cfg);
    ImGui::GetStyle().FontSizeBase = 13.0f;
}

//-----------------------------------------------------------------------------
// Begin: display, time, input
//-----------------------------------------------------------------------------

static void RlImGui_UpdateDisplay(ImGuiIO &io)
{
    ImVec2 size((float)GetScreenWidth(), (float)GetScreenHeight());
    if (IsWindowFullscreen()) {
        const int monitor = GetCurrentMonitor();
        size = ImVec2((float)GetMonitorWidth(monitor), (float)GetMonitorHeight(monitor));
    }
    io.DisplaySize = size;
    io.DisplayFramebufferScale = (size.x > 0.0f && size.y > 0.0f)
                                     ? ImVec2((float)GetRenderWidth() / size.x, (float)GetRenderHeight() / size.y)
                                     : ImVec2(1.0f, 1.0f);

    const float dt = GetFrameTime();
    io.DeltaTime = dt > 0.0f ? dt : 0.001f;

    if (!Bd.DpiScaleApplied && IsWindowReady()) {
        ImGui::GetStyle().FontScaleDpi = GetWindowScaleDPI().x;
        Bd.DpiScaleApplied = true;
    }
}

static void RlImGui_UpdateMouseCursor(ImGuiIO &io)
{
    if (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) return;

    // A cursor the program hid or disabled (e.g. for a camera) stays as it is
    if (IsCursorHidden() && Bd.LastMouseCursor != ImGuiMouseCursor_None) return;

    // Last frame's request: NewFrame() resets it. raylib creates a cursor per call, so only on change.
    ImGuiMouseCursor cursor = io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
    if (cursor == Bd.LastMouseCursor) return;
    if (cursor == ImGuiMouseCursor_None) HideCursor();
    else {
        if (Bd.LastMouseCursor == ImGuiMouseCursor_None) ShowCursor();
        SetMouseCursor(RlImGui_CursorMap[cursor]);
    }
    Bd.LastMouseCursor = cursor;
}

static void RlImGui_UpdateMouse(ImGuiIO &io, bool focused)
{
    // (Optional) warp only when asked, which needs io.ConfigNavMoveSetMousePos
    if (io.WantSetMousePos) SetMousePosition((int)io.MousePos.x, (int)io.MousePos.y);

    const bool over = IsCursorOnScreen() || focused;
    if (over) {
        const Vector2 pos = GetMousePosition();
        io.AddMousePosEvent(pos.x, pos.y);
    } else if (Bd.LastMouseOver) io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    Bd.LastMouseOver = over;
}

//-----------------------------------------------------------------------------
// Input events, queued as GLFW reports them
//-----------------------------------------------------------------------------
// Sampling once a frame loses a press and release that fall within one frame (quick clicks,
// touchpad taps, remote desktops, automation) and folds several wheel steps into one.

static bool RlImGui_OurWindow(GLFWwindow *window)
{
    return window == Bd.Window && ImGui::GetCurrentContext() != nullptr;
}

static void RlImGui_UpdateKeyModifiers(ImGuiIO &io, GLFWwindow *window)
{
    for (const RlImGui_ModPair &m : RlImGui_ModMap)
        io.AddKeyEvent(m.Mod, glfwGetKey(window, m.Left) == GLFW_PRESS || glfwGetKey(window, m.Right) == GLFW_PRESS);
}

static void RlImGui_MouseButtonCallback(GLFWwindow *window, int button, int action, int mods)
{
    if (Bd.PrevMouseButton != nullptr) Bd.PrevMouseButton(window, button, action, mods);
    if (!RlImGui_OurWindow(window)) return;
    ImGuiIO &io = ImGui::GetIO();
    RlImGui_UpdateKeyModifiers(io, window);
    // raylib's button numbers are GLFW's and Dear ImGui's: left, right, middle, side, extra
    if (button >= 0 && button < ImGuiMouseButton_COUNT) io.AddMouseButtonEvent(button, action == GLFW_PRESS);
}

static void RlImGui_CursorPosCallback(GLFWwindow *window, double x, double y)
{
    if (Bd.PrevCursorPos != nullptr) Bd.PrevCursorPos(window, x, y);
    if (!RlImGui_OurWindow(window)) return;
    // raylib's callback has just stored it: its offset and scale apply, as for GetMousePosition() elsewhere
    const Vector2 pos = GetMousePosition();
    ImGui::GetIO().AddMousePosEvent(pos.x, pos.y);
}

static void RlImGui_ScrollCallback(GLFWwindow *window, double dx, double dy)
{
    if (Bd.PrevScroll != nullptr) Bd.PrevScroll(window, dx, dy);
    if (!RlImGui_OurWindow(window)) return;
    ImGui::GetIO().AddMouseWheelEvent((float)dx, (float)dy);
}

static void RlImGui_KeyCallback(GLFWwindow *window, int key, int scancode, int action, int mods)
{
    if (Bd.PrevKey != nullptr) Bd.PrevKey(window, key, scancode, action, mods);
    if (!RlImGui_OurWindow(window) || (action != GLFW_PRESS && action != GLFW_RELEASE)) return;
    ImGuiIO &io = ImGui::GetIO();
    RlImGui_UpdateKeyModifiers(io, window);  // modifiers first, so the key event already sees them
    if (key >= 0 && key <= GLFW_KEY_LAST && Bd.KeyOf[key] != ImGuiKey_None)
        io.AddKeyEvent(Bd.KeyOf[key], action == GLFW_PRESS);
}

static void RlImGui_CharCallback(GLFWwindow *window, unsigned int c)
{
    if (Bd.PrevChar != nullptr) Bd.PrevChar(window, c);
    if (!RlImGui_OurWindow(window)) return;
    ImGui::GetIO().AddInputCharacter(c);
}

// Once per window. On the main thread the current context is raylib's GLFWwindow; GetWindowHandle()
// is not (on X11 it points at the window's id).
static void RlImGui_InstallCallbacks()
{
    if (!IsWindowReady()) return;
    GLFWwindow *window = glfwGetCurrentContext();
    if (window == nullptr || window == Bd.Window) return;
// A callback of ours found in place (the same window again) is not chained to itself
#define RLIMGUI_CHAIN(SET, PREV, OURS)                                                                                 \
    do {                                                                                                               \
        auto prev = SET(window, OURS);                                                                                 \
        if (prev != OURS) PREV = prev;                                                                                 \
    } while (0)
    RLIMGUI_CHAIN(glfwSetMouseButtonCallback, Bd.PrevMouseButton, RlImGui_MouseButtonCallback);
    RLIMGUI_CHAIN(glfwSetCursorPosCallback, Bd.PrevCursorPos, RlImGui_CursorPosCallback);
    RLIMGUI_CHAIN(glfwSetScrollCallback, Bd.PrevScroll, RlImGui_ScrollCallback);
    RLIMGUI_CHAIN(glfwSetKeyCallback, Bd.PrevKey, RlImGui_KeyCallback);
    RLIMGUI_CHAIN(glfwSetCharCallback, Bd.PrevChar, RlImGui_CharCallback);
#undef RLIMGUI_CHAIN
    Bd.Window = window;
}

static inline float RlImGui_Saturate(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

static void RlImGui_UpdateGamepad(ImGuiIO &io)
{
    if (!IsGamepadAvailable(0)) return;

#define MAP_BUTTON(KEY_NO, BUTTON_NO)                                                                                  \
    do {                                                                                                               \
        io.AddKeyEvent(KEY_NO, IsGamepadButtonDown(0, BUTTON_NO));                                                     \
    } while (0)
#define MAP_ANALOG(KEY_NO, AXIS_NO, V0, V1)                                                                            \
    do {                                                                                                               \
        float v = GetGamepadAxisMovement(0, AXIS_NO);                                                                  \
        v = (v - V0) / (V1 - V0);                                                                                      \
        io.AddKeyAnalogEvent(KEY_NO, v > 0.10f, RlImGui_Saturate(v));                                                  \
    } while (0)
    MAP_BUTTON(ImGuiKey_GamepadStart, GAMEPAD_BUTTON_MIDDLE_RIGHT);
    MAP_BUTTON(ImGuiKey_GamepadBack, GAMEPAD_BUTTON_MIDDLE_LEFT);
    MAP_BUTTON(ImGuiKey_GamepadFaceLeft, GAMEPAD_BUTTON_RIGHT_FACE_LEFT);    // Xbox X, PS Square
    MAP_BUTTON(ImGuiKey_GamepadFaceRight, GAMEPAD_BUTTON_RIGHT_FACE_RIGHT);  // Xbox B, PS Circle
    MAP_BUTTON(ImGuiKey_GamepadFaceUp, GAMEPAD_BUTTON_RIGHT_FACE_UP);        // Xbox Y, PS Triangle
    MAP_BUTTON(ImGuiKey_GamepadFaceDown, GAMEPAD_BUTTON_RIGHT_FACE_DOWN);    // Xbox A, PS Cross
    MAP_BUTTON(ImGuiKey_GamepadDpadLeft, GAMEPAD_BUTTON_LEFT_FACE_LEFT);
    MAP_BUTTON(ImGuiKey_GamepadDpadRight, GAMEPAD_BUTTON_LEFT_FACE_RIGHT);
    MAP_BUTTON(ImGuiKey_GamepadDpadUp, GAMEPAD_BUTTON_LEFT_FACE_UP);
    MAP_BUTTON(ImGuiKey_GamepadDpadDown, GAMEPAD_BUTTON_LEFT_FACE_DOWN);
    MAP_BUTTON(ImGuiKey_GamepadL1, GAMEPAD_BUTTON_LEFT_TRIGGER_1);
    MAP_BUTTON(ImGuiKey_GamepadR1, GAMEPAD_BUTTON_RIGHT_TRIGGER_1);
    MAP_ANALOG(ImGuiKey_GamepadL2, GAMEPAD_AXIS_LEFT_TRIGGER, -0.75f, +1.0f);
    MAP_ANALOG(ImGuiKey_GamepadR2, GAMEPAD_AXIS_RIGHT_TRIGGER, -0.75f, +1.0f);
    MAP_BUTTON(ImGuiKey_GamepadL3, GAMEPAD_BUTTON_LEFT_THUMB);
    MAP_BUTTON(ImGuiKey_GamepadR3, GAMEPAD_BUTTON_RIGHT_THUMB);
    MAP_ANALOG(ImGuiKey_GamepadLStickLeft, GAMEPAD_AXIS_LEFT_X, -0.25f, -1.0f);
    MAP_ANALOG(ImGuiKey_GamepadLStickRight, GAMEPAD_AXIS_LEFT_X, +0.25f, +1.0f);
    MAP_ANALOG(ImGuiKey_GamepadLStickUp, GAMEPAD_AXIS_LEFT_Y, -0.25f, -1.0f);
    MAP_ANALOG(ImGuiKey_GamepadLStickDown, GAMEPAD_AXIS_LEFT_Y, +0.25f, +1.0f);
    MAP_ANALOG(ImGuiKey_GamepadRStickLeft, GAMEPAD_AXIS_RIGHT_X, -0.25f, -1.0f);
    MAP_ANALOG(ImGuiKey_GamepadRStickRight, GAMEPAD_AXIS_RIGHT_X, +0.25f, +1.0f);
    MAP_ANALOG(ImGuiKey_GamepadRStickUp, GAMEPAD_AXIS_RIGHT_Y, -0.25f, -1.0f);
    MAP_ANALOG(ImGuiKey_GamepadRStickDown, GAMEPAD_AXIS_RIGHT_Y, +0.25f, +1.0f);
#undef MAP_BUTTON
#undef MAP_ANALOG
}

void rlImGuiBegin()
{
    ImGuiIO &io = ImGui::GetIO();
    RlImGui_UpdateDisplay(io);

    const bool focused = IsWindowFocused();
    if ((int)focused != Bd.LastFocused) {
        io.AddFocusEvent(focused);
        Bd.LastFocused = (int)focused;
    }

    RlImGui_InstallCallbacks();
    RlImGui_UpdateMouseCursor(io);
    RlImGui_UpdateMouse(io, focused);
    RlImGui_UpdateGamepad(io);

    ImGui::NewFrame();
}

//-----------------------------------------------------------------------------
// End: textures, then draw lists
//-----------------------------------------------------------------------------

static void RlImGui_UpdateTexture(ImTextureData *tex)
{
    if (tex->Status == ImTextureStatus_WantCreate) {
        IM_ASSERT(tex->TexID == ImTextureID_Invalid && tex->Format == ImTextureFormat_RGBA32);
        const unsigned int id =
            rlLoadTexture(tex->GetPixels(), tex->Width, tex->Height, RL_PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 1);
        IM_ASSERT(id != 0 && "Backend failed to create texture!");
        // Baked anti-aliased lines need bilinear sampling; clamp keeps edge texels from wrapping in
        rlTextureParameters(id, RL_TEXTURE_MIN_FILTER, RL_TEXTURE_FILTER_LINEAR);
        rlTextureParameters(id, RL_TEXTURE_MAG_FILTER, RL_TEXTURE_FILTER_LINEAR);
        rlTextureParameters(id, RL_TEXTURE_WRAP_S, RL_TEXTURE_WRAP_CLAMP);
        rlTextureParameters(id, RL_TEXTURE_WRAP_T, RL_TEXTURE_WRAP_CLAMP);
        tex->SetTexID((ImTextureID)id);
        tex->SetStatus(ImTextureStatus_OK);
    } else if (tex->Status == ImTextureStatus_WantUpdates) {
        // rlUpdateTexture wants tightly packed rows, the atlas rows are a full texture wide
        const unsigned int id = (unsigned int)tex->TexID;
        for (const ImTextureRect &r : tex->Updates) {
            const int row_bytes = r.w * tex->BytesPerPixel;
            Bd.UploadBuffer.resize((size_t)row_bytes * r.h);
            for (int y = 0; y < r.h; y++)
                memcpy(Bd.UploadBuffer.data() + (size_t)y * row_bytes, tex->GetPixelsAt(r.x, r.y + y), row_bytes);
            rlUpdateTexture(id, r.x, r.y, r.w, r.h, RL_PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, Bd.UploadBuffer.data());
        }
        tex->SetStatus(ImTextureStatus_OK);
    } else if (tex->Status == ImTextureStatus_WantDestroy && tex->UnusedFrames > 0) {
        rlUnloadTexture((unsigned int)tex->TexID);
        tex->SetTexID(ImTextureID_Invalid);
        tex->SetStatus(ImTextureStatus_Destroyed);
    }
}

// GL state that drawing through rlgl changes without keeping track of it, read back so it can be
// put back: what Dear ImGui's OpenGL 3 backend saves, less what neither rlgl nor we touch
// (viewport, polygon mode, stencil, samplers).
struct RlImGui_BackupState {
    Matrix Projection;
    Matrix Modelview;
    bool Blend, CullFace, DepthTest, ScissorTest;
    GLint ScissorBox[4];
    GLint BlendSrcRgb, BlendDstRgb, BlendSrcAlpha, BlendDstAlpha, BlendEqRgb, BlendEqAlpha;
    GLint ActiveTexture;
    GLint Texture;  // of unit 0, where rlgl binds
    GLint Program, VertexArray, ArrayBuffer;
};

static void RlImGui_Backup(RlImGui_BackupState *b)
{
    b->Projection = rlGetMatrixProjection();
    b->Modelview = rlGetMatrixModelview();
    b->Blend = Bd.glIsEnabled(GL_BLEND);
    b->CullFace = Bd.glIsEnabled(GL_CULL_FACE);
    b->DepthTest = Bd.glIsEnabled(GL_DEPTH_TEST);
    b->ScissorTest = Bd.glIsEnabled(GL_SCISSOR_TEST);
    Bd.glGetIntegerv(GL_SCISSOR_BOX, b->ScissorBox);
    Bd.glGetIntegerv(GL_BLEND_SRC_RGB, &b->BlendSrcRgb);
    Bd.glGetIntegerv(GL_BLEND_DST_RGB, &b->BlendDstRgb);
    Bd.glGetIntegerv(GL_BLEND_SRC_ALPHA, &b->BlendSrcAlpha);
    Bd.glGetIntegerv(GL_BLEND_DST_ALPHA, &b->BlendDstAlpha);
    Bd.glGetIntegerv(GL_BLEND_EQUATION_RGB, &b->BlendEqRgb);
    Bd.glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &b->BlendEqAlpha);
    Bd.glGetIntegerv(GL_ACTIVE_TEXTURE, &b->ActiveTexture);
    rlActiveTextureSlot(0);
    Bd.glGetIntegerv(GL_TEXTURE_BINDING_2D, &b->Texture);
    Bd.glGetIntegerv(GL_CURRENT_PROGRAM, &b->Program);
    Bd.glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &b->VertexArray);
    Bd.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &b->ArrayBuffer);
}

static void RlImGui_Restore(const RlImGui_BackupState &b)
{
    rlScissor(b.ScissorBox[0], b.ScissorBox[1], b.ScissorBox[2], b.ScissorBox[3]);
    if (b.ScissorTest) rlEnableScissorTest();
    else rlDisableScissorTest();
    if (b.CullFace) rlEnableBackfaceCulling();
    else rlDisableBackfaceCulling();
    if (b.DepthTest) rlEnableDepthTest();
    else rlDisableDepthTest();
    if (b.Blend) rlEnableColorBlend();
    else rlDisableColorBlend();

    // raylib's own BLEND_ALPHA goes back by name, so rlgl's idea of the mode stays right too
    if (b.BlendSrcRgb == GL_SRC_ALPHA && b.BlendDstRgb == GL_ONE_MINUS_SRC_ALPHA && b.BlendSrcAlpha == GL_SRC_ALPHA &&
        b.BlendDstAlpha == GL_ONE_MINUS_SRC_ALPHA && b.BlendEqRgb == GL_FUNC_ADD && b.BlendEqAlpha == GL_FUNC_ADD)
        rlSetBlendMode(RL_BLEND_ALPHA);
    else {
        rlSetBlendFactorsSeparate(b.BlendSrcRgb, b.BlendDstRgb, b.BlendSrcAlpha, b.BlendDstAlpha, b.BlendEqRgb,
                                  b.BlendEqAlpha);
        rlSetBlendMode(RL_BLEND_CUSTOM_SEPARATE);
    }

    rlSetMatrixProjection(b.Projection);
    rlSetMatrixModelview(b.Modelview);

    rlActiveTextureSlot(0);
    if (b.Texture != 0) rlEnableTexture((unsigned int)b.Texture);
    else rlDisableTexture();
    rlActiveTextureSlot(b.ActiveTexture - GL_TEXTURE0);
    rlEnableShader((unsigned int)b.Program);
    if (b.VertexArray != 0) rlEnableVertexArray((unsigned int)b.VertexArray);
    else rlDisableVertexArray();
    if (b.ArrayBuffer != 0) rlEnableVertexBuffer((unsigned int)b.ArrayBuffer);
    else rlDisableVertexBuffer();
}

// Untextured triangles are coloured by their vertices alone: where Dear ImGui samples its white
// texel the textured program writes the vertex colour times exactly 1.0, so the pixels are the
// same, and software rasterisers (llvmpipe) skip the texture fetch and filtering.
static const char *RlImGui_UntexturedFs = "#version 330\n"
                                          "in vec4 fragColor;\n"
                                          "out vec4 finalColor;\n"
                                          "void main() { finalColor = fragColor; }\n";

static RlImGui_Program RlImGui_ProgramOf(unsigned int id)
{
    RlImGui_Program p;
    p.Id = id;
    p.Mvp = rlGetLocationUniform(id, "mvp");
    p.ColDiffuse = rlGetLocationUniform(id, "colDiffuse");
    p.Texture0 = rlGetLocationUniform(id, "texture0");
    return p;
}

// At the first rlImGuiEnd(), when the GL context exists: entry points, buffers, vertex layout
// and the untextured program. raylib's programs bind their attributes at its default locations.
static void RlImGui_CreateDeviceObjects()
{
    Bd.glIsEnabled = (RlImGui_IsEnabledFn)rlGetProcAddress("glIsEnabled");
    Bd.glGetIntegerv = (RlImGui_GetIntegervFn)rlGetProcAddress("glGetIntegerv");
    Bd.glBindBuffer = (RlImGui_BindBufferFn)rlGetProcAddress("glBindBuffer");
    Bd.glBufferData = (RlImGui_BufferDataFn)rlGetProcAddress("glBufferData");
    Bd.glDrawElementsBaseVertex = (RlImGui_DrawElementsBaseVertexFn)rlGetProcAddress("glDrawElementsBaseVertex");
    IM_ASSERT(Bd.glIsEnabled != nullptr && Bd.glGetIntegerv != nullptr && Bd.glBindBuffer != nullptr &&
              Bd.glBufferData != nullptr && Bd.glDrawElementsBaseVertex != nullptr && "OpenGL 3.3 is needed");

    Bd.Textured = RlImGui_ProgramOf(rlGetShaderIdDefault());
    Bd.Untextured = RlImGui_ProgramOf(rlLoadShaderProgram(nullptr, RlImGui_UntexturedFs));
    IM_ASSERT(Bd.Untextured.Id != 0);

    Bd.VertexArray = rlLoadVertexArray();
    rlEnableVertexArray(Bd.VertexArray);
    Bd.VertexBuffer = rlLoadVertexBuffer(nullptr, 0, true);
    Bd.IndexBuffer = rlLoadVertexBufferElement(nullptr, 0, true);  // bound into the vertex array
    const int stride = (int)sizeof(ImDrawVert);
    rlSetVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_POSITION, 2, RL_FLOAT, false, stride,
                         (int)offsetof(ImDrawVert, pos));
    rlSetVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_TEXCOORD, 2, RL_FLOAT, false, stride,
                         (int)offsetof(ImDrawVert, uv));
    rlSetVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_COLOR, 4, RL_UNSIGNED_BYTE, true, stride,
                         (int)offsetof(ImDrawVert, col));
    rlEnableVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_POSITION);
    rlEnableVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_TEXCOORD);
    rlEnableVertexAttribute(RL_DEFAULT_SHADER_ATTRIB_LOCATION_COLOR);
    rlDisableVertexArray();
}

static void RlImGui_SetupRenderState(ImDrawData *draw_data)
{
    // Straight alpha for colour, and alpha that accumulates coverage the way Dear ImGui expects
    rlSetBlendFactorsSeparate(RL_SRC_ALPHA, RL_ONE_MINUS_SRC_ALPHA, RL_ONE, RL_ONE_MINUS_SRC_ALPHA, RL_FUNC_ADD,
                              RL_FUNC_ADD);
    rlSetBlendMode(RL_BLEND_CUSTOM_SEPARATE);
    rlEnableColorBlend();
    rlDisableBackfaceCulling();
    rlDisableDepthTest();
    rlEnableScissorTest();

    // rlgl's matrices as raylib's 2D mode has them (rlgl puts its vertices at z in [-1, 0]), for
    // callbacks that draw through rlgl. Ours have z = 0: the same projection but for a near plane
    // behind it, which changes no x or y.
    const ImVec2 p = draw_data->DisplayPos;
    const ImVec2 s = draw_data->DisplaySize;
    rlSetMatrixProjection(MatrixOrtho(p.x, p.x + s.x, p.y + s.y, p.y, 0.0, 1.0));
    rlSetMatrixModelview(MatrixIdentity());
    const Matrix mvp = MatrixOrtho(p.x, p.x + s.x, p.y + s.y, p.y, -1.0, 1.0);
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const int unit0 = 0;
    for (const RlImGui_Program *program : {&Bd.Untextured, &Bd.Textured}) {
        rlEnableShader(program->Id);
        rlSetUniformMatrix(program->Mvp, mvp);
        if (program->ColDiffuse >= 0) rlSetUniform(program->ColDiffuse, white, RL_SHADER_UNIFORM_VEC4, 1);
        if (program->Texture0 >= 0) rlSetUniform(program->Texture0, &unit0, RL_SHADER_UNIFORM_INT, 1);
    }
    rlEnableVertexArray(Bd.VertexArray);
    Bd.glBindBuffer(GL_ARRAY_BUFFER, Bd.VertexBuffer);  // not the vertex array's state: bound here
    rlActiveTextureSlot(0);
}

// Whether triangle t of a command (its first index) takes only the white texel of Dear ImGui's
// own atlas, so that the untextured program draws it alike.
static inline bool RlImGui_Untextured(const ImDrawVert *vtx, const ImDrawIdx *idx, ImVec2 white)
{
    for (int k = 0; k < 3; k++)
        if (vtx[idx[k]].uv.x != white.x || vtx[idx[k]].uv.y != white.y) return false;
    return true;
}

static void RlImGui_RenderDrawData(ImDrawData *draw_data)
{
    const int fb_width = (int)(draw_data->DisplaySize.x * draw_data->FramebufferScale.x);
    const int fb_height = (int)(draw_data->DisplaySize.y * draw_data->FramebufferScale.y);
    if (fb_width <= 0 || fb_height <= 0) return;

    // What raylib drew so far comes first
    rlDrawRenderBatchActive();
    RlImGui_SetupRenderState(draw_data);

    const ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    const ImTextureID atlas_id = atlas->TexRef.GetTexID();
    const ImVec2 white = atlas->TexUvWhitePixel;
    const GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
    const ImVec2 clip_off = draw_data->DisplayPos;
    const ImVec2 clip_scale = draw_data->FramebufferScale;
    unsigned int current_program = Bd.Textured.Id;  // the last one SetupRenderState enabled
    for (const ImDrawList *draw_list : draw_data->CmdLists) {
        // Fresh storage every time (no wait for draws still reading the old), as Dear ImGui's OpenGL 3 backend does
        Bd.glBufferData(GL_ARRAY_BUFFER, (ptrdiff_t)draw_list->VtxBuffer.Size * (ptrdiff_t)sizeof(ImDrawVert),
                        draw_list->VtxBuffer.Data, GL_STREAM_DRAW);
        Bd.glBufferData(GL_ELEMENT_ARRAY_BUFFER, (ptrdiff_t)draw_list->IdxBuffer.Size * (ptrdiff_t)sizeof(ImDrawIdx),
                        draw_list->IdxBuffer.Data, GL_STREAM_DRAW);
        for (int cmd_i = 0; cmd_i < draw_list->CmdBuffer.Size; cmd_i++) {
            const ImDrawCmd *pcmd = &draw_list->CmdBuffer[cmd_i];
            if (pcmd->UserCallback != nullptr) {
                if (pcmd->UserCallback == ImDrawCallback_ResetRenderState) RlImGui_SetupRenderState(draw_data);
                else {
                    pcmd->UserCallback(draw_list, pcmd);
                    rlDrawRenderBatchActive();            // what it drew through rlgl, before what follows
                    RlImGui_SetupRenderState(draw_data);  // and our buffers bound again
                }
                current_program = Bd.Textured.Id;
                continue;
            }

            // Project the clip rectangle into framebuffer space; GL counts y from the bottom
            ImVec2 clip_min((pcmd->ClipRect.x - clip_off.x) * clip_scale.x,
                            (pcmd->ClipRect.y - clip_off.y) * clip_scale.y);
            ImVec2 clip_max((pcmd->ClipRect.z - clip_off.x) * clip_scale.x,
                            (pcmd->ClipRect.w - clip_off.y) * clip_scale.y);
            if (clip_min.x < 0.0f) clip_min.x = 0.0f;
            if (clip_min.y < 0.0f) clip_min.y = 0.0f;
            if (clip_max.x > (float)fb_width) clip_max.x = (float)fb_width;
            if (clip_max.y > (float)fb_height) clip_max.y = (float)fb_height;
            if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) continue;
            rlScissor((int)clip_min.x, (int)((float)fb_height - clip_max.y), (int)(clip_max.x - clip_min.x),
                      (int)(clip_max.y - clip_min.y));
            rlEnableTexture((unsigned int)pcmd->GetTexID());

            // Runs of triangles, each through the program that fits it, in Dear ImGui's order
            const ImDrawIdx *idx = draw_list->IdxBuffer.Data + pcmd->IdxOffset;
            const ImDrawVert *vtx = draw_list->VtxBuffer.Data + pcmd->VtxOffset;
            const bool own_atlas = pcmd->GetTexID() == atlas_id;
            const auto untextured_at = [&](unsigned int t) {
                return own_atlas && RlImGui_Untextured(vtx, idx + t, white);
            };
            const unsigned int count = pcmd->ElemCount - pcmd->ElemCount % 3;
            unsigned int run = 0;
            while (run < count) {
                const bool untextured = untextured_at(run);
                unsigned int end = run + 3;
                while (end < count && untextured_at(end) == untextured) end += 3;
                const unsigned int program = untextured ? Bd.Untextured.Id : Bd.Textured.Id;
                if (program != current_program) {
                    rlEnableShader(program);
                    current_program = program;
                }
                Bd.glDrawElementsBaseVertex(GL_TRIANGLES, (GLsizei)(end - run), index_type,
                                            (const void *)((pcmd->IdxOffset + run) * sizeof(ImDrawIdx)),
                                            (GLint)pcmd->VtxOffset);
                run = end;
            }
        }
    }
}

void rlImGuiEnd()
{
    ImGui::Render();
    ImDrawData *draw_data = ImGui::GetDrawData();

    if (Bd.VertexArray == 0) RlImGui_CreateDeviceObjects();

    // Read before anything of ours runs: rlgl's flush and texture uploads unbind the caller's
    // program, vertex array and textures.
    RlImGui_BackupState backup;
    RlImGui_Backup(&backup);

    // Most frames this is one texture with status OK, nothing to do
    if (draw_data->Textures != nullptr)
        for (ImTextureData *tex : *draw_data->Textures)
            if (tex->Status != ImTextureStatus_OK) RlImGui_UpdateTexture(tex);

    RlImGui_RenderDrawData(draw_data);
    RlImGui_Restore(backup);
}
