// The board's serial line: opening, timed reads and closing of the device, and the codec that
// cuts the received byte stream into orientation packets and decodes them.
#pragma once

#include <atomic>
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

// Console lines. Each goes out whole, in one write. A thread may gather lines and send them
// together; a line printed meanwhile goes out after the gathered ones, so the order holds.
// A thread that watches a run flag stops waiting for a stalled output once the flag is false,
// and drops the lines still waiting; other threads wait as long as it takes.
void console_watch(const std::atomic<bool> *run);
void console_gather(const char *line, std::size_t length);
void console_send();
void console_print(const std::string &line);

// Serial port: exclusive, never the process's controlling terminal.
int linux_initSerialPort();
bool linux_readSerialData(int descriptor, std::vector<std::uint8_t> &buffer, std::size_t &count);
bool linux_close_serial_port(int descriptor);
