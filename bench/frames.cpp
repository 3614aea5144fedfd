#include "frames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

bool makeCounter(FrameCounter &counter, const std::string &path)
{
    counter.path = path;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(FrameLog)) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    void *mapped = mmap(nullptr, sizeof(FrameLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return false;
    counter.log = static_cast<volatile FrameLog *>(mapped);
    return true;
}

void dropCounter(FrameCounter &counter)
{
    if (counter.log) munmap(const_cast<FrameLog *>(counter.log), sizeof(FrameLog));
    counter.log = nullptr;
    unlink(counter.path.c_str());
}

std::vector<double> frameIntervalsMs(const FrameCounter &counter, std::uint64_t first, std::uint64_t last)
{
    std::vector<double> intervals;
    const std::uint64_t now = counter.count();
    if (!counter.log || last > now) return intervals;
    for (std::uint64_t k = first + 1; k < last; k++)
        if (now - k < FRAME_TIMES - 1)
            intervals.push_back(double(counter.log->at[k % FRAME_TIMES] - counter.log->at[(k - 1) % FRAME_TIMES]) /
                                1e6);
    return intervals;
}
