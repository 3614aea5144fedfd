// CPU time of processes and threads from /proc, shared by the benchmark programs.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline double cpuSecondsOf(const std::string &stat_path)
{
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double cpuSeconds(pid_t pid)
{
    return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// One thread's CPU time, in ns from schedstat where the kernel keeps it (a reader at the line's
// rate uses a few clock ticks a second), else in ticks from stat.
inline double taskCpuSeconds(const std::string &task_dir)
{
    std::ifstream in(task_dir + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) return double(ns) / 1e9;
    return cpuSecondsOf(task_dir + "/stat");
}

// A single-threaded process's CPU time: a peer reader's.
inline double mainThreadCpu(pid_t pid)
{
    return taskCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid));
}

// A program's threads by id, each with its name (comm), in the order they were started.
inline std::vector<std::pair<long, std::string>> threadsOf(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::pair<long, std::string>> threads;
    if (DIR *d = opendir(tasks.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') threads.emplace_back(std::strtol(e->d_name, nullptr, 10), "");
        closedir(d);
    }
    std::sort(threads.begin(), threads.end());
    for (auto &thread : threads) {
        std::ifstream comm_file(tasks + "/" + std::to_string(thread.first) + "/comm");
        std::getline(comm_file, thread.second);
    }
    return threads;
}

// corvane-control's acquisition thread: the first one it starts, before the window exists,
// under the program's name. -1 when there is none.
inline long acquisitionThread(pid_t pid)
{
    for (const auto &thread : threadsOf(pid))
        if (thread.first != pid && thread.second.rfind("corvane", 0) == 0) return thread.first;
    return -1;
}

// CPU seconds by kind of thread: the main thread, the acquisition thread, Mesa's llvmpipe
// rasterisers, and the rest.
inline std::map<std::string, double> threadCpu(pid_t pid)
{
    std::map<std::string, double> groups = {{"main", 0}, {"reader", 0}, {"llvmpipe", 0}, {"other", 0}};
    const long reader = acquisitionThread(pid);
    for (const auto &thread : threadsOf(pid)) {
        const double seconds = taskCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread.first));
        if (seconds < 0) continue;
        if (thread.first == pid) groups["main"] += seconds;
        else if (thread.first == reader) groups["reader"] += seconds;
        else if (thread.second.rfind("llvmpipe", 0) == 0) groups["llvmpipe"] += seconds;
        else groups["other"] += seconds;
    }
    return groups;
}
