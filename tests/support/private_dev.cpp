#include "private_dev.h"

#include <unistd.h>

#include "fakedev.h"
#include "spawn.h"

bool private_dev_ready = false;
std::string private_dev_reason;

bool privateDevForTools(std::string &reason)
{
    static int known = -1;  // not tried yet
    static std::string why;
    if (known < 0) {
        int status = -1;
        why = textFromChild(
            [](int report) {
                std::string error;
                if (fakedevEnter(error)) return 0;
                if (write(report, error.data(), error.size()) < 0) {}
                return 1;
            },
            status);
        known = status == 0;
        if (!known && why.empty()) why = "the trial in a child process failed";
    }
    reason = why;
    return known == 1;
}
