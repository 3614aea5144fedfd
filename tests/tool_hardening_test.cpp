// corvane-bridge and the board emulator as a hostile user meets them: a stalled console, closed
// descriptors, a full disk, files that are not what they should be, a planted link, a device
// that only root may open, another program's device at the board's old name, and numbers out
// of range. The board is a pseudo-terminal the test feeds.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "check.h"
#include "device.h"
#include "emulator.h"
#include "fakedev.h"
#include "options.h"
#include "packet.h"
#include "private_dev.h"
#include "processes.h"
#include "text.h"
#include "tool_options.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// The case's folder, open to all: a test runs its child as nobody.
struct Scratch : TempDir {
    Scratch() : TempDir("tool-hardening") {}
};

// A tool started with its standard descriptors as the case wants them: given, closed
// (STDIO_CLOSED) or, by default, files in the scratch folder. prepare runs in the child before exec.
struct Tool : Proc {
    int status = -1;

    Tool(const std::vector<std::string> &argv, const Scratch &dir, std::vector<int> stdio = {},
         const std::function<void()> &prepare = nullptr)
    {
        SpawnOptions o;
        o.err = dir / ("tool" + std::to_string(counter++) + ".err");
        o.out = o.err + ".out";
        o.stdio = stdio;
        o.workdir = dir.path.c_str();
        o.prepare = prepare;
        static_cast<Proc &>(*this) = spawn(argv, o);
    }
    // The exit status (128 + signal), or -1 when it had to be killed after ms.
    int wait(int ms) { return status = finish(*this, ms); }
    std::string errText() const { return slurp(err); }
    std::string outText() const { return slurp(out); }
    static inline int counter = 0;
};

bool waitForFile(const std::string &path, int ms, std::size_t size = 0)
{
    for (int waited = 0; waited < ms; waited += 5) {
        std::error_code ignored;
        if (fs::exists(path) && fs::file_size(path, ignored) >= size) return true;
        usleep(5000);
    }
    return false;
}

// The board: a pseudo-terminal whose slave the bridge opens by its /dev/pts name.
typedef FakeBoard Board;

// Packets 0..n-1 with a debug line of the firmware's between every tenth: 20 and more bytes
// without a start byte, which the codec clears with a line of its own.
Bytes chattyStream(int n)
{
    Bytes out;
    for (int k = 0; k < n; k++) {
        encodePacket(out, float(k), 0, 0, 0, std::uint8_t(k));
        if (k % 10 == 0) {
            const std::string text = "dbg: loop " + std::to_string(k) + " temperature ok\n";
            out.insert(out.end(), text.begin(), text.end());
        }
    }
    return out;
}

// The bridge's command runs once it has touched "opened". A test that uses this asked for a
// private /dev for the tools first.
#define WAIT_FOR_COMMAND(tool, dir)                                                                                    \
    do {                                                                                                               \
        if (!waitForFile((dir) / "opened", 10000)) {                                                                   \
            (tool).wait(3000);                                                                                         \
            FAIL() << (tool).errText();                                                                                \
        }                                                                                                              \
    } while (0)

// A pipe whose buffer is full and that nobody reads: [0] read end, [1] write end.
void fullPipe(int p[2])
{
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(p[1], block.data(), block.size()) > 0) {}
    while (write(p[1], "x", 1) > 0) {}
    fcntl(p[1], F_SETFL, 0);
}

//----------------------------------------------------------------------------------
// A stalled console: the relay delivers every byte, SIGTERM ends it at once
//----------------------------------------------------------------------------------
struct Stall {
    const char *name;
    int fd;         // the bridge's descriptor that stalls
    bool terminal;  // a terminal held with Ctrl-S, else a full pipe
};
void PrintTo(const Stall &s, std::ostream *out)
{
    *out << s.name;
}

class StalledConsole : public ::testing::TestWithParam<Stall> {};

TEST_P(StalledConsole, RelaysEveryByteAndEndsOnSigterm)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    Scratch dir;
    Board board;
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    int stalled[2] = {-1, -1};  // [1] goes to the bridge
    int terminal = -1;
    if (GetParam().terminal) {
        std::string slave;
        terminal = fakedevOpenPty(slave, why);
        ASSERT_GE(terminal, 0) << why;
        stalled[1] = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(tcflow(stalled[1], TCOOFF), 0);  // Ctrl-S
    } else {
        fullPipe(stalled);
    }
    const Bytes stream = chattyStream(200);
    std::vector<int> stdio = {STDIO_FILE, STDIO_FILE, STDIO_FILE};
    stdio[std::size_t(GetParam().fd)] = stalled[1];
    Tool bridge(
        {CORVANE_BRIDGE, "--device", board.slave, "--", "/bin/sh", "-c",
         "exec 3</dev/ttyACM1; touch opened; head -c " + std::to_string(stream.size()) + " <&3 > got; exec sleep 30"},
        dir, stdio);
    WAIT_FOR_COMMAND(bridge, dir);
    sendInPieces(board.master, stream, 64, 2000);
    EXPECT_TRUE(waitForFile(dir / "got", 10000, stream.size()));
    usleep(1200000);  // status lines fall due meanwhile, into the stalled output
    EXPECT_EQ(slurp(dir / "got"), std::string(stream.begin(), stream.end()));
    kill(bridge.pid, SIGTERM);
    EXPECT_EQ(bridge.wait(1000), 128 + SIGTERM) << "the bridge did not end within a second of SIGTERM";
    for (int fd : {stalled[0], stalled[1], terminal})
        if (fd >= 0) close(fd);
}

const Stall STALLS[] = {
    {"stdout_full_pipe", STDOUT_FILENO, false},
    {"stderr_full_pipe", STDERR_FILENO, false},
    {"stderr_terminal_held", STDERR_FILENO, true},
};
INSTANTIATE_TEST_SUITE_P(Outputs, StalledConsole, ::testing::ValuesIn(STALLS),
                         [](const ::testing::TestParamInfo<Stall> &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------------
// Closed descriptors: the bridge's own text never reaches the board
//----------------------------------------------------------------------------------
TEST(ClosedDescriptors, NoByteOfTheBridgesReachesTheBoard)
{
    struct Case {
        const char *name;
        int closed;
        std::vector<std::string> args;  // after --device BOARD
    };
    const Case cases[] = {
        {"stderr closed, relaying", STDERR_FILENO, {"--", "/bin/sh", "-c", "exit 0"}},
        {"stdout closed, checking", STDOUT_FILENO, {"--check", "--seconds", "0.3"}},
        {"stdin closed, relaying", STDIN_FILENO, {"--", "/bin/sh", "-c", "exit 0"}},
    };
    for (const Case &c : cases) {
        Scratch dir;
        Board board;
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
        std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.slave};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<int> stdio = {STDIO_FILE, STDIO_FILE, STDIO_FILE};
        stdio[std::size_t(c.closed)] = STDIO_CLOSED;
        Tool bridge(argv, dir, stdio);
        EXPECT_NE(bridge.wait(10000), -1) << c.name;
        EXPECT_EQ(board.received(), "") << c.name;
    }
}

//----------------------------------------------------------------------------------
// --record on a full disk, over an existing file, through a link
//----------------------------------------------------------------------------------
std::size_t recordBytes(const std::vector<CaptureChunk> &chunks)
{
    std::size_t n = CAPTURE_MAGIC_SIZE;
    for (const CaptureChunk &c : chunks) n += CAPTURE_RECORD_HEADER + c.bytes.size();
    return n;
}

TEST(Record, AFullDiskEndsTheRecordAtItsLastWholeRecordAndFailsTheRun)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    // A file size limit fails writes as a full disk does: part of a record, then an error. At
    // the first write (the magic, or the first record), what would hold no record is removed.
    struct Case {
        rlim_t limit;
        const char *said;  // after "cannot write FILE: File too large"
        bool kept;
    };
    for (const Case &c : {Case{1010, "; it holds the ", true}, Case{20, "; it held no record and is removed", false},
                          Case{4, "\n", false}}) {
        Scratch dir;
        Board board;
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
        const Bytes stream = chattyStream(100);
        int errPipe[2];  // the limit would cut a file of standard error short too
        ASSERT_EQ(pipe(errPipe), 0);
        Tool bridge({CORVANE_BRIDGE, "--device", board.slave, "--record", dir / "capture", "--", "/bin/sh", "-c",
                     "exec 3</dev/ttyACM1; touch opened; head -c " + std::to_string(stream.size()) + " <&3 >/dev/null"},
                    dir, {STDIO_FILE, STDIO_FILE, errPipe[1]}, [&] {
                        const rlimit small = {c.limit, c.limit};
                        setrlimit(RLIMIT_FSIZE, &small);
                    });
        close(errPipe[1]);
        waitForFile(dir / "opened", c.limit < CAPTURE_MAGIC_SIZE ? 1000 : 10000);  // the run may end at the magic
        sendInPieces(board.master, stream, 19, 1000);
        const int status = bridge.wait(10000);
        std::string err;
        char buffer[4096];
        for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, std::size_t(n));
        close(errPipe[0]);
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("corvane-bridge: cannot write " + dir / "capture" + ": File too large" + c.said),
                  std::string::npos)
            << c.limit << "\n"
            << err;
        if (!c.kept) {
            EXPECT_FALSE(fs::exists(dir / "capture")) << c.limit << ": a file without a record is left";
            continue;
        }
        EXPECT_NE(err.find("; recording failed: cannot write"), std::string::npos) << err;
        std::vector<CaptureChunk> chunks;
        std::string note;
        ASSERT_TRUE(captureLoad(dir / "capture", 100, chunks, note, why)) << why;
        EXPECT_EQ(note, "") << "a record cut short was left behind";
        EXPECT_EQ(fs::file_size(dir / "capture"), recordBytes(chunks));
        EXPECT_GT(recordBytes(chunks) + CAPTURE_RECORD_HEADER + 64, c.limit);  // it went on until the disk was full
        std::string recorded;
        for (const CaptureChunk &chunk : chunks) recorded.append(chunk.bytes.begin(), chunk.bytes.end());
        EXPECT_EQ(std::string(stream.begin(), stream.end()).compare(0, recorded.size(), recorded), 0);
    }
}

TEST(Record, LeavesAnExistingFileAloneUnlessForcedAndMakesItOnlyOnceTheCommandRuns)
{
    struct Case {
        const char *name;
        bool exists, force, link;
        const char *command;
        int status;  // -1: whatever the command gives
        bool keeps;  // the file (or the link's target) holds what it held
        const char *said;
    };
    const Case cases[] = {
        {"existing, refused", true, false, false, "/bin/true", 2, true, "already exists; give --force to replace it"},
        {"existing, forced, no command", true, true, false, "/no/such/command", 1, true, "cannot run /no/such/command"},
        {"new, no command", false, false, false, "/no/such/command", 1, true, "cannot run /no/such/command"},
        {"a link, forced", true, true, true, "/bin/true", 1, true, "is a symbolic link"},
        {"existing, forced", true, true, false, "/bin/true", 0, false, ""},
    };
    for (const Case &c : cases) {
        Scratch dir;
        Board board;
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
        const std::string precious(100000, 'p');
        if (c.exists) std::ofstream(dir / (c.link ? "victim" : "capture")) << precious;
        if (c.link) {
            ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "capture").c_str()), 0);
        }
        std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", board.slave, "--record", dir / "capture"};
        if (c.force) argv.push_back("--force");
        argv.insert(argv.end(), {"--", c.command});
        if (c.status != 2) REQUIRE_PRIVATE_DEV_FOR_TOOLS();  // a usage error comes before the command
        Tool bridge(argv, dir);
        const int status = bridge.wait(10000);
        EXPECT_EQ(status, c.status) << c.name << "\n" << bridge.errText();
        EXPECT_NE(bridge.errText().find(c.said), std::string::npos) << c.name << "\n" << bridge.errText();
        const std::string kept = slurp(dir / (c.link ? "victim" : "capture"));
        if (c.keeps) {
            EXPECT_EQ(kept, c.exists ? precious : "") << c.name;
        } else {
            EXPECT_EQ(kept.substr(0, CAPTURE_MAGIC_SIZE), CAPTURE_MAGIC) << c.name;
        }
        if (!c.exists) {
            EXPECT_FALSE(fs::exists(dir / "capture")) << c.name;
        }
    }
}

//----------------------------------------------------------------------------------
// Files that are no capture, and captures of any size, in bounded memory
//----------------------------------------------------------------------------------
TEST(Captures, OddFilesAreRefusedAndLargeOnesReadInBoundedMemory)
{
    // Measured: 4.1 MB of resident memory at most for either large file (the bridge's own
    // start-up included); the bound below leaves room for the libraries of another build.
    const long BOUND_KB = 32 * 1024;
    Scratch dir;
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        const int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);  // 2 GiB of nothing
        close(fd);
        const int cap = open((dir / "sparse.cvcap").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(cap, CAPTURE_MAGIC, CAPTURE_MAGIC_SIZE), ssize_t(CAPTURE_MAGIC_SIZE));
        ASSERT_EQ(ftruncate(cap, off_t(256) << 20), 0);  // 22 million empty records at time 0
        close(cap);
    }
    struct Case {
        const char *file;
        int status;
        const char *said;  // on standard error, or standard output for a report
    };
    const Case cases[] = {
        {"folder", 2, " is a directory, not a capture or console output"},
        {"fifo", 2, " is not a regular file"},
        {"/dev/zero", 2, " is not a regular file"},
        {"missing", 2, "cannot open "},
        {"sparse", 2,
         " is neither a capture nor console output with reading lines, and its start holds nothing but "
         "zero bytes"},
        {"sparse.cvcap", 1, "0 bytes, 0 packets framed"},
    };
    for (const Case &c : cases) {
        Tool bridge({CORVANE_BRIDGE, "--check", c.file[0] == '/' ? c.file : dir / c.file}, dir);
        EXPECT_EQ(bridge.wait(60000), c.status) << c.file << "\n" << bridge.errText();
        EXPECT_NE((bridge.errText() + bridge.outText()).find(c.said), std::string::npos)
            << c.file << "\n"
            << bridge.errText() << bridge.outText();
        EXPECT_LT(bridge.usage.ru_maxrss, BOUND_KB) << c.file;
    }
}

TEST(Captures, TheEmulatorRefusesInputItCannotReplayBeforeTheCommandRuns)
{
    Scratch dir;
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "empty").close();
    std::ofstream(dir / "binary") << std::string("\x01\x02\x03 not a capture \xff\n", 20);
    std::ofstream(dir / "magic-only") << CAPTURE_MAGIC;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--replay", "missing"}, "cannot open missing"},
        {{"--replay", "empty"}, "empty is empty"},
        {{"--replay", "binary"}, "binary is neither a capture nor console output"},
        {{"--replay", "magic-only"}, "magic-only holds no record to replay"},
        {{"--replay", "folder"}, "folder is a directory"},
        {{"--raw", "missing"}, "cannot open missing"},
        {{"--raw", "empty"}, "empty is empty"},
        {{"--raw", "folder"}, "folder is a directory"},
    };
    for (const auto &[options, said] : cases) {
        std::vector<std::string> argv = {BOARD_EMULATOR};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", "touch ran"});
        Tool emulator(argv, dir);
        EXPECT_EQ(emulator.wait(10000), 1) << options[1];
        EXPECT_NE(emulator.errText().find("board_emulator: " + said), std::string::npos) << emulator.errText();
        EXPECT_FALSE(fs::exists(dir / "ran")) << options[1] << ": the command ran";
    }
}

// Text from a file or a board reaches a terminal only as text: no escape sequence (a title, a
// cleared screen), no bare CR that hides what came before it, no C1 control or broken UTF-8.
TEST(Escaping, TextFromAFileOrABoardCannotActOnTheTerminal)
{
    const struct {
        std::string in;
        bool quote;
        std::string out;
    } cases[] = {
        {"text\x1b]0;owned\x07\x1b[2J", false, "text\\x1B]0;owned\\x07\\x1B[2J"},
        {"ok\rfake", false, "ok\\rfake"},
        {"tab\tline\n\x7f", false, "tab\\tline\\n\\x7F"},
        {"C1 \xc2\x9b"
         "2J and \xc2\xa0",
         false, "C1 \\xC2\\x9B2J and \xc2\xa0"},                                    // CSI as one character; NBSP stays
        {"W\xc3\xbcrth \xe2\x82\xac", false, "W\xc3\xbcrth \xe2\x82\xac"},          // valid UTF-8 stays
        {"\xff \xc0\xaf \xed\xa0\x80", false, "\\xFF \\xC0\\xAF \\xED\\xA0\\x80"},  // no UTF-8, overlong, surrogate
        {"a\\b \"q\"", true, "\"a\\\\b \\\"q\\\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(escapeText(c.in, c.quote), c.out) << c.in;
    EXPECT_EQ(escapeText("abcdef", 6, true, 3), "\"abc...\"");

    // A capture whose form line was forged, through both tools.
    Scratch dir;
    const std::string forged = "text\x1b]0;owned\x07\x1b[2J\rgone";
    {
        std::ofstream f(dir / "forged");
        f << CAPTURE_FORM_MAGIC << "from " << forged << "\n";
    }
    Tool emulator({BOARD_EMULATOR, "--replay", "forged", "--", "/bin/true"}, dir);
    EXPECT_EQ(emulator.wait(10000), 1);
    Tool check({CORVANE_BRIDGE, "--check", "forged"}, dir);
    EXPECT_EQ(check.wait(10000), 2);
    for (const std::string &err : {emulator.errText(), check.errText()}) {
        EXPECT_NE(err.find(escapeText(forged, true)), std::string::npos) << err;
        EXPECT_EQ(err.find_first_of("\x1b\x07\r"), std::string::npos) << err;
    }
}

TEST(Captures, RawInputFromAQuietPipeEndsWithTheCommand)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    Scratch dir;
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0);  // kept open and silent
    Tool emulator({BOARD_EMULATOR, "--raw", "-", "--", "/bin/sh", "-c", "exec 3</dev/ttyACM1; sleep 0.5"}, dir,
                  {quiet[0], STDIO_FILE, STDIO_FILE});
    const int status = emulator.wait(5000);
    EXPECT_EQ(status, 0) << emulator.errText();
    close(quiet[0]);
    close(quiet[1]);
}

//----------------------------------------------------------------------------------
// The working folder: never a shared one, never through a planted link
//----------------------------------------------------------------------------------
TEST(Workdir, NeverWritesThroughAFolderOrALinkAStrangerPrepared)
{
    Scratch dir;
    const std::string picture = dir / "source.png", victim = dir / "victim";
    std::ofstream(picture) << "the cube's picture";
    const char *saved = std::getenv("XDG_DATA_HOME");
    const std::string cwd = fs::current_path();
    fs::current_path(dir.path);  // no picture here
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "data/corvane");

    struct Case {
        const char *name;
        mode_t mode;  // of data/corvane
        bool used;
    };
    for (const Case &c : {Case{"writable by others", 0777, false}, Case{"the user's own", 0700, true}}) {
        std::ofstream(victim) << "precious";
        chmod((dir / "data/corvane").c_str(), c.mode);
        fs::remove(dir / "data/corvane/zozuvivuzura.png.part");
        fs::create_symlink(victim, dir / "data/corvane/zozuvivuzura.png.part");
        std::string why;
        const Workdir w = prepareWorkdir({picture}, why);
        EXPECT_EQ(slurp(victim), "precious") << c.name;
        if (c.used) {
            EXPECT_EQ(w.path, dir / "data/corvane") << why;
            EXPECT_FALSE(fs::is_symlink(dir / "data/corvane/zozuvivuzura.png"));
            EXPECT_EQ(slurp(dir / "data/corvane/zozuvivuzura.png"), "the cube's picture");
        } else {
            EXPECT_EQ(w.path, "") << c.name;
            EXPECT_NE(why.find("others may write to it"), std::string::npos) << why;
        }
        if (w.fd >= 0) close(w.fd);
    }
    fs::current_path(cwd);
    if (saved) setenv("XDG_DATA_HOME", saved, 1);
    else unsetenv("XDG_DATA_HOME");
}

// fn's text, run as the user nobody in a child.
std::string asNobody(const std::function<std::string()> &fn)
{
    const passwd *nobody = getpwnam("nobody");
    if (!nobody) return "no user nobody";
    int status = -1;
    return textFromChild(
        [&](int report) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 1;
            const std::string text = fn();
            return write(report, text.data(), text.size()) < 0 ? 1 : 0;
        },
        status);
}

TEST(Workdir, WithoutHomeTheFolderComesFromThePasswordDatabase)
{
    if (geteuid() != 0) SKIP_OR_FAIL("needs root, to run as nobody");
    const passwd *nobody = getpwnam("nobody");
    if (!nobody) SKIP_OR_FAIL("no user nobody on this host");
    Scratch dir;
    const std::string home = nobody->pw_dir;
    const std::string text = asNobody([&] {
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        if (chdir(dir.path.c_str()) != 0) return std::string("no scratch folder");
        std::string why;
        const Workdir w = prepareWorkdir({}, why);
        return w.path + "|" + why;
    });
    EXPECT_EQ(text.find("/tmp/corvane"), std::string::npos) << text;
    EXPECT_NE(text.find(home + "/.local/share/corvane"), std::string::npos) << text;
}

//----------------------------------------------------------------------------------
// The advice for a device the user may not open
//----------------------------------------------------------------------------------
TEST(OpenAdvice, NamesAGroupOnlyWhenJoiningItWouldGrantAccess)
{
    if (geteuid() != 0) SKIP_OR_FAIL("needs root, to make root's files and ask as nobody");
    const group *dialout = getgrnam("dialout");
    if (!getpwnam("nobody") || !dialout) SKIP_OR_FAIL("no user nobody or group dialout on this host");
    struct Case {
        const char *name;
        gid_t group;
        mode_t mode;
        const char *advice;
    };
    const Case cases[] = {
        {"root 0600", 0, 0600, "  the mode gives group root no read and write: joining it would not help\n"},
        {"root 0660", 0, 0660, "  only root and group root may open it; do not join group root"},
        {"dialout 0660", dialout->gr_gid, 0660, "  nobody is not in group dialout: sudo usermod -aG dialout nobody"},
    };
    Scratch dir;
    for (const Case &c : cases) {
        const std::string node = dir / "tty0";
        std::ofstream(node).close();
        ASSERT_EQ(chown(node.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
        const std::string text = asNobody([&] { return explainOpenFailure(node, EACCES); });
        EXPECT_NE(text.find(c.advice), std::string::npos) << c.name << "\n" << text;
        if (c.group == 0) {
            EXPECT_EQ(text.find("usermod"), std::string::npos) << c.name << "\n" << text;
        }
    }
}

// A rule in /etc under the package's rule's name would replace that rule whole; one read after
// 73-seat-late.rules would come too late for its uaccess tag.
TEST(OpenAdvice, TheUdevRuleGoesIntoAFileOfItsOwnReadBeforeTheSeatRules)
{
    Scratch dir;
    std::ofstream(dir / "tty0").close();
    const std::string text = explainOpenFailure(dir / "tty0", EACCES);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex("TAG\\+=\"uaccess\"\n  in /etc/udev/rules\\.d/([^/\n]+\\.rules)\n")))
        << text;
    const std::string name = m[1];
    for (const auto &packaged : fs::directory_iterator(PACKAGING_DIR)) EXPECT_NE(packaged.path().filename(), name);
    EXPECT_LT(name, "73-seat-late.rules");
}

// A --device that is no serial device is said to be none, whatever open would have said of it
// (a user may not open /etc/passwd for writing; /dev/null opens, but is no terminal).
TEST(OpenAdvice, ADeviceThatIsNoSerialDeviceIsSaidToBeNone)
{
    Scratch dir;
    std::ofstream(dir / "file").close();
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::string, const char *> cases[] = {
        {"/etc/passwd", "a regular file"},
        {dir / "file", "a regular file"},
        {dir / "folder", "a directory"},
        {dir / "fifo", "a FIFO"},
        {"/dev/null", "a device that is no terminal"},
    };
    for (const auto &[path, kind] : cases) {
        Tool bridge({CORVANE_BRIDGE, "--no-notify", "--device", path, "--", "/bin/true"}, dir);
        EXPECT_EQ(bridge.wait(10000), 1) << path;
        EXPECT_EQ(
            bridge.errText().rfind("corvane-bridge: cannot open " + path + ": not a serial device (" + kind + ")\n", 0),
            0u)
            << bridge.errText();
    }
    EXPECT_EQ(slurp(dir / "file"), "");
}

//----------------------------------------------------------------------------------
// Another program's pseudo-terminal at the board's old number
//----------------------------------------------------------------------------------
// A process that takes pseudo-terminals until it has one named name and holds it open: from
// our devpts instance, or from a new one of its own (whose numbers start at 0 again). Its pid,
// once it holds it; -1 when it could not.
pid_t holdPtyNamed(const std::string &name, bool ownInstance)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t other = forkRunning([&] {
        for (int fd = 3; fd < 1024; fd++)  // a board's master kept open here would never hang up
            if (fd != ready[1]) close(fd);
        if (ownInstance &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0))
            return 1;
        for (int i = 0; i < 64; i++) {
            const int m = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
            if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) break;
            if (ptsname(m) == name) {
                const int s = open(name.c_str(), O_RDWR | O_NOCTTY);
                if (s >= 0 && write(ready[1], "y", 1) == 1) pause();
            }
        }
        return 1;
    });
    close(ready[1]);
    char got = 0;
    const bool taken = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (taken) return other;
    kill(other, SIGKILL);
    waitExit(other, -1);
    return -1;
}

// The board at its own /dev/pts name, from a devpts instance of this test's own (no test beside
// it can take the board's number first), relayed for 4 s by a bridge.
class Resume : public ::testing::Test {
protected:
    Scratch dir;
    Board board;
    std::string name;
    std::unique_ptr<Tool> bridge;

    void SetUp() override
    {
        REQUIRE_PRIVATE_DEV_FOR_TOOLS();
        std::string why;
        if (!fakedevEnter(why) || !fakedevPrivatePtys(why)) SKIP_OR_FAIL(why);
        ASSERT_TRUE(board.plug(why)) << why;
        name = board.slave;
        bridge = std::make_unique<Tool>(
            std::vector<std::string>{CORVANE_BRIDGE, "--device", name, "--", "/bin/sh", "-c", "touch opened; sleep 4"},
            dir);
        WAIT_FOR_COMMAND(*bridge, dir);
    }
};

TEST_F(Resume, LeavesAnotherProgramsDeviceAtTheSameNameAlone)
{
    board.unplug();
    waitForText(bridge->err, "board unplugged from", 5000);
    // Another program takes pseudo-terminals until it has the board's old number, and holds it.
    const pid_t other = holdPtyNamed(name, false);
    const bool taken = other > 0;
    if (taken) waitForText(bridge->err, "which did not hold the board", 3000);
    EXPECT_EQ(bridge->wait(10000), 0) << bridge->errText();
    if (taken) {
        kill(other, SIGKILL);
        waitExit(other, -1);
    }
    ASSERT_TRUE(taken) << "another process took " << name << " first";
    const std::string err = bridge->errText();
    EXPECT_NE(err.find("corvane-bridge: " + name + " is back, but open in "), std::string::npos) << err;
    EXPECT_EQ(err.find("board back at"), std::string::npos) << err;
}

// Each devpts instance numbers its pseudo-terminals from 0: another instance's terminal of the
// board's number is another device, which neither holds the board nor keeps it from coming back.
TEST_F(Resume, TakesTheBoardBackBesideAnotherInstancesTerminalOfTheSameNumber)
{
    const pid_t other = holdPtyNamed(name, true);
    ASSERT_GT(other, 0) << "no devpts instance of another process's own";
    board.unplug();
    EXPECT_TRUE(waitForText(bridge->err, "board unplugged from", 5000)) << bridge->errText();
    // The kernel frees a pseudo-terminal's number a moment after its last close.
    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    for (int tries = 0; tries < 100 && board.slave != name; tries++) {
        board.unplug();
        usleep(20000);
        ASSERT_TRUE(board.plug(why)) << why;
    }
    if (board.slave != name) {
        kill(other, SIGKILL);
        waitExit(other, -1);
        FAIL() << "the board came back under another number than " << name;
    }
    EXPECT_TRUE(waitForText(bridge->err, "board back at " + name, 5000)) << bridge->errText();
    EXPECT_EQ(bridge->wait(10000), 0) << bridge->errText();
    kill(other, SIGKILL);
    waitExit(other, -1);
    EXPECT_EQ(bridge->errText().find("(pid " + std::to_string(other) + ")"), std::string::npos) << bridge->errText();
}

//----------------------------------------------------------------------------------
// Numbers out of range, and options in any order
//----------------------------------------------------------------------------------
TEST(Options, NumbersOutsideTheirRangeAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        bool bridge;
        bool ok;
    };
    const Case cases[] = {
        {{"--check", "--seconds", "1e10"}, true, false},
        {{"--check", "--seconds", "inf"}, true, false},
        {{"--check", "--seconds", "nan"}, true, false},
        {{"--check", "--seconds", "-1"}, true, false},
        {{"--check", "--seconds", "86400"}, true, true},
        {{"--rate", "1e-11"}, false, false},
        {{"--rate", "2e6"}, false, false},
        {{"--rate", "0.01"}, false, true},
        {{"--speed", "1e-300"}, false, false},
        {{"--speed", "5000"}, false, false},
        {{"--speed", "0.001"}, false, true},
    };
    for (const Case &c : cases) {
        std::string error;
        const bool ok = parseToolArgs(c.args, c.bridge, error);
        EXPECT_EQ(ok, c.ok) << c.args[0] << " " << c.args.back() << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(" from "), std::string::npos) << error;  // the range is told
        }
    }
    // And the tools say so with status 2.
    Scratch dir;
    EXPECT_EQ(Tool({CORVANE_BRIDGE, "--check", "--seconds", "inf"}, dir).wait(5000), 2);
    EXPECT_EQ(Tool({BOARD_EMULATOR, "--rate", "1e-11", "--", "/bin/true"}, dir).wait(5000), 2);
}

// A command goes after --, and -- is no option's value: a word that is neither an option nor
// after -- is a usage error, and nothing runs or is made.
TEST(Options, OddArgumentsAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        bool bridge;
        const char *said;
    };
    const Case cases[] = {
        {{"echo", "hi"}, false, "'echo' is no option: a command to run goes after --"},
        {{"--timestamps"}, false, "--timestamps needs a value"},
        {{"--timestamps", "--", "/bin/sh", "-c", "touch ran"}, false, "--timestamps needs a value"},
        {{"--replay", "--", "/bin/sh", "-c", "touch ran"}, false, "--replay needs a value"},
        {{"--record", "--", "/bin/sh", "-c", "touch ran"}, true, "--record needs a value"},
    };
    for (const Case &c : cases) {
        Scratch dir;
        std::vector<std::string> argv = {c.bridge ? CORVANE_BRIDGE : BOARD_EMULATOR};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Tool tool(argv, dir);
        EXPECT_EQ(tool.wait(10000), 2) << c.args[0] << "\n" << tool.errText();
        EXPECT_NE(tool.errText().find(c.said), std::string::npos) << tool.errText();
        std::vector<std::string> made;
        for (const auto &entry : fs::directory_iterator(dir.path))
            if (entry.path().extension() != ".err" && entry.path().extension() != ".out") made.push_back(entry.path());
        EXPECT_EQ(made, std::vector<std::string>{}) << c.args[0];
    }
}

TEST(Options, TheCaptureOfCheckMayStandAnywhere)
{
    struct Case {
        std::vector<std::string> args;
        std::string capture;  // empty: a usage error
    };
    const Case cases[] = {
        {{"--check", "c.cvcap", "--seconds", "2"}, "c.cvcap"},
        {{"c.cvcap", "--check"}, "c.cvcap"},
        {{"--seconds", "2", "c.cvcap", "--check"}, "c.cvcap"},
        {{"--check", "a.cvcap", "b.cvcap"}, ""},
        {{"--check", "--", "/bin/true"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"corvane-bridge"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        BridgeOptions o;
        std::string error;
        const bool ok = bridgeParseArgs(int(argv.size()), argv.data(), o, error);
        EXPECT_EQ(ok, !c.capture.empty()) << error;
        if (ok) {
            EXPECT_EQ(o.capture, c.capture);
            EXPECT_TRUE(o.check && o.command.empty());
        }
    }
}

}  // namespace
