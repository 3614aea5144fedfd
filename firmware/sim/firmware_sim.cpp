// firmware_sim: a sketch's image on a simulated ATmega328P, its sensor moved through the
// scripted motion, as the board at /dev/ttyACM1 of a private /dev; runs a command there
// (corvane-control by default) and stops when it ends.
//   firmware_sim [--sensor bno055|mpu6050] [--elf FILE] [--seconds N] [-- command ...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avrsim.h"
#include "fakedev.h"

static const char *USAGE =
    "usage: firmware_sim [--sensor bno055|mpu6050] [--elf FILE] [--seconds N] [-- command ...]\n"
    "  Runs the sketch for the sensor (default bno055) on a simulated Uno whose UART is\n"
    "  /dev/ttyACM1 in a private /dev, and the command (default corvane-control) against it.\n"
    "  The motion script plays once from the start; the board then lies still.\n";

int main(int argc, char **argv)
{
    SimOptions options;
    options.seconds = 1e9;
    options.paced = true;
    std::string sensor = "bno055", elf;
    std::vector<std::string> command = {CORVANE_CONTROL};
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--sensor" && i + 1 < argc) sensor = argv[++i];
        else if (a == "--elf" && i + 1 < argc) elf = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) options.seconds = std::atof(argv[++i]);
        else if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fputs(USAGE, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (sensor != "bno055" && sensor != "mpu6050") {
        std::fputs(USAGE, stderr);
        return 2;
    }
    options.sensor = sensor == "bno055" ? SENSOR_BNO055 : SENSOR_MPU6050;
    options.elf = elf.empty() ? std::string(FIRMWARE_DIR) + "/uno-" + sensor + "/uno-" + sensor + ".elf" : elf;
    if (command.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }

    std::string why;
    if (!fakedevEnter(why)) {
        std::fprintf(stderr, "firmware_sim: no private /dev: %s\n", why.c_str());
        return 1;
    }
    const int master = fakedevCreatePty("/dev/ttyACM1", why);
    if (master < 0) {
        std::fprintf(stderr, "firmware_sim: %s\n", why.c_str());
        return 1;
    }
    // A full line drops bytes, as a real UART's would be lost when nobody reads.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "firmware_sim: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        std::vector<char *> args;
        for (std::string &s : command) args.push_back(&s[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "firmware_sim: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    bool ended = false;
    options.onByte = [master](std::uint8_t byte, double) { (void)!write(master, &byte, 1); };
    options.stop = [&] {
        ended = ended || waitpid(child, &status, WNOHANG) == child;
        return ended;
    };
    SimResult result;
    if (!simRun(options, result)) std::fprintf(stderr, "firmware_sim: %s\n", result.error.c_str());
    if (!ended) {
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
    }
    fakedevHangUp(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
