#include "chip.h"

#include <algorithm>
#include <cmath>

const ChipModel CHIP_MODELS[2] = {
    {"bno055", SENSOR_BNO055, 0x28, makeBno055},
    {"mpu6050", SENSOR_MPU6050, 0x68, makeMpu6050},
};

const ChipModel &chipModel(SensorKind kind)
{
    for (const ChipModel &m : CHIP_MODELS)
        if (m.kind == kind) return m;
    return CHIP_MODELS[0];
}

const ChipModel *chipNamed(const std::string &name)
{
    for (const ChipModel &m : CHIP_MODELS)
        if (name == m.name) return &m;
    return nullptr;
}

std::int16_t clamp16(double v)
{
    return std::int16_t(std::lround(std::max(-32768.0, std::min(32767.0, v))));
}
