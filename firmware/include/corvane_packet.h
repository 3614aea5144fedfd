/* corvane_packet.h: the orientation packet that corvane-control reads, for any MCU.
 *
 * One packet is 19 bytes: 0xDE, a free byte, then w, x, y, z as IEEE-754 single-precision
 * floats in little-endian byte order, then 0xAD. The bytes are taken from each float's bit
 * pattern by shifts, so the encoder gives the same bytes on little- and big-endian MCUs.
 * Plain C99 (also valid C++); needs a 32-bit IEEE float, as every common MCU compiler has
 * (on AVR, float and double are both 32-bit).
 */
#ifndef CORVANE_PACKET_H
#define CORVANE_PACKET_H

#include <stdint.h>
#include <string.h>

#define CORVANE_PACKET_SIZE 19
#define CORVANE_PACKET_START 0xDE
#define CORVANE_PACKET_END 0xAD

typedef char corvane_float_is_32_bits[sizeof(float) == 4 ? 1 : -1];

/* The free byte as a BNO055's calibration status (CALIB_STAT: system, gyroscope,
 * accelerometer, magnetometer, 2 bits each, 3 = calibrated), told in two halves that take
 * turns: 0xA0 | system << 2 | gyroscope, then 0xB0 | accelerometer << 2 | magnetometer. The
 * high nibbles alternating A, B, A, B tell a reader this encoding from a counter or any other
 * firmware's byte. n: the packet's number. */
static inline uint8_t corvane_calibration_tag(uint8_t calib_stat, uint8_t n)
{
    return (n & 1) ? (uint8_t)(0xB0 | (calib_stat & 0x0F)) : (uint8_t)(0xA0 | (calib_stat >> 4));
}

/* The reader's side: whether the free bytes of the last four packets (tags[0] the oldest) are
 * such halves, which a counter or another firmware's byte does not give, and then the
 * CALIB_STAT the newest two carry. 1 when they are, 0 otherwise. */
static inline int corvane_calibration_read(const uint8_t tags[4], uint8_t *calib_stat)
{
    int i;
    for (i = 0; i < 4; i++) {
        const int half = tags[i] >> 4;
        if ((half != 0xA && half != 0xB) || (i > 0 && half == tags[i - 1] >> 4)) return 0;
    }
    {
        const uint8_t a = (tags[3] >> 4) == 0xA ? tags[3] : tags[2];
        const uint8_t b = (tags[3] >> 4) == 0xB ? tags[3] : tags[2];
        *calib_stat = (uint8_t)((a & 0x0F) << 4 | (b & 0x0F));
    }
    return 1;
}

/* Writes the four bytes of f, least significant first. */
static inline void corvane_put_float(uint8_t *out, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, 4);
    out[0] = (uint8_t)bits;
    out[1] = (uint8_t)(bits >> 8);
    out[2] = (uint8_t)(bits >> 16);
    out[3] = (uint8_t)(bits >> 24);
}

/* Fills p with the packet for the quaternion (w, x, y, z); tag goes into the free byte
 * (the receiver ignores it; a counter helps while debugging). */
static inline void corvane_encode(uint8_t p[CORVANE_PACKET_SIZE], float w, float x, float y, float z, uint8_t tag)
{
    p[0] = CORVANE_PACKET_START;
    p[1] = tag;
    corvane_put_float(p + 2, w);
    corvane_put_float(p + 6, x);
    corvane_put_float(p + 10, y);
    corvane_put_float(p + 14, z);
    p[18] = CORVANE_PACKET_END;
}

#endif
