/* Preloaded into a program on raylib with its defaults, so the bench and the pixel comparison
 * can see the stencil-free window (patches/raylib-no-stencil.patch) alone: raylib calls GLFW's
 * glfwDefaultWindowHints through the dynamic linker, which finds this one first, and this one
 * adds the patch's hint to GLFW's defaults. */
#define _GNU_SOURCE
#include <dlfcn.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

void glfwDefaultWindowHints(void)
{
    void (*defaults)(void) = (void (*)(void))dlsym(RTLD_NEXT, "glfwDefaultWindowHints");
    if (defaults) defaults();
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
}
