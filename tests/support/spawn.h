// How every suite runs a child: one fork and exec with the standard descriptors, environment,
// folder and last steps the case wants; its end waited for (killed when late); the text it
// writes waited for; and the files and folders around it. POSIX only, so the X harness and the
// package's suite use it as well as the tools' suites.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder /tmp/corvane-WHAT-XXXXXX, the user's own (0700); "" when none could be made.
// The caller removes it.
inline std::string makeTempDir(const std::string &what)
{
    std::string pattern = "/tmp/corvane-" + what + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

// A fresh folder that goes with it, open to all (0755), for a program run as another user.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &what = "test")
    {
        path = makeTempDir(what);
        if (path.empty()) path = "/tmp";
        chmod(path.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (path != "/tmp") std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A copy of each file in dir, for another user to run: the build tree may lie in a 0700 home
// (Debian's homes are, root's too), through which nobody else can reach what it holds.
inline std::vector<std::string> reachableCopies(const TempDir &dir, const std::vector<std::string> &files)
{
    std::vector<std::string> copies;
    for (const std::string &file : files) {
        const std::string copy = dir / std::filesystem::path(file).filename().string();
        std::error_code ignored;
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ignored);
        chmod(copy.c_str(), 0755);
        copies.push_back(copy);
    }
    return copies;
}

// "NAME=value" sets, "NAME" removes.
inline void changeEnvironment(const std::vector<std::string> &env)
{
    for (const std::string &v : env) {
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos) unsetenv(v.c_str());
        else setenv(v.substr(0, eq).c_str(), v.c_str() + eq + 1, 1);
    }
}

// What a standard descriptor of the child is, beside a descriptor of ours to hand it.
constexpr int STDIO_FILE = -2;  // stdin /dev/null, stdout and stderr the files given
constexpr int STDIO_CLOSED = -1;
constexpr int STDIO_INHERIT = -3;  // the test's own

struct SpawnOptions {
    std::vector<int> stdio;         // for 0, 1, 2; missing ones are STDIO_FILE
    std::string out, err;           // the files for STDIO_FILE
    const char *display = nullptr;  // DISPLAY, when given
    const char *workdir = nullptr;  // 126 when it cannot be entered
    std::vector<std::string> env;   // as for changeEnvironment
    std::string program;            // the file run, when not argv[0]
    int deathSignal = 0;            // sent to the child when the test dies
    std::function<void()> prepare;  // in the child, last before exec
};

// The one fork and exec of the suites: the child's pid, -1 when there is none; it exits 127
// when the program cannot be run.
inline pid_t startProcess(const std::vector<std::string> &argv, const SpawnOptions &o)
{
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string program = o.program.empty() ? argv.at(0) : o.program;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (o.deathSignal) prctl(PR_SET_PDEATHSIG, o.deathSignal);
    int given[3];
    for (int fd = 0; fd < 3; fd++) {
        const int how = fd < int(o.stdio.size()) ? o.stdio[std::size_t(fd)] : STDIO_FILE;
        if (how == STDIO_FILE)
            given[fd] = fd == 0 ? open("/dev/null", O_RDONLY)
                                : open((fd == 1 ? o.out : o.err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else if (how == STDIO_INHERIT) given[fd] = fd;
        else given[fd] = how >= 0 ? dup(how) : -1;  // dup first: a given descriptor may be 0 to 2
    }
    for (int fd = 0; fd < 3; fd++) {
        if (given[fd] == fd) continue;
        if (given[fd] >= 0) dup2(given[fd], fd);
        else close(fd);
    }
    for (int fd = 0; fd < 3; fd++)
        if (given[fd] > 2) close(given[fd]);  // the program gets its three and no spare copy
    if (o.display) setenv("DISPLAY", o.display, 1);
    changeEnvironment(o.env);
    if (o.workdir && chdir(o.workdir) != 0) _exit(126);
    if (o.prepare) o.prepare();
    execvp(program.c_str(), args.data());
    _exit(127);
}

// The exit status (128 + signal) once pid ends, within timeout_ms (for ever when negative); -1
// while it still runs. One that is no child of ours (reaped already) counts as ended, with -2.
// bySignal tells a signal's end from an exit with the same number.
inline int waitExit(pid_t pid, int timeout_ms, rusage *usage = nullptr, bool *bySignal = nullptr)
{
    for (int waited = 0;; waited += 5) {
        int raw = 0;
        const pid_t r = wait4(pid, &raw, timeout_ms < 0 ? 0 : WNOHANG, usage);
        if (r == pid && bySignal) *bySignal = !WIFEXITED(raw);
        if (r == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        if (r < 0 && errno == ECHILD) return -2;
        if (timeout_ms >= 0 && waited >= timeout_ms) return -1;
        usleep(5000);
    }
}

// body run in a child process of its own, which exits with what it returns: the child's pid,
// -1 when there is none. Nothing of ours waits in stdio's buffers to be written twice.
inline pid_t forkRunning(const std::function<int()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// What body, run in a child process, writes to the descriptor it is given; its exit status
// in status (as waitExit gives it).
inline std::string textFromChild(const std::function<int(int fd)> &body, int &status)
{
    int report[2];
    status = -1;
    if (pipe2(report, O_CLOEXEC) != 0) return "";
    const pid_t child = forkRunning([&] {
        close(report[0]);
        return body(report[1]);
    });
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    close(report[0]);
    if (child > 0) status = waitExit(child, -1);
    return text;
}

// A process with its standard output and error in files.
struct Proc {
    pid_t pid = -1;
    std::string out, err;
    rusage usage = {};  // once finished
};

inline Proc spawn(const std::vector<std::string> &argv, SpawnOptions o)
{
    Proc p;
    p.out = o.out;
    p.err = o.err;
    p.pid = startProcess(argv, o);
    return p;
}

// env as for changeEnvironment.
inline Proc spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
                  const char *display = nullptr, const char *workdir = nullptr,
                  const std::vector<std::string> &env = {})
{
    SpawnOptions o;
    o.out = out;
    o.err = err;
    o.display = display;
    o.workdir = workdir;
    o.env = env;
    return spawn(argv, o);
}

// Exit status, or -1 when it had to be killed after timeout_ms.
inline int finish(Proc &p, int timeout_ms)
{
    const int status = waitExit(p.pid, timeout_ms, &p.usage);
    if (status != -1) return status;
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    return -1;
}

// Asks it to end with SIGTERM, as a desktop's logout does; as finish.
inline int stop(Proc &p, int timeout_ms)
{
    kill(p.pid, SIGTERM);
    return finish(p, timeout_ms);
}

// Runs argv to its end (a minute at most) with its output in dir; its status, and what it wrote.
inline int runToEnd(const std::vector<std::string> &argv, const TempDir &dir, std::string &out, std::string &err)
{
    Proc p = spawn(argv, dir / "run.out", dir / "run.err");
    const int status = finish(p, 60000);
    out = slurp(p.out);
    err = slurp(p.err);
    return status;
}

inline bool waitForText(const std::string &path, const std::string &what, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (slurp(path).find(what) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// A shell command run to its end, as popen would with " 2>&1" after it: its exit status (-1
// when a signal ended it), its standard output and its last command's error in output.
inline int runShell(const std::string &command, std::string &output)
{
    output.clear();
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    SpawnOptions o;
    o.stdio = {STDIO_INHERIT, pipefd[1], STDIO_INHERIT};
    const pid_t pid = startProcess({"/bin/sh", "-c", command + " 2>&1"}, o);
    close(pipefd[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
    close(pipefd[0]);
    if (pid < 0) return -1;
    bool bySignal = false;
    const int status = waitExit(pid, -1, nullptr, &bySignal);
    return bySignal ? -1 : status;
}

// Starts argv with its output in dir (NAME.out and NAME.err, or out and err), and waits until
// its standard error shows text, as a command run by a tool says it has its line open: "" then,
// else what it said, with it ended.
inline std::string startUntil(Proc &p, const std::vector<std::string> &argv, const TempDir &dir,
                              const std::string &text, const std::string &name = "")
{
    p = spawn(argv, dir / (name.empty() ? "out" : name + ".out"), dir / (name.empty() ? "err" : name + ".err"));
    if (waitForText(p.err, text, 10000)) return "";
    finish(p, 5000);
    const std::string err = slurp(p.err);
    return err.empty() ? "the command did not say " + text : err;
}
