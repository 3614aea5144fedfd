// bno055-9600: written in the manner of the BNO055 examples many people start from, to try the
// bridge against such firmware (corvane-control itself takes packets, not this text). At 9600
// baud it prints a banner, then ten times a second three lines of the chip's own fusion:
//   Orientation: HEADING ROLL PITCH      (degrees, two decimals, as the chip's Euler registers
//                                         give them)
//   Quaternion: W, X, Y, Z               (four decimals)
//   Calibration: SYS, GYRO, ACCEL, MAG   (0 to 3 each)
// At 9600 baud the three lines take most of the line's time: each loop waits for the line.
//
// Wiring: a BNO055 breakout at 0x28 (ADR low) with its crystal, SDA to A4, SCL to A5, VIN to
// 5 V, GND to GND.
#include <Wire.h>

#define BNO_ADDRESS 0x28
#define BNO_CHIP_ID 0x00
#define BNO_PAGE_ID 0x07
#define BNO_EULER_H_LSB 0x1A
#define BNO_QUATERNION_W_LSB 0x20
#define BNO_CALIB_STAT 0x35
#define BNO_OPR_MODE 0x3D
#define BNO_PWR_MODE 0x3E
#define BNO_SYS_TRIGGER 0x3F
#define BNO_MODE_CONFIG 0x00
#define BNO_MODE_NDOF 0x0C

static void write8(uint8_t reg, uint8_t value)
{
    Wire.beginTransmission(BNO_ADDRESS);
    Wire.write(reg);
    Wire.write(value);
    Wire.endTransmission();
}

static bool readLen(uint8_t reg, uint8_t *out, uint8_t count)
{
    Wire.beginTransmission(BNO_ADDRESS);
    Wire.write(reg);
    if (Wire.endTransmission() != 0 || Wire.requestFrom((uint8_t)BNO_ADDRESS, count) != count) return false;
    for (uint8_t i = 0; i < count; i++) out[i] = Wire.read();
    return true;
}

static int16_t le16(const uint8_t *p) { return (int16_t)(p[0] | p[1] << 8); }

// Up to a second for the chip to answer with its id.
static bool waitForChip()
{
    for (uint8_t i = 0; i < 100; i++) {
        uint8_t id = 0;
        if (readLen(BNO_CHIP_ID, &id, 1) && id == 0xA0) return true;
        delay(10);
    }
    return false;
}

void setup()
{
    Serial.begin(9600);
    Wire.begin();
    Serial.println("BNO055 orientation, 9600 baud");
    Serial.println("");
    if (!waitForChip()) {
        Serial.print("No BNO055 found: check the wiring and the address");
        while (1) {
        }
    }
    write8(BNO_OPR_MODE, BNO_MODE_CONFIG);
    delay(25);
    write8(BNO_SYS_TRIGGER, 0x20);  // reset the chip
    delay(30);
    waitForChip();
    delay(50);
    write8(BNO_PWR_MODE, 0x00);  // normal power
    delay(10);
    write8(BNO_PAGE_ID, 0);
    write8(BNO_SYS_TRIGGER, 0x80);  // its crystal
    delay(10);
    write8(BNO_OPR_MODE, BNO_MODE_NDOF);
    delay(20);
}

void loop()
{
    uint8_t euler[6], quaternion[8], calibration;
    if (readLen(BNO_EULER_H_LSB, euler, sizeof euler)) {
        Serial.print("Orientation: ");
        Serial.print(le16(euler) / 16.0);
        Serial.print(" ");
        Serial.print(le16(euler + 2) / 16.0);
        Serial.print(" ");
        Serial.println(le16(euler + 4) / 16.0);
    }
    if (readLen(BNO_QUATERNION_W_LSB, quaternion, sizeof quaternion)) {
        Serial.print("Quaternion: ");
        for (uint8_t i = 0; i < 4; i++) {
            Serial.print(le16(quaternion + 2 * i) / 16384.0, 4);
            Serial.print(i < 3 ? ", " : "\r\n");
        }
    }
    if (readLen(BNO_CALIB_STAT, &calibration, 1)) {
        Serial.print("Calibration: ");
        Serial.print(calibration >> 6);
        Serial.print(", ");
        Serial.print(calibration >> 4 & 3);
        Serial.print(", ");
        Serial.print(calibration >> 2 & 3);
        Serial.print(", ");
        Serial.println(calibration & 3);
    }
    delay(100);
}
