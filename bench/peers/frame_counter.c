/* Preloaded by the bench into a program it measures: counts the frames the program swaps onto
 * the screen into the file FRAME_COUNTER names (a 64-bit count at its start, which the bench
 * maps too). The program and its raylib are otherwise untouched: raylib calls GLFW's swap
 * through the dynamic linker, which finds this one first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;

void glfwSwapBuffers(GLFWwindow *window)
{
    static void (*swap)(GLFWwindow *);
    static uint64_t *count;
    if (!swap) {
        swap = (void (*)(GLFWwindow *))dlsym(RTLD_NEXT, "glfwSwapBuffers");
        const char *path = getenv("FRAME_COUNTER");
        const int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void *mapped = mmap(NULL, sizeof *count, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) count = (uint64_t *)mapped;
            close(fd);
        }
    }
    if (swap) swap(window);
    if (count) __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
}
