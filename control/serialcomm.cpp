// The board's serial line and the orientation packet codec.

#include "serialcomm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

//-----------------------------------------------------------------------------
// Console
//-----------------------------------------------------------------------------

// What this thread has gathered and not sent yet, and the run flag its waits watch.
struct ConsoleState {
    std::string pending;
    const std::atomic<bool> *run = nullptr;
};
static thread_local ConsoleState console;

void console_watch(const std::atomic<bool> *run)
{
    console.run = run;
}

void console_gather(const char *line, std::size_t length)
{
    console.pending.append(line, length);
}

// A stalled output (a stopped terminal, a reader that stopped reading) must not hold a
// watching thread past its stop: wait in short steps, and give up once the flag is cleared.
// Once poll reports room, a write of less than a pipe's atomic size does not block.
static bool console_wait_for_room()
{
    for (;;) {
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        const int ready = poll(&out, 1, console.run ? 20 : -1);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // room, or an error the write meets
        if (console.run && !console.run->load()) return false;
    }
}

// std::cout as the process started, writing through C's stdout to descriptor 1.
static std::streambuf *const standard_output = std::cout.rdbuf();
// Cleared once descriptor 1 turns out to take no RWF_NOWAIT (a terminal, a regular file, a kernel
// before 6.4 for pipes): from then on every send waits for room first.
static std::atomic<bool> console_nowait{true};

// Write first: an output with room takes the lines at once, without a poll before each write.
// RWF_NOWAIT makes this one write non-blocking and leaves the descriptor's flags alone, which
// stdout shares with the terminal and whoever else holds it. A pipe takes a write of up to
// PIPE_BUF whole or not at all. Returns how much went out.
static std::size_t console_write_at_once()
{
    // Only where a write of descriptor 1 is what std::cout would do, with nothing before it.
    if (!console_nowait.load(std::memory_order_relaxed) || std::cout.rdbuf() != standard_output || !std::cout.good() ||
        __fpending(stdout) != 0)
        return 0;
    iovec lines = {console.pending.data(), console.pending.size()};
    const ssize_t n = pwritev2(STDOUT_FILENO, &lines, 1, -1, RWF_NOWAIT);
    if (n > 0) return std::size_t(n);
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
        console_nowait.store(false, std::memory_order_relaxed);
    return 0;  // full, refused, or an error that the waiting way meets as before
}

void console_send()
{
    if (console.pending.empty()) return;
    const std::size_t sent = console_write_at_once();
    // Nothing went: wait for room, as always. Part of a long run went: the rest follows as the
    // rest of one blocking write would.
    if (sent == 0 ? console_wait_for_room() : sent < console.pending.size()) {
        // One fwrite and one flush: the lines leave in one write, with nothing between them.
        std::cout.write(console.pending.data() + sent, std::streamsize(console.pending.size() - sent));
        std::cout.flush();
    }
    console.pending.clear();
}

void console_print(const std::string &line)
{
    console_gather(line.data(), line.size());
    console_send();
}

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
            console_print("Buffer cleared - no start byte found\n");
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
    std::uint32_t bits =
        std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool parseBinaryPacket(const std::vector<std::uint8_t> &packet, Vector4 &quaternion)
{
    if (packet.size() != PACKET_SIZE) {
        console_print("Wrong packet size detected\n");
        return false;
    }
    if (packet[0] != PACKET_START_BYTE || packet[PACKET_SIZE - 1] != PACKET_END_BYTE) {
        console_print("Mismatch in packet end- or startbyte size\n");
        return false;
    }
    quaternion.w = readFloatLE(&packet[2]);
    quaternion.x = readFloatLE(&packet[6]);
    quaternion.y = readFloatLE(&packet[10]);
    quaternion.z = readFloatLE(&packet[14]);
    return true;
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether all of text[begin, end) is one number of the form [+-]?\d*\.?\d+.
static bool isWholeNumber(const std::string &text, std::size_t begin, std::size_t end)
{
    std::size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-')) i++;
    if (i == end || !isDigit(text[end - 1])) return false;
    bool point = false;
    for (; i < end; i++) {
        if (text[i] == '.' && !point) point = true;
        else if (!isDigit(text[i])) return false;
    }
    return true;
}

// The length of the number at text[at...] as the pattern's greedy groups take it, or 0 for
// none: a point counts only when a digit follows it.
static std::size_t longestNumber(const std::string &text, std::size_t at)
{
    std::size_t i = at;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    const std::size_t digits = i;
    while (i < text.size() && isDigit(text[i])) i++;
    if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
        for (i++; i < text.size() && isDigit(text[i]);) i++;
        return i - at;
    }
    return i > digits ? i - at : 0;
}

// The four numbers of the first match of
//   qw: ([+-]?\d*\.?\d+) qx: ([+-]?\d*\.?\d+) qy: ([+-]?\d*\.?\d+) qz: ([+-]?\d*\.?\d+)
// as an ECMAScript search finds it, in one linear pass and without recursion (std::regex
// overflows the stack on a long run of digits). A match can only start at "qw: ". A number
// holds no space, so each of the first three ends at the first character no number holds,
// which must begin the next label; the last one is the longest there is.
static bool firstMatch(const std::string &text, std::string numbers[4])
{
    static const char *const labels[4] = {"qw: ", " qx: ", " qy: ", " qz: "};
    auto numberChar = [](char c) { return isDigit(c) || c == '.' || c == '+' || c == '-'; };
    for (std::size_t start = text.find(labels[0]); start != std::string::npos;
         start = text.find(labels[0], start + 1)) {
        std::size_t at = start + std::strlen(labels[0]);
        bool matched = true;
        for (int i = 0; i < 3 && matched; i++) {
            std::size_t end = at;
            while (end < text.size() && numberChar(text[end])) end++;
            matched = isWholeNumber(text, at, end) && text.compare(end, std::strlen(labels[i + 1]), labels[i + 1]) == 0;
            if (matched) {
                numbers[i] = text.substr(at, end - at);
                at = end + std::strlen(labels[i + 1]);
            }
        }
        if (!matched) continue;
        const std::size_t length = longestNumber(text, at);
        if (length == 0) continue;
        numbers[3] = text.substr(at, length);
        return true;
    }
    return false;
}

bool parseQuaternion(const std::string &text, Vector4 &quaternion)
{
    std::string group[4];
    if (!firstMatch(text, group)) return false;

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
    console_print("Error " + std::to_string(error) + phrase + std::strerror(error) + "\n");
}

int linux_initSerialPort()
{
    // Without O_NOCTTY, a session leader without a terminal would get the board as its terminal,
    // and an unplug would send it SIGHUP.
    int fd = open(SERIAL_PORT_PATH, O_RDWR | O_NOCTTY | O_CLOEXEC);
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

    // One reader per line: a second one would take half the packets, stitch readings from two,
    // and could change the settings under the first. TIOCEXCL turns away later opens but not
    // root's; the lock turns away any opener that asks for it, as we do. Taken before the
    // settings, so a second opener changes nothing.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printErrno(" opening serial port: ", errno == EWOULDBLOCK ? EBUSY : errno);
        close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);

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
        linux_close_serial_port(fd);
        return -1;
    }
    // Until the settings above, the line discipline took the board's bytes for typing (a 0x0D
    // made 0x0A, everything echoed back to the board): what came before them is dropped.
    tcflush(fd, TCIOFLUSH);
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
    // The exclusive flag belongs to the line, not to the descriptor: it would outlive this close
    // while anyone else holds the line open, and turn away our next Connect.
    if (descriptor >= 0) ioctl(descriptor, TIOCNXCL);
    return close(descriptor) == 0;
}
