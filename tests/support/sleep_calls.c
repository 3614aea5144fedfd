#define _GNU_SOURCE
#include "sleep_calls.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

enum { CAPACITY = 4096 };

static struct SleepCall recorded[CAPACITY];
static int count;
static int frame;
static pid_t recording;  // the thread recorded; 0: none

void sleepCallsStart(void)
{
    count = 0;
    frame = 0;
    __atomic_store_n(&recording, gettid(), __ATOMIC_SEQ_CST);
}

void sleepCallsSetFrame(int f)
{
    frame = f;
}

int sleepCallsStop(struct SleepCall *calls, int max)
{
    __atomic_store_n(&recording, 0, __ATOMIC_SEQ_CST);
    for (int i = 0; i < count && i < max && i < CAPACITY; i++) calls[i] = recorded[i];
    return count;
}

static void record(int absolute, int clock, const struct timespec *t)
{
    if (__atomic_load_n(&recording, __ATOMIC_SEQ_CST) != gettid()) return;
    if (count < CAPACITY)
        recorded[count] = (struct SleepCall){frame, absolute, clock, t->tv_sec * 1000000000LL + t->tv_nsec};
    count++;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain)
{
    static int (*real)(clockid_t, int, const struct timespec *, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, int, const struct timespec *, struct timespec *))dlsym(RTLD_NEXT, "clock_nanosleep");
    record((flags & TIMER_ABSTIME) != 0, (int)clock, request);
    return real(clock, flags, request, remain);
}

int nanosleep(const struct timespec *request, struct timespec *remain)
{
    static int (*real)(const struct timespec *, struct timespec *);
    if (!real) real = (int (*)(const struct timespec *, struct timespec *))dlsym(RTLD_NEXT, "nanosleep");
    record(0, CLOCK_REALTIME, request);
    return real(request, remain);
}
