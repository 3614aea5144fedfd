/* Preloaded by the bench into a program it measures: counts the frames the program swaps onto
 * the screen, and keeps when each of the last FRAME_TIMES was swapped, in the file
 * FRAME_COUNTER names (bench/frames.h's FrameLog, which the bench maps too). The program and its
 * raylib are otherwise untouched: raylib calls GLFW's swap through the dynamic linker, which
 * finds this one first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "../frames.h"

typedef struct GLFWwindow GLFWwindow;

void glfwSwapBuffers(GLFWwindow *window)
{
    static void (*swap)(GLFWwindow *);
    static struct FrameLog *log;
    if (!swap) {
        swap = (void (*)(GLFWwindow *))dlsym(RTLD_NEXT, "glfwSwapBuffers");
        const char *path = getenv("FRAME_COUNTER");
        const int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void *mapped = mmap(NULL, sizeof *log, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) log = (struct FrameLog *)mapped;
            close(fd);
        }
    }
    if (swap) swap(window);
    if (log) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t k = log->count;
        log->at[k % FRAME_TIMES] = now.tv_sec * 1000000000LL + now.tv_nsec;
        __atomic_store_n(&log->count, k + 1, __ATOMIC_RELEASE);
    }
}
