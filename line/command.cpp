// Running the command beside the line.

#include "command.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// How long a SIGINT sent to us alone waits before it is passed on, in polls of the command.
static const int SIGINT_GRACE_TICKS = 20;
static const useconds_t SIGINT_GRACE_TICK_US = 50000;

void catchSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void catchChildExit()
{
    struct sigaction sa = {};
    sa.sa_handler = onChild;
    sigaction(SIGCHLD, &sa, nullptr);
}

void guardStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) < 0) _exit(127);
}

std::string selfDir()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = '\0';
    const std::string path(self);
    return path.substr(0, path.rfind('/'));
}

std::string defaultCommand()
{
    const std::string dir = selfDir();
    for (const std::string &candidate : {dir + "/corvane-control", dir + "/../corvane-control"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    return "corvane-control";
}

pid_t startCommand(std::vector<std::string> &command, const std::function<std::string()> &prepare, std::string &failure)
{
    int report[2];  // the child's failure before exec, if any; closed by exec otherwise
    if (pipe2(report, O_CLOEXEC) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno) + "\n";
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        failure = std::string("fork: ") + std::strerror(errno) + "\n";
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (child == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::string message = prepare ? prepare() : "";
        if (message.empty()) {
            std::vector<char *> args;
            for (std::string &a : command) args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            message = "cannot run " + command[0] + ": " + std::strerror(errno) + "\n";
        }
        if (write(report[1], message.data(), message.size()) < 0) {}
        _exit(127);
    }
    close(report[1]);
    failure.clear();
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) failure.append(buf, size_t(n));
    close(report[0]);
    if (failure.empty()) return child;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return -1;
}

int waitCommand(pid_t child, std::string &failure)
{
    bool forwarded = false;
    int status = 0;
    int graceTicks = 0;
    for (;;) {
        if (g_signal && !forwarded && (g_signal != SIGINT || graceTicks >= SIGINT_GRACE_TICKS)) {
            kill(child, g_signal);
            forwarded = true;
        }
        const bool waiting = g_signal == SIGINT && !forwarded;
        const pid_t r = waitpid(child, &status, waiting ? WNOHANG : 0);
        if (r == child) break;
        if (r < 0 && errno != EINTR) {
            failure = std::string("waitpid: ") + std::strerror(errno);
            return -1;
        }
        if (waiting) {
            usleep(SIGINT_GRACE_TICK_US);
            graceTicks++;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
