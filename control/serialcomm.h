// The board's serial line: opening, timed reads and closing of the device, and the codec that
// cuts the received byte stream into orientation packets and decodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "raylib.h"  // Vector4

// Orientation packet: start byte, one free byte, w x y z as little-endian floats, end byte.
constexpr std::uint8_t PACKET_START_BYTE = 0xDE;
constexpr std::uint8_t PACKET_END_BYTE = 0xAD;
constexpr std::size_t PACKET_SIZE = 19;

constexpr const char *SERIAL_PORT_PATH = "/dev/ttyACM1";

// Codec
std::vector<std::uint8_t> extractPacket(std::vector<std::uint8_t> &accumulator);
bool parseBinaryPacket(const std::vector<std::uint8_t> &packet, Vector4 &quaternion);
bool parseQuaternion(const std::string &text, Vector4 &quaternion);
void print_vector_content(const std::vector<std::uint8_t> &bytes, std::string label);

// Serial port
int linux_initSerialPort();
bool linux_readSerialData(int descriptor, std::vector<std::uint8_t> &buffer, std::size_t &count);
bool linux_close_serial_port(int descriptor);
