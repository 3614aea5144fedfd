/* Linked into libraylib.so by scripts/bootstrap.sh with -Wl,--wrap=glfwDefaultWindowHints: the
 * window's default framebuffer gets no stencil buffer. Nothing draws with a stencil, and with one
 * Mesa's llvmpipe clears the depth of a packed depth-stencil buffer with a read-modify-write
 * loop that keeps the stencil; without one the same clear is a plain fill. Colour and depth are
 * as GLFW's defaults have them, so every pixel stays as it was.
 *
 * Built with -DWINDOW_HINTS_PRELOAD it is instead a preload object for an unwrapped raylib, so
 * the bench can measure this change alone. */
#ifdef WINDOW_HINTS_PRELOAD
#define _GNU_SOURCE
#include <dlfcn.h>
#endif
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#ifdef WINDOW_HINTS_PRELOAD

void glfwDefaultWindowHints(void)
{
    void (*defaults)(void) = (void (*)(void))dlsym(RTLD_NEXT, "glfwDefaultWindowHints");
    if (defaults) defaults();
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
}
#else
void __real_glfwDefaultWindowHints(void);

__attribute__((visibility("hidden"))) void __wrap_glfwDefaultWindowHints(void)
{
    __real_glfwDefaultWindowHints();
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
}
#endif
