/* A tight C reader of the board's line, the benchmark's reference: what a careful programmer
 * would write by hand in C. It opens the device raw at 115200 baud, reads as much as is
 * there, frames 19-byte packets on their start and end bytes, formats each reading with one
 * snprintf into an output buffer and writes the lines of one read with one write.
 *
 *   c_reader [DEVICE [READ_SIZE]]   default /dev/ttyACM1, reads of up to 65536 bytes
 *
 * READ_SIZE 64 reads as corvane-control does, for a comparison of like with like.
 *
 * Prints the console's reading lines ("w: %10.6f x: ... z: ...") and nothing else. Ends when
 * the line hangs up or a read fails. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { PACKET = 19, START = 0xDE, END = 0xAD, LINE_MAX = 128 };

static int write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(1, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static float float_at(const uint8_t *p)
{
    float f;
    memcpy(&f, p, 4); /* little-endian, as this machine */
    return f;
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/dev/ttyACM1";
    static uint8_t in[1 << 16];
    size_t read_size = sizeof in;
    if (argc > 2) {
        const long asked = strtol(argv[2], NULL, 10);
        if (asked < PACKET || asked > (long)sizeof in) {
            fprintf(stderr, "c_reader: READ_SIZE from %d to %zu\n", PACKET, sizeof in);
            return 2;
        }
        read_size = (size_t)asked;
    }
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "c_reader: %s: %s\n", path, strerror(errno));
        return 1;
    }
    struct termios tty;
    if (tcgetattr(fd, &tty) == 0) {
        cfmakeraw(&tty);
        tty.c_cflag |= CREAD | CLOCAL;
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        cfsetispeed(&tty, B115200);
        cfsetospeed(&tty, B115200);
        tcsetattr(fd, TCSANOW, &tty);
    }

    static char out[(sizeof in / PACKET + 1) * LINE_MAX];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, in + have, read_size < sizeof in - have ? read_size : sizeof in - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;

        size_t at = 0, used = 0;
        while (have - at >= PACKET) {
            const uint8_t *p = in + at;
            if (p[0] != START || p[PACKET - 1] != END) {
                at++;
                continue;
            }
            used += (size_t)snprintf(out + used, LINE_MAX, "w: %10.6f x: %10.6f y: %10.6f z: %10.6f\n", float_at(p + 2),
                                     float_at(p + 6), float_at(p + 10), float_at(p + 14));
            at += PACKET;
        }
        memmove(in, in + at, have - at);
        have -= at;
        if (used && write_all(out, used) != 0) break;
    }
    close(fd);
    return 0;
}
