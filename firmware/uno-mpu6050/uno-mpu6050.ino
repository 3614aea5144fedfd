// uno-mpu6050: an Arduino Uno with an InvenSense MPU-6050, or a register-compatible sibling or
// clone (MPU-6500, MPU-9250, MPU-9255, MPU-6555, ICM-20689 and the chips many GY-521 boards
// carry), on I2C at 0x68 or 0x69 (AD0 high), computes its orientation from the raw gyroscope
// and accelerometer with a Mahony filter (corvane_mahony.h) and streams it to corvane-control,
// 100 packets a second at 115200 8N1.
//
// Wiring: SDA to A4, SCL to A5, VCC to 5 V (GY-521 boards carry a regulator), GND to GND.
// Keep the board still for the first second after reset: the gyroscope's bias is measured
// then, and nothing is sent meanwhile; the LED meanwhile flashes (a quarter second each) the
// number of the chip found, in the order of CHIP_IDS below. The bias is measured again
// whenever the board lies still, so it follows the chip as it warms. The heading starts at
// zero and drifts slowly (there is no magnetometer). Nothing but packets goes out on the line;
// a fault shows on the LED (corvane_wire.h) while the sketch looks for the chip again, and a
// chip that stops giving samples (its power lost, unplugged) is started again.
#include <Wire.h>

#include "corvane_mahony.h"
#include "corvane_packet.h"
#include "corvane_wire.h"

const uint8_t ADDRESSES[2] = {0x68, 0x69};  // AD0 low, high
// WHO_AM_I as the public tables give it: 0x68 MPU-6050 (and MPU-6000, register map
// RM-MPU-6000A), 0x70 MPU-6500 (RM-MPU-6500A), 0x71 MPU-9250 (RM-MPU-9250A), 0x73 MPU-9255 and
// 0x7C MPU-6555 (the MPU-6500 family's tables in flight-controller drivers), 0x98 ICM-20689
// (ArduPilot's AP_InertialSensor_Invensense). No public table names 0x72; boards sold as
// MPU-6050 and MPU-9250 answer it, with the same registers.
const uint8_t CHIP_IDS[] = {0x68, 0x70, 0x71, 0x72, 0x73, 0x98, 0x7C};
const uint8_t SMPLRT_DIV = 0x19;
const uint8_t CONFIG = 0x1A;
const uint8_t GYRO_CONFIG = 0x1B;
const uint8_t ACCEL_CONFIG = 0x1C;
const uint8_t INT_PIN_CFG = 0x37;
const uint8_t INT_ENABLE = 0x38;
const uint8_t INT_STATUS = 0x3A;    // bit 0: DATA_RDY_INT, cleared by reading it
const uint8_t ACCEL_XOUT_H = 0x3B;  // accelerometer, temperature, gyroscope: 14 bytes, MSB first
const uint8_t PWR_MGMT_1 = 0x6B;    // wakes up asleep (0x40)
const uint8_t WHO_AM_I = 0x75;

// +-2000 deg/s: a flick of the wrist passes 250 deg/s, and a clipped turn stays lost.
const uint8_t GYRO_2000DPS = 0x18;
const float GYRO_LSB_PER_DPS = 16.4f;
const float ONE_G = 16384.0f;          // at +-2 g
const float RAD_PER_DEG = 0.017453293f;
const unsigned long SETTLE_MS = 50;    // the gyroscope's zero-rate output settles in 30 ms
const unsigned long EARLY_US = 9000;   // samples come each 10 ms by the chip's clock: poll from 9 ms
const unsigned long LOST_MS = 200;     // no sample that long: the chip is lost
const uint8_t BIAS_SAMPLES = 80;       // 0.8 s, still
const float STILL_DPS = 2.0f;          // the most a still gyroscope's reading wanders meanwhile
const float STILL_COUNTS = 0.02f * ONE_G;  // and the accelerometer's: a tilt of about a degree
const float MAX_BIAS_DPS = 25.0f;      // the datasheet's zero-rate tolerance is +-20 deg/s
const float WRONG_BIAS_DPS = 0.5f;     // a new bias this far off: the old one came from a turn
const float TRUSTED_G = 0.1f;          // the accelerometer is gravity within 10% of 1 g

struct Sample {
    float ax, ay, az;  // counts, 1 g = 16384
    float gx, gy, gz;  // deg/s
};

static uint8_t address;

static int16_t be16(const uint8_t *p) { return (int16_t)(((uint16_t)p[0] << 8) | p[1]); }

static bool readSample(Sample &s)
{
    uint8_t raw[14];
    if (!wireReadRegisters(address, ACCEL_XOUT_H, raw, sizeof raw)) return false;
    s.ax = be16(raw + 0);
    s.ay = be16(raw + 2);
    s.az = be16(raw + 4);
    s.gx = be16(raw + 8) / GYRO_LSB_PER_DPS;
    s.gy = be16(raw + 10) / GYRO_LSB_PER_DPS;
    s.gz = be16(raw + 12) / GYRO_LSB_PER_DPS;
    return true;
}

// 0 when the chip is found and set up, else the LED pattern of the fault. chip: its number,
// from 1, in CHIP_IDS.
static uint8_t startChip(uint8_t &chip)
{
    if (!wireStart()) return LED_BUS_STUCK;
    uint8_t id = 0;
    const uint8_t fault = wireProbe(ADDRESSES, 2, WHO_AM_I, address, id);
    if (fault) return fault;
    chip = 0;
    for (uint8_t i = 0; i < sizeof CHIP_IDS; i++)
        if (id == CHIP_IDS[i]) chip = i + 1;
    if (!chip) return LED_UNKNOWN_CHIP;
    // Every setting written and read back: the chip keeps its registers across the Uno's reset.
    bool ok = wireSetRegister(address, PWR_MGMT_1, 0x01) &&  // awake, clocked by the X gyroscope's PLL
              wireSetRegister(address, CONFIG, 0x03) &&      // 42 Hz low-pass, 4.8 ms delay, 1 kHz internal rate
              wireSetRegister(address, SMPLRT_DIV, 9) &&     // 1 kHz / (1 + 9) = 100 Hz
              wireSetRegister(address, GYRO_CONFIG, GYRO_2000DPS) &&
              wireSetRegister(address, ACCEL_CONFIG, 0x00) &&  // +-2 g
              wireSetRegister(address, INT_PIN_CFG, 0x00) &&   // INT_STATUS clears when read
              wireSetRegister(address, INT_ENABLE, 0x01);      // DATA_RDY
    return ok ? 0 : LED_NO_SENSOR;
}

// A bias and the still time that vouches for it.
struct Bias {
    float x, y, z;            // deg/s
    unsigned long since;      // ms: the filter has taken it off since then
    uint16_t windows;         // still windows that found it
};

static corvane_mahony filter;
static corvane_bias window;   // of samples while the board lies still
static Sample first;          // of the window
static Bias bias, candidate;  // the one in use, and another that still windows found
static bool biased, candidateSeen, running;
static WireSearch search;
static unsigned long poll_us, step_us, settled_ms, led_ms, sample_ms, window_ms;
static uint8_t counter, chip;

void setup()
{
    Serial.begin(115200);
    corvane_mahony_init(&filter, 2.0f, 0.2f);
}

// The chip's number, told once in quarter-second flashes while the bias is measured.
static void tellChip()
{
    unsigned long t = millis() - led_ms;
    if (t < chip * 500UL) ledSet(t % 500 < 250);
    else if (chip) {
        ledSet(false);
        chip = 0;
    }
}

static bool near(float a, float b, float by) { return fabsf(a - b) <= by; }

static bool sameBias(const Bias &b, float x, float y, float z)
{
    return near(b.x, x, WRONG_BIAS_DPS) && near(b.y, y, WRONG_BIAS_DPS) && near(b.z, z, WRONG_BIAS_DPS);
}

// The bias, measured again whenever gyroscope and accelerometer agree that the board lies
// still for a window, and followed as the chip warms. A steady turn about the vertical looks
// still to both, and a bias that differs from the one in use is either a turn or the end of
// one: it is taken only once still windows have found it more often than the one in use,
// since boards rest longer than they turn steadily. Then the filter is turned back by what
// the wrong bias turned it by since it was taken (a start-up during a slow turn).
static void watchBias(const Sample &s)
{
    if (window.n == 0 || !near(s.gx, first.gx, STILL_DPS) || !near(s.gy, first.gy, STILL_DPS) ||
        !near(s.gz, first.gz, STILL_DPS) || !near(s.ax, first.ax, STILL_COUNTS) || !near(s.ay, first.ay, STILL_COUNTS) ||
        !near(s.az, first.az, STILL_COUNTS)) {
        corvane_bias_init(&window);
        first = s;
        window_ms = millis();
    }
    corvane_bias_add(&window, s.gx, s.gy, s.gz);
    if (window.n < BIAS_SAMPLES) return;
    float x, y, z;
    corvane_bias_mean(&window, &x, &y, &z);
    corvane_bias_init(&window);
    if (fabsf(x) > MAX_BIAS_DPS || fabsf(y) > MAX_BIAS_DPS || fabsf(z) > MAX_BIAS_DPS) return;  // turning steadily
    if (!biased) {
        // The filter starts from the level the window ends on, for the board as it was when
        // the window began.
        corvane_mahony_level(&filter, s.ax, s.ay, s.az);
        bias = {x, y, z, window_ms, 1};
        biased = true;
        return;
    }
    if (sameBias(bias, x, y, z)) {
        bias = {x, y, z, bias.since, uint16_t(bias.windows < 60000 ? bias.windows + 1 : bias.windows)};
        candidateSeen = false;
        return;
    }
    if (candidateSeen && sameBias(candidate, x, y, z)) candidate = {x, y, z, candidate.since, uint16_t(candidate.windows + 1)};
    else candidate = {x, y, z, window_ms, 1};
    candidateSeen = true;
    if (candidate.windows <= bias.windows) return;
    const unsigned long now = millis();
    const float k = -float(now - bias.since) * 1e-3f * RAD_PER_DEG;
    corvane_mahony_turn(&filter, (x - bias.x) * k, (y - bias.y) * k, (z - bias.z) * k);
    bias = {x, y, z, now, candidate.windows};
    candidateSeen = false;
}

void loop()
{
    if (!running) {
        if (!wireSearchDue(search)) return;
        const uint8_t fault = startChip(chip);
        if (fault) {
            wireSearchFailed(search, fault);
            return;
        }
        running = true;
        corvane_bias_init(&window);
        settled_ms = led_ms = sample_ms = millis();
        settled_ms += SETTLE_MS;
        poll_us = step_us = micros();
    }
    tellChip();
    unsigned long now_us = micros();
    if (millis() - sample_ms > LOST_MS) {
        running = false;
        wireSearchLost(search);
        return;
    }
    if (now_us - poll_us < EARLY_US) return;
    uint8_t status;
    if (!wireReadRegisters(address, INT_STATUS, &status, 1) || !(status & 0x01)) return;
    poll_us = now_us;
    // Reading INT_STATUS cleared DATA_RDY, but the sample stands until the next: a missed
    // address costs no reading, two in a row do (the next step is longer then).
    Sample s;
    if (!readSample(s) && !readSample(s)) return;
    sample_ms = millis();
    float dt = (now_us - step_us) * 1e-6f;  // the step the chip's clock actually took
    step_us = now_us;
    if ((long)(millis() - settled_ms) < 0) return;
    watchBias(s);
    if (!biased) return;
    if (dt > 0.05f) dt = 0.05f;  // after a long stall, no jump on a stale rate
    // The accelerometer is the level only while it reads about 1 g: a sensor off the axis of a
    // fast turn feels its centripetal pull too.
    const float g = sqrtf(s.ax * s.ax + s.ay * s.ay + s.az * s.az) / ONE_G;
    const float trust = fabsf(g - 1.0f) < TRUSTED_G ? 1.0f : 0.0f;
    corvane_mahony_update(&filter, (s.gx - bias.x) * RAD_PER_DEG, (s.gy - bias.y) * RAD_PER_DEG,
                          (s.gz - bias.z) * RAD_PER_DEG, s.ax * trust, s.ay * trust, s.az * trust, dt);

    uint8_t packet[CORVANE_PACKET_SIZE];
    corvane_encode(packet, filter.q0, filter.q1, filter.q2, filter.q3, counter++);
    Serial.write(packet, sizeof packet);
}
