/* Linked into libraylib.so by scripts/bootstrap.sh with -Wl,--wrap=nanosleep. raylib, built to
 * sleep instead of spinning for the end of each frame, asks nanosleep for the rest of the frame,
 * and counts each frame from the moment the last one's sleep ended. A sleep overruns by about
 * 0.1 ms, so 60 frames a second became 59.5. Here the main thread's sleep ends at a deadline
 * brought forward by what the previous sleep overran: one frame's overrun is taken off the next,
 * and the frames keep 60 a second on average, with no spinning. Other threads (miniaudio's)
 * sleep as asked. */
#define _GNU_SOURCE
#include <errno.h>
#include <time.h>
#include <unistd.h>

int __real_nanosleep(const struct timespec *req, struct timespec *rem);

/* More than this is no overrun but a stall (a stopped process, a loaded machine): it is not
 * made up, or the frames after it would come in a rush. */
#define OVERRUN_LIMIT_NS 2000000LL

static long long overrun_ns; /* of the main thread's last sleep */

static long long ns_of(const struct timespec *t)
{
    return t->tv_sec * 1000000000LL + t->tv_nsec;
}

__attribute__((visibility("hidden"))) int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (gettid() != getpid() || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L)
        return __real_nanosleep(req, rem);
    const long long want = ns_of(req);
    if (want <= overrun_ns) {
        overrun_ns -= want;
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline_ns = ns_of(&now) + want - overrun_ns;
    const struct timespec deadline = {deadline_ns / 1000000000LL, deadline_ns % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) continue;
    clock_gettime(CLOCK_MONOTONIC, &now);
    overrun_ns = ns_of(&now) - deadline_ns;
    if (overrun_ns < 0) overrun_ns = 0;
    if (overrun_ns > OVERRUN_LIMIT_NS) overrun_ns = 0;
    return 0;
}
