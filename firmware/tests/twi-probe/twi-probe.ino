// twi-probe: a fixture for the simulated Uno's I2C pins. Nine pulses on SCL through the port
// while the TWI is enabled (they must reach nothing), nine with it off, open-drain (they
// must reach the line), then one push-pull high (which must be counted). No chip needed.
#include <Wire.h>

static void pulses(bool openDrain)
{
    for (uint8_t i = 0; i < 9; i++) {
        digitalWrite(SCL, LOW);
        pinMode(SCL, OUTPUT);
        delayMicroseconds(5);
        if (openDrain) {
            pinMode(SCL, INPUT_PULLUP);
        } else {
            digitalWrite(SCL, HIGH);  // an output: driven high
        }
        delayMicroseconds(5);
    }
    pinMode(SCL, INPUT_PULLUP);
}

void setup()
{
    Wire.begin();
    pulses(false);
    Wire.end();
    pulses(true);
    digitalWrite(SCL, HIGH);
    pinMode(SCL, OUTPUT);  // the pull-up's port bit set: driven high
    pinMode(SCL, INPUT_PULLUP);
}

void loop() {}
