// The control panel with 200 history lines on Dear ImGui's official GLFW and OpenGL3 backends,
// set up as Dear ImGui's own example_glfw_opengl3 does: the other side of the binding's cost
// per frame. Built twice: with PANEL_EMPTY the Dear ImGui frame is begun and ended with no
// widgets.
//
// Implemented: the example's set-up (GL 3.0, GLSL 130, dark style, default font), its frame
// (poll, new frames, render, clear, draw, swap) and vsync. The clear takes colour and depth, as
// raylib's ClearBackground does, into a framebuffer without a stencil buffer as our raylib's,
// so that both windows do the same work besides the binding. Not implemented: the demo windows,
// DPI scaling (Xvfb has none). Under Xvfb the swap does not wait for a vertical blank, so
// after the swap the loop sleeps to the next 1/60 s, as the vsync would.
#include <time.h>

#include <GLFW/glfw3.h>

#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "panel.h"
#include "scene.h"

int main()
{
    // Initialization
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);  // as the bootstrap's raylib makes its window
    GLFWwindow *window = glfwCreateWindow(WIDTH, HEIGTH, WINDOW_TITLE, nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    long frames = 0;
    const long period_ns = 1000000000L / TARGET_FPS;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);

    // Frame loop
    while (!glfwWindowShouldClose(window)) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
#ifndef PANEL_EMPTY
        drawPeerPanel(frames);
#endif
        ImGui::Render();
        int width, height;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(245 / 255.0f, 245 / 255.0f, 245 / 255.0f, 1.0f);  // raylib's RAYWHITE
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);            // as raylib's ClearBackground
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        countFrame(frames);

        next.tv_nsec += period_ns;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000L;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now;  // late: no catching up
        else clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }

    // De-initialization
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
