/* The shared headers as any MCU runs them: the packets of a few quaternions, the calibration
 * tags and the filter's state along a synthetic motion, one line each. The same file is run
 * on the host and on a Cortex-M4F (qemu), and portable_test compares the two. Floats are
 * printed by their bits, so no printf of floats is needed on the MCU. */
#include <stdio.h>
#include <string.h>

#include "corvane_mahony.h"
#include "corvane_packet.h"

static unsigned bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return (unsigned)b;
}

/* Uniform in [-1, 1), the same on every machine. */
static float noise(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    return (float)(*state >> 8) / (float)(1u << 23) - 1.0f;
}

int main(void)
{
    static const float quaternions[][4] = {
        {1, 0, 0, 0},
        {0.5f, -0.5f, 0.5f, -0.5f},
        {-0.0f, 1e-40f, -3.4e38f, 0.70710677f},
        {0.1f, 0.2f, 0.3f, 0.9273618f},
    };
    for (unsigned i = 0; i < sizeof quaternions / sizeof quaternions[0]; i++) {
        const float *q = quaternions[i];
        uint8_t p[CORVANE_PACKET_SIZE];
        corvane_encode(p, q[0], q[1], q[2], q[3], (uint8_t)(0x5A + i));
        printf("packet");
        for (int k = 0; k < CORVANE_PACKET_SIZE; k++) printf(" %02x", p[k]);
        printf("\n");
    }
    static const uint8_t calibrations[] = {0x00, 0x5A, 0xC3, 0xFF};
    for (unsigned i = 0; i < sizeof calibrations; i++)
        printf("tag %02x %02x\n", corvane_calibration_tag(calibrations[i], 0),
               corvane_calibration_tag(calibrations[i], 1));

    /* Tilted, then turning about every axis with a biased, noisy gyroscope. */
    corvane_mahony f;
    corvane_bias b;
    corvane_mahony_init(&f, 2.0f, 0.2f);
    corvane_bias_init(&b);
    uint32_t state = 7;
    for (int i = 0; i < 50; i++) corvane_bias_add(&b, 0.02f + 0.01f * noise(&state), -0.01f, 0.005f);
    float bx, by, bz;
    corvane_bias_mean(&b, &bx, &by, &bz);
    printf("bias %08x %08x %08x\n", bits(bx), bits(by), bits(bz));
    corvane_mahony_level(&f, 0.2f, -0.3f, 0.93f);
    for (int i = 1; i <= 2000; i++) {
        const float t = (float)i * 0.01f;
        const float gx = 0.5f * sinf(t) - bx + 0.01f * noise(&state);
        const float gy = 0.3f * cosf(0.7f * t) - by + 0.01f * noise(&state);
        const float gz = 0.2f - bz + 0.01f * noise(&state);
        corvane_mahony_update(&f, gx, gy, gz, 0.1f * sinf(t), -0.2f, 0.97f + 0.01f * noise(&state), 0.01f);
        if (i % 200 == 0) printf("filter %d %08x %08x %08x %08x\n", i, bits(f.q0), bits(f.q1), bits(f.q2), bits(f.q3));
    }
    printf("end\n");
    fflush(stdout);
    return 0;
}
