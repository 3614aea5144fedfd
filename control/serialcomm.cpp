// The board's serial line and the orientation packet codec.

#include "serialcomm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include <re2/re2.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

//-----------------------------------------------------------------------------
// Codec
//-----------------------------------------------------------------------------

std::vector<std::uint8_t> extractPacket(std::vector<std::uint8_t> &accumulator)
{
    for (;;) {
        if (accumulator.size() < PACKET_SIZE) return {};

        auto start = std::find(accumulator.begin(), accumulator.end(), PACKET_START_BYTE);
        if (start == accumulator.end()) {
            accumulator.clear();
            std::cout << "Buffer cleared - no start byte found" << std::endl;
            return {};
        }
        if (start != accumulator.begin()) {
            accumulator.erase(accumulator.begin(), start);
            return {};
        }
        if (accumulator[PACKET_SIZE - 1] != PACKET_END_BYTE) {
            // False start: drop only this byte, a real start may follow within the next 18.
            accumulator.erase(accumulator.begin());
            continue;
        }

        std::vector<std::uint8_t> packet(accumulator.begin(), accumulator.begin() + PACKET_SIZE);
        accumulator.erase(accumulator.begin(), accumulator.begin() + PACKET_SIZE);
        return packet;
    }
}

// Floats sit at odd offsets and travel little-endian whatever the host's order.
static float readFloatLE(const std::uint8_t *p)
{
    std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                         std::uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool parseBinaryPacket(const std::vector<std::uint8_t> &packet, Vector4 &quaternion)
{
    if (packet.size() != PACKET_SIZE) {
        std::cout << "Wrong packet size detected" << std::endl;
        return false;
    }
    if (packet[0] != PACKET_START_BYTE || packet[PACKET_SIZE - 1] != PACKET_END_BYTE) {
        std::cout << "Mismatch in packet end- or startbyte size" << std::endl;
        return false;
    }
    quaternion.w = readFloatLE(&packet[2]);
    quaternion.x = readFloatLE(&packet[6]);
    quaternion.y = readFloatLE(&packet[10]);
    quaternion.z = readFloatLE(&packet[14]);
    return true;
}

bool parseQuaternion(const std::string &text, Vector4 &quaternion)
{
    // RE2 finds the same first match as an ECMAScript search, in linear time and without
    // recursion: std::regex overflows the stack on a long run of digits. Latin-1 so that any
    // byte is a character, as it is for std::regex on a std::string.
    static const RE2 pattern(
        "qw: ([+-]?\\d*\\.?\\d+) qx: ([+-]?\\d*\\.?\\d+) qy: ([+-]?\\d*\\.?\\d+) qz: ([+-]?\\d*\\.?\\d+)",
        RE2::Latin1);

    std::string group[4];
    if (!RE2::PartialMatch(text, pattern, &group[0], &group[1], &group[2], &group[3])) return false;

    // Convert all four before storing any, so an out-of-range group leaves the quaternion whole.
    float values[4];
    for (int i = 0; i < 4; i++) {
        errno = 0;
        values[i] = std::strtof(group[i].c_str(), nullptr);
        if (errno == ERANGE) return false;
    }
    quaternion.w = values[0];
    quaternion.x = values[1];
    quaternion.y = values[2];
    quaternion.z = values[3];
    return true;
}

void print_vector_content(const std::vector<std::uint8_t> &bytes, std::string label)
{
    const std::ios_base::fmtflags flags = std::cout.flags();
    const char fill = std::cout.fill();

    std::cout << label << ": ";
    for (std::size_t i = 0; i < bytes.size(); i++) {
        std::cout << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << int(bytes[i]) << " ";
        if (i % 16 == 15) std::cout << "\n";
    }
    std::cout << std::dec;

    std::cout.flags(flags);
    std::cout.fill(fill);
}

//-----------------------------------------------------------------------------
// Serial port
//-----------------------------------------------------------------------------

static void printErrno(const char *phrase, int error)
{
    std::cout << "Error " << error << phrase << std::strerror(error) << std::endl;
}

int linux_initSerialPort()
{
    int fd = open(SERIAL_PORT_PATH, O_RDWR);
    if (fd < 0) {
        printErrno(" opening serial port: ", errno);
        return -1;
    }

    termios tty;
    if (tcgetattr(fd, &tty) != 0) {
        printErrno(" opening serial port: ", errno);
        close(fd);
        return -1;
    }

    tty.c_cflag &= ~PARENB;
    tty.c_cflag &= ~CSTOPB;
    tty.c_cflag &= ~CSIZE;
    tty.c_cflag |= CS8;
    tty.c_cflag &= ~CRTSCTS;
    tty.c_cflag |= CREAD | CLOCAL;

    cfmakeraw(&tty);

    // After cfmakeraw, which sets VMIN 1: return whatever arrived, or nothing after 0.5 s.
    tty.c_cc[VTIME] = 5;
    tty.c_cc[VMIN] = 0;

    cfsetispeed(&tty, B115200);
    cfsetospeed(&tty, B115200);

    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        printErrno(" saving serial port settings: ", errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool linux_readSerialData(int descriptor, std::vector<std::uint8_t> &buffer, std::size_t &count)
{
    ssize_t n = read(descriptor, buffer.data(), buffer.size());
    if (n < 0) {
        printErrno(" reading serial port data: ", errno);
        count = 0;
        return false;
    }
    if (n == 0) {
        // A hung-up line also reads 0 bytes, at once: tell an unplugged board from a quiet one.
        pollfd line = {descriptor, 0, 0};
        if (poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR))) {
            printErrno(" reading serial port data: ", EIO);
            count = 0;
            return false;
        }
    }
    count = std::size_t(n);
    return true;
}

bool linux_close_serial_port(int descriptor)
{
    return close(descriptor) == 0;
}
