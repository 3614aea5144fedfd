#include "private_dev.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakedev.h"

bool private_dev_ready = false;
std::string private_dev_reason;

bool privateDevForTools(std::string &reason)
{
    static int known = -1;  // not tried yet
    static std::string why;
    if (known < 0) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            reason = "cannot make a pipe";
            return false;
        }
        const pid_t child = fork();
        if (child == 0) {
            std::string error;
            if (fakedevEnter(error)) _exit(0);
            if (write(report[1], error.data(), error.size()) < 0) {
            }
            _exit(1);
        }
        close(report[1]);
        why.clear();
        char buffer[512];
        for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) why.append(buffer, size_t(n));
        close(report[0]);
        int status = 0;
        known = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!known && why.empty()) why = "the trial in a child process failed";
    }
    reason = why;
    return known == 1;
}
