// The sleeps a thread asks for, seen by linking this recorder into a test executable: its
// clock_nanosleep and nanosleep come before the C library's for every shared library the
// executable loads (raylib's frame pacing included), record the calls of the recording thread
// and pass every call on.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct SleepCall {
    int frame;     // the tag set when the call was made
    int absolute;  // clock_nanosleep with TIMER_ABSTIME; 0 for a relative sleep (nanosleep too)
    int clock;     // CLOCK_MONOTONIC, ...; CLOCK_REALTIME for nanosleep, as POSIX measures it
    long long ns;  // the deadline when absolute, else the length asked for
};

// Records the calling thread's sleeps from now on, each tagged with the frame last set.
void sleepCallsStart(void);
void sleepCallsSetFrame(int frame);
// Stops recording; copies up to max calls and returns how many were made.
int sleepCallsStop(struct SleepCall *calls, int max);

#ifdef __cplusplus
}
#endif
