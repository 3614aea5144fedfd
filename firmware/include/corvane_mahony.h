/* corvane_mahony.h: orientation from a gyroscope and an accelerometer, for a small MCU.
 *
 * A Mahony filter in float: the gyroscope is integrated into a quaternion, and the angle
 * between the gravity the quaternion predicts and the gravity the accelerometer measures is
 * fed back, proportionally (kp) and through an integral (ki) that absorbs a slowly changing
 * gyroscope bias about the tilt axes (its time constant is about kp / ki seconds; kp = 2,
 * ki = 0.2 suit a hand-held board at 100 Hz). Gravity says nothing about the turn about the
 * vertical, so a bias about that axis must be taken off beforehand: the bias estimator below
 * averages the gyroscope while the board is still, and corvane_mahony_turn takes back what a
 * bias found wrong later turned the estimate by.
 *
 * Frames: the quaternion turns the sensor's axes into the world's, whose +Z is up (an
 * accelerometer lying flat reads +1 g on its Z axis). Plain C99, valid C++, header only.
 */
#ifndef CORVANE_MAHONY_H
#define CORVANE_MAHONY_H

#include <math.h>
#include <stdint.h>

typedef struct {
    float q0, q1, q2, q3; /* w, x, y, z */
    float ix, iy, iz;     /* integral feedback, rad/s */
    float kp, ki;
} corvane_mahony;

typedef struct {
    float sx, sy, sz;
    uint16_t n;
} corvane_bias;

static inline void corvane_mahony_init(corvane_mahony *f, float kp, float ki)
{
    f->q0 = 1.0f;
    f->q1 = f->q2 = f->q3 = 0.0f;
    f->ix = f->iy = f->iz = 0.0f;
    f->kp = kp;
    f->ki = ki;
}

/* Starts from the tilt the accelerometer shows (heading zero), so the filter need not
 * converge from level first. */
static inline void corvane_mahony_level(corvane_mahony *f, float ax, float ay, float az)
{
    float n = sqrtf(ax * ax + ay * ay + az * az);
    if (n == 0.0f) return;
    ax /= n;
    ay /= n;
    az /= n;
    /* The shortest turn taking the measured up onto the world's up (0, 0, 1). */
    if (az < -0.9999f) { /* upside down: half a turn about X */
        f->q0 = 0.0f;
        f->q1 = 1.0f;
        f->q2 = f->q3 = 0.0f;
        return;
    }
    /* q = (1 + a.z, a x z) normalised, with a the measured up and z = (0, 0, 1) */
    float w = 1.0f + az, x = ay, y = -ax;
    n = sqrtf(w * w + x * x + y * y);
    f->q0 = w / n;
    f->q1 = x / n;
    f->q2 = y / n;
    f->q3 = 0.0f;
}

/* One step: gyroscope in rad/s, accelerometer in any unit, dt in seconds. */
static inline void corvane_mahony_update(corvane_mahony *f, float gx, float gy, float gz, float ax, float ay, float az,
                                         float dt)
{
    float q0 = f->q0, q1 = f->q1, q2 = f->q2, q3 = f->q3;
    float n = sqrtf(ax * ax + ay * ay + az * az);
    if (n > 0.0f) {
        ax /= n;
        ay /= n;
        az /= n;
        /* world up seen in the sensor's frame */
        float vx = 2.0f * (q1 * q3 - q0 * q2);
        float vy = 2.0f * (q0 * q1 + q2 * q3);
        float vz = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
        /* measured x predicted: the turn that would bring the prediction onto the measurement */
        float ex = ay * vz - az * vy;
        float ey = az * vx - ax * vz;
        float ez = ax * vy - ay * vx;
        /* Only small errors feed the integral: a large one is the start or a shaken board,
         * not bias, and would wind it up. */
        if (f->ki > 0.0f && ex * ex + ey * ey + ez * ez < 0.01f) {
            f->ix += f->ki * ex * dt;
            f->iy += f->ki * ey * dt;
            f->iz += f->ki * ez * dt;
        }
        gx += f->kp * ex + f->ix;
        gy += f->kp * ey + f->iy;
        gz += f->kp * ez + f->iz;
    }
    /* q' = q + q * (0, g) dt / 2 */
    float h = 0.5f * dt;
    f->q0 = q0 + (-q1 * gx - q2 * gy - q3 * gz) * h;
    f->q1 = q1 + (q0 * gx + q2 * gz - q3 * gy) * h;
    f->q2 = q2 + (q0 * gy - q1 * gz + q3 * gx) * h;
    f->q3 = q3 + (q0 * gz + q1 * gy - q2 * gx) * h;
    n = sqrtf(f->q0 * f->q0 + f->q1 * f->q1 + f->q2 * f->q2 + f->q3 * f->q3);
    f->q0 /= n;
    f->q1 /= n;
    f->q2 /= n;
    f->q3 /= n;
}

/* Turns the estimate by the rotation (rx, ry, rz), radians about the sensor's own axes: to
 * take back what a wrong bias turned it by. */
static inline void corvane_mahony_turn(corvane_mahony *f, float rx, float ry, float rz)
{
    float angle = sqrtf(rx * rx + ry * ry + rz * rz);
    if (angle == 0.0f) return;
    float s = sinf(0.5f * angle) / angle;
    float d0 = cosf(0.5f * angle), d1 = rx * s, d2 = ry * s, d3 = rz * s;
    float q0 = f->q0, q1 = f->q1, q2 = f->q2, q3 = f->q3;
    f->q0 = q0 * d0 - q1 * d1 - q2 * d2 - q3 * d3;
    f->q1 = q0 * d1 + q1 * d0 + q2 * d3 - q3 * d2;
    f->q2 = q0 * d2 - q1 * d3 + q2 * d0 + q3 * d1;
    f->q3 = q0 * d3 + q1 * d2 - q2 * d1 + q3 * d0;
}

static inline void corvane_bias_init(corvane_bias *b)
{
    b->sx = b->sy = b->sz = 0.0f;
    b->n = 0;
}

static inline void corvane_bias_add(corvane_bias *b, float gx, float gy, float gz)
{
    b->sx += gx;
    b->sy += gy;
    b->sz += gz;
    b->n++;
}

/* The mean of what was added; zero when nothing was. */
static inline void corvane_bias_mean(const corvane_bias *b, float *gx, float *gy, float *gz)
{
    float k = b->n ? 1.0f / (float)b->n : 0.0f;
    *gx = b->sx * k;
    *gy = b->sy * k;
    *gz = b->sz * k;
}

#endif
