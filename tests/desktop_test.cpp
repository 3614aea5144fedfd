// The desktop around the programs, as a user started from the menu meets it: corvane-bridge's
// notifications on a private session bus with a notification server of the test's own, its
// --wait for a board plugged in after the start, both programs as native Wayland clients of a
// Weston (or of none), their software rendering, and a non-root start's standard error. The
// board is a pseudo-terminal behind a link at a path of the test's choosing, as /dev/ttyUSB0
// would be.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "emulator.h"
#include "fakedev.h"
#include "private_dev.h"
#include "processes.h"
#include "packet.h"
#include "scene.h"
#include "scene_geometry.h"
#include "session.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// A process of a test's folder: its output in NAME.out and NAME.err there.
Proc run(const std::vector<std::string> &argv, const TempDir &dir, const std::string &name,
         const std::vector<std::string> &env = {}, const char *workdir = nullptr)
{
    return spawn(argv, dir / (name + ".out"), dir / (name + ".err"), nullptr, workdir, env);
}

// Grabs go to the folder DESKTOP_TEST_SHOTS names, if any: the README's pictures.
void keepShot(const xh::RgbImage &screen, const char *name)
{
    if (const char *dir = std::getenv("DESKTOP_TEST_SHOTS"); dir && *dir)
        xh::SavePng(screen, (std::string(dir) + "/" + name).c_str());
}

//----------------------------------------------------------------------------------
// A private session bus and a notification server on it
//----------------------------------------------------------------------------------
// dbus-daemon with a configuration of our own: any user may connect, so that a program run as
// nobody reaches it too.
struct Bus {
    TempDir dir;
    Proc daemon;
    std::string address;

    bool start(std::string &why)
    {
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << dir / "bus"
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        daemon =
            run({"dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork", "--print-address=1"}, dir, "daemon");
        if (!waitForText(daemon.out, "\n", 10000)) {
            why = "dbus-daemon did not start: " + slurp(daemon.err);
            return false;
        }
        address = slurp(daemon.out);
        address.pop_back();
        chmod((dir / "bus").c_str(), 0777);
        return true;
    }
    ~Bus()
    {
        if (daemon.pid > 0) {
            stop(daemon, 5000);
        }
    }
};

struct Notice {
    unsigned replaces = 0, id = 0;
    std::string summary, body;
    int urgency = -1;
    bool refused = false;  // answered with an error
};

// org.freedesktop.Notifications on the bus, answering from a thread of its own and keeping
// every Notify call. It can err on the first calls, or never answer one, as a broken desktop's
// service does.
struct NoticeServer {
    std::mutex lock;
    std::vector<Notice> got;
    unsigned next = 0;
    int erring = 0;       // Notify calls still to answer with an error
    bool mute = false;    // Notify calls are never answered
    bool markup = false;  // bodies are read as markup (its "body-markup" capability)
    std::vector<GDBusMethodInvocation *> unanswered;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    std::mutex ready;  // over up and error
    std::condition_variable told;
    bool up = false;
    std::string error;

    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                     GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self)
    {
        NoticeServer &server = *static_cast<NoticeServer *>(self);
        const std::string name = method;
        if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariant *actions, *hints;
            gint32 timeout;
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Notice n;
            n.replaces = replaces;
            n.summary = summary;
            n.body = body;
            guchar urgency;
            if (g_variant_lookup(hints, "urgency", "y", &urgency)) n.urgency = urgency;
            g_variant_unref(actions);
            g_variant_unref(hints);
            std::lock_guard<std::mutex> hold(server.lock);
            n.refused = server.erring > 0;
            if (server.mute) {
                server.got.push_back(n);
                server.unanswered.push_back(invocation);
            } else if (n.refused) {
                server.erring--;
                server.got.push_back(n);
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "the test's server errs");
            } else {
                n.id = replaces ? replaces : ++server.next;
                server.got.push_back(n);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
            }
        } else if (name == "GetCapabilities") {
            const gchar *caps[] = {"body", server.markup ? "body-markup" : nullptr, nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "corvane", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    bool start(const std::string &address, std::string &why)
    {
        std::unique_lock<std::mutex> wait(ready);
        thread = std::thread([this, address] {
            context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop = g_main_loop_new(context, FALSE);
            GError *e = nullptr;
            GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &e);
            GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.Notifications'>"
                "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                "<arg type='u' direction='out'/></method>"
                "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
                "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
                "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
                "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
                "</interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
            bool ok = bus && node &&
                      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                        &vtable, this, nullptr, &e) > 0;
            GVariant *owned = ok ? g_dbus_connection_call_sync(
                                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e)
                                 : nullptr;
            if (owned) g_variant_unref(owned);
            {
                std::lock_guard<std::mutex> hold(ready);
                up = owned != nullptr;
                error = e ? e->message : up ? "" : "no reason given";
            }
            if (e) g_error_free(e);
            told.notify_one();
            if (up) g_main_loop_run(loop);
            if (node) g_dbus_node_info_unref(node);
            if (bus) g_object_unref(bus);
            g_main_context_pop_thread_default(context);
        });
        told.wait_for(wait, std::chrono::seconds(10), [&] { return up || !error.empty(); });
        if (!up) why = "the notification server did not start: " + error;
        return up;
    }

    // Waits until a notification whose summary starts with what has come.
    bool waitFor(const std::string &what, int timeout_ms)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            {
                std::lock_guard<std::mutex> hold(lock);
                for (const Notice &n : got)
                    if (n.summary.rfind(what, 0) == 0) return true;
            }
            usleep(10000);
        }
        return false;
    }

    std::vector<Notice> seen()
    {
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }

    ~NoticeServer()
    {
        if (!thread.joinable()) return;
        while (!loop || !g_main_loop_is_running(loop)) {
            if (!error.empty()) break;
            usleep(1000);
        }
        if (loop) g_main_loop_quit(loop);
        thread.join();
        for (GDBusMethodInvocation *call : unanswered) g_object_unref(call);
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
};

std::vector<std::string> summaries(const std::vector<Notice> &seen)
{
    std::vector<std::string> out;
    for (const Notice &n : seen) out.push_back(n.summary);
    return out;
}

// corvane-bridge --wait for the board behind its link, as the menu starts it (standard error a
// file), its command a long sleep, until the notification that starts with first has come: ""
// then, else why not, with the bridge ended.
std::string startWaiting(Proc &bridge, const FakeBoard &board, const TempDir &dir, const Bus &bus, NoticeServer &server,
                         const std::string &first)
{
    bridge = run({CORVANE_BRIDGE, "--wait", "--device", board.link, "--", "sleep", "60"}, dir, "bridge",
                 {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
    if (server.waitFor(first, 10000)) return "";
    stop(bridge, 5000);
    return "no notification \"" + first + "...\"; the bridge said:\n" + slurp(bridge.err);
}

//----------------------------------------------------------------------------------
// Notifications
//----------------------------------------------------------------------------------
// A private session bus with the notification server on it.
class Notifications : public ::testing::Test {
protected:
    Bus bus;
    NoticeServer server;

    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(bus.start(why)) << why;
        ASSERT_TRUE(server.start(bus.address, why)) << why;
    }
};

// The same, from a service that works, and from one that erred on the first call: a later
// notification is sent all the same, the urgent one too.
class EachNotification : public Notifications, public ::testing::WithParamInterface<int> {};

TEST_P(EachNotification, TellWaitingConnectedUnpluggedBackAndAStrangeStreamEachReplacingTheLast)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    std::string why;
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    server.erring = GetParam();
    // Standard error is a file, as from the menu: notifications without being asked.
    Proc bridge;
    if (const std::string failed = startWaiting(bridge, board, dir, bus, server, "Corvane: waiting for " + board.link);
        !failed.empty())
        FAIL() << failed;
    EXPECT_TRUE(waitForText(bridge.err, "corvane-bridge: waiting for " + board.link + "; sleep runs meanwhile\n", 1000))
        << slurp(bridge.err);
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(server.waitFor("Corvane: board connected", 5000)) << slurp(bridge.err);
    sendSequence(board.master, 0, 20, 1, 2000);
    board.unplug();
    ASSERT_TRUE(server.waitFor("Corvane: board unplugged", 5000)) << slurp(bridge.err);
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(server.waitFor("Corvane: board back", 5000)) << slurp(bridge.err);
    // A board that prints text instead of sending packets.
    const std::string text(4000, 'a');
    writeAll(board.master, std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(server.waitFor("Corvane: the board's stream is not in packet form", 5000)) << slurp(bridge.err);
    EXPECT_EQ(stop(bridge, 10000), 128 + SIGTERM);

    const std::vector<Notice> seen = server.seen();
    const std::vector<std::string> expected = {"Corvane: waiting for " + board.link, "Corvane: board connected",
                                               "Corvane: board unplugged", "Corvane: board back",
                                               "Corvane: the board's stream is not in packet form"};
    ASSERT_EQ(seen.size(), expected.size());
    const std::size_t shown = std::size_t(GetParam());  // the first the service took
    for (std::size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].summary, expected[i]);
        EXPECT_EQ(seen[i].refused, i < shown) << seen[i].summary;
        // One notification on screen: each replaces the first shown.
        EXPECT_EQ(seen[i].replaces, i <= shown ? 0u : seen[shown].id) << seen[i].summary;
    }
    EXPECT_EQ(seen[1].body, board.link);  // no udev to name the product
    EXPECT_EQ(seen[4].urgency, 2);
}
INSTANTIATE_TEST_SUITE_P(Service, EachNotification, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param ? "erred_once" : "working");
                         });

// A service that reads markup in bodies gets a device name's "<" and "&" escaped, and one that
// does not gets them as they are: a name can hold anything a file name can.
class MarkupNotification : public Notifications, public ::testing::WithParamInterface<bool> {};

TEST_P(MarkupNotification, BodiesShowTheDevicesNameAsItIs)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    std::string why;
    TempDir dir;
    FakeBoard board{dir / "tty<b>x&amp;"};
    server.markup = GetParam();
    ASSERT_TRUE(board.plug(why)) << why;
    Proc bridge = run({CORVANE_BRIDGE, "--device", board.link, "--", "sleep", "60"}, dir, "bridge",
                      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
    ASSERT_TRUE(server.waitFor("Corvane: board connected", 10000)) << slurp(bridge.err);
    stop(bridge, 10000);
    const std::string escaped = std::string(dir / "tty&lt;b&gt;x&amp;amp;");
    EXPECT_EQ(server.seen().front().body, GetParam() ? escaped : board.link);
}
INSTANTIATE_TEST_SUITE_P(Service, MarkupNotification, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "reads_markup" : "plain_text");
                         });

// A board plugged in and relayed, its connection told.
class NotificationsOfABoard : public Notifications {
protected:
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    Proc bridge;

    void SetUp() override
    {
        Notifications::SetUp();
        if (HasFatalFailure()) return;
        REQUIRE_PRIVATE_DEV_FOR_TOOLS();
        if (IsSkipped()) return;
        std::string why;
        ASSERT_TRUE(board.plug(why)) << why;
        bridge = run({CORVANE_BRIDGE, "--device", board.link, "--", "sleep", "60"}, dir, "bridge",
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
        ASSERT_TRUE(server.waitFor("Corvane: board connected", 10000)) << slurp(bridge.err);
    }
};

// A board that prints a prompt and falls silent: the notification says what it waits for.
TEST_F(NotificationsOfABoard, ABoardWaitingForTheHostIsToldWithWhatItAsks)
{
    const std::string prompt = "Send any character to begin: \r\n";
    writeAll(board.master, std::vector<std::uint8_t>(prompt.begin(), prompt.end()));
    ASSERT_TRUE(server.waitFor("Corvane: the board is waiting: \"Send any character to begin: \"", 5000))
        << slurp(bridge.err);
    stop(bridge, 10000);
    EXPECT_NE(server.seen().back().body.find("corvane-bridge --send x"), std::string::npos)
        << server.seen().back().body;
    EXPECT_EQ(server.seen().back().urgency, 2);
}

// The bridge holds the board alone, as the program holds its port: a second reader is turned
// away, and one that gets in all the same (root, whom TIOCEXCL does not stop) is told of on the
// status line, for as long as it holds the board, and on the desktop.
TEST_F(NotificationsOfABoard, ASecondReaderIsTurnedAwayOrToldOf)
{
    Proc other = spawn({"cat", board.link}, dir / "cat.out", dir / "cat.err");
    if (geteuid() != 0) {
        EXPECT_NE(finish(other, 5000), 0);
        EXPECT_NE(slurp(dir / "cat.err").find("Device or resource busy"), std::string::npos) << slurp(dir / "cat.err");
        EXPECT_EQ(stop(bridge, 10000), 128 + SIGTERM);
        EXPECT_EQ(slurp(bridge.err).find("was opened by"), std::string::npos) << slurp(bridge.err);
        return;
    }
    const std::string who = "cat (pid " + std::to_string(other.pid) + ")";
    EXPECT_TRUE(waitForText(bridge.err,
                            "corvane-bridge: warning: " + board.link + " was opened by " + who +
                                ", which may take the board's bytes from the program or write to the board\n",
                            5000))
        << slurp(bridge.err);
    EXPECT_TRUE(waitForText(bridge.err, " | also open in " + who + "\n", 5000)) << slurp(bridge.err);
    ASSERT_TRUE(server.waitFor("Corvane: another program opened the board", 5000)) << slurp(bridge.err);
    stop(other, 5000);
    usleep(1200000);  // two status lines without it
    EXPECT_EQ(stop(bridge, 10000), 128 + SIGTERM);
    const std::string err = slurp(bridge.err);
    const std::size_t last = err.rfind("corvane-bridge: board present |");
    ASSERT_NE(last, std::string::npos) << err;
    EXPECT_EQ(err.find("also open in", last), std::string::npos) << err;
    const Notice told = server.seen().back();
    EXPECT_EQ(told.summary, "Corvane: another program opened the board");
    EXPECT_EQ(told.body,
              who + " opened " + board.link + ". It may take readings from the cube: end it, or let it finish.");
    EXPECT_EQ(told.urgency, 2);
}

TEST_F(Notifications, PermissionDeniedTellsWhyAndTheFix)
{
    if (const std::string why = rootOnlyNodeUnavailable(); !why.empty()) SKIP_OR_FAIL(why);
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();  // the node lives in one
    TempDir dir;
    const std::string err = dir / "bridge.err";
    const int status = runAsNobodyOnRootOnlyNode({CORVANE_BRIDGE, "--device", "/dev/ttyUSB0", "--", "true"}, err,
                                                 {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
    ASSERT_EQ(status, 1) << slurp(err);
    ASSERT_TRUE(server.waitFor("Cannot open", 1000)) << slurp(err);
    const std::vector<Notice> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].summary, "Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_EQ(seen[0].body,
              "the device belongs to root, group dialout, mode 0660\n"
              "nobody is not in group dialout: sudo usermod -aG dialout nobody, then log out and in again");
    EXPECT_EQ(seen[0].urgency, 2);
    // The terminal's version, in full, on standard error.
    EXPECT_EQ(slurp(err).find("corvane-bridge: cannot open /dev/ttyUSB0: Permission denied\n"), 0u) << slurp(err);
}

// A board that is there but held by another program: the reason stays on screen while the
// bridge tries again, until the board goes (what is awaited is said then) and comes back free.
TEST_F(Notifications, AReasonTheBoardCannotBeOpenedStaysUntilItChanges)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    std::string why;
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    ASSERT_TRUE(board.plug(why)) << why;
    const int held = open(board.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string refused = "Cannot open " + board.link + ": Device or resource busy";
    Proc bridge;
    if (const std::string failed = startWaiting(bridge, board, dir, bus, server, refused); !failed.empty())
        FAIL() << failed;
    usleep(1500000);  // the bridge looks at the board again and again meanwhile
    EXPECT_EQ(summaries(server.seen()), std::vector<std::string>{refused}) << slurp(bridge.err);
    board.unplug();
    ASSERT_TRUE(server.waitFor("Corvane: waiting for " + board.link, 5000)) << slurp(bridge.err);
    close(held);
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(server.waitFor("Corvane: board connected", 5000)) << slurp(bridge.err);
    EXPECT_EQ(stop(bridge, 10000), 128 + SIGTERM);

    const std::vector<Notice> seen = server.seen();
    EXPECT_EQ(summaries(seen),
              (std::vector<std::string>{refused, "Corvane: waiting for " + board.link, "Corvane: board connected"}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].urgency, 2);
    EXPECT_EQ(seen[1].replaces, seen[0].id);
    EXPECT_EQ(seen[2].replaces, seen[0].id);
}

// A service that never answers, or a bus that goes away: the relay goes on, and SIGTERM ends
// the bridge at once (its last notification is not waited for).
TEST(NotificationBus, NeitherAMuteServiceNorAVanishingBusHoldsTheRelayOrItsExit)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    struct Case {
        const char *name;
        bool mute, busGoes;
    };
    for (const Case &c :
         {Case{"a service that never answers", true, false}, Case{"a bus that goes away", false, true}}) {
        Bus bus;
        NoticeServer server;
        std::string why;
        ASSERT_TRUE(bus.start(why)) << why;
        ASSERT_TRUE(server.start(bus.address, why)) << why;
        server.mute = c.mute;
        TempDir dir;
        FakeBoard board{dir / "ttyUSB0"};
        Proc bridge;
        if (const std::string failed = startWaiting(bridge, board, dir, bus, server, "Corvane: waiting for");
            !failed.empty())
            FAIL() << c.name << ": " << failed;
        if (c.busGoes) {
            EXPECT_NE(stop(bus.daemon, 5000), -1) << c.name;
            bus.daemon.pid = -1;
        }
        ASSERT_TRUE(board.plug(why)) << why;
        EXPECT_TRUE(waitForText(bridge.err, "board found at " + board.link, 5000)) << c.name << "\n"
                                                                                   << slurp(bridge.err);
        EXPECT_EQ(stop(bridge, 1500), 128 + SIGTERM) << c.name << ": not ended within 1.5 s of SIGTERM\n"
                                                     << slurp(bridge.err);
    }
}

// Without a session bus, or with one that has no notification service, standard error alone
// tells, and nothing about the missing service is added to it.
TEST(NoNotificationService, OnlyStandardErrorTells)
{
    for (bool withBus : {false, true}) {
        Bus bus;
        std::string why;
        if (withBus) {
            ASSERT_TRUE(bus.start(why)) << why;
        }
        TempDir dir, runtime;
        Proc bridge = run({CORVANE_BRIDGE, "--notify", "--device", dir / "ttyUSB0"}, dir, "bridge",
                          {withBus ? "DBUS_SESSION_BUS_ADDRESS=" + bus.address : "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR=" + runtime.path});
        EXPECT_EQ(finish(bridge, 10000), 1) << withBus;
        const std::string err = slurp(bridge.err);
        EXPECT_EQ(err.find("corvane-bridge: cannot open " + dir / "ttyUSB0" + ": No such file or directory\n"), 0u)
            << err;
        for (const char *noise : {"GLib", "dbus", "DBus", "otif"}) EXPECT_EQ(err.find(noise), std::string::npos) << err;
    }
}

//----------------------------------------------------------------------------------
// --wait: corvane-control started before the board is plugged in
//----------------------------------------------------------------------------------
TEST(Wait, ControlReadsABoardPluggedInAfterTheStartWithoutAClick)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    TempDir dir;
    FakeBoard board{dir / "ttyUSB0"};
    fs::copy_file(PICTURE_SOURCE, dir / PICTURE_FILE);
    xh::Xvfb server;
    ASSERT_TRUE(xh::StartXvfb(&server));
    Display *display = xh::OpenDisplay(server.display.c_str());
    ASSERT_NE(display, nullptr);
    Proc bridge = run({CORVANE_BRIDGE, "--wait", "--no-notify", "--device", board.link}, dir, "bridge",
                      {"DISPLAY=" + server.display}, dir.path.c_str());
    const xh::Window window = xh::WaitForWindow(display, WINDOW_TITLE, 20000);
    if (!window) {
        finish(bridge, 5000);
        xh::CloseDisplay(display);
        xh::StopXvfb(&server);
        FAIL() << "no window; " << slurp(bridge.err);
    }
    EXPECT_TRUE(waitForFirstFrame(display)) << slurp(bridge.err);
    xh::RgbImage waiting;
    ASSERT_TRUE(xh::Grab(display, 0, &waiting));
    keepShot(waiting, "wait-no-board.png");
    EXPECT_NE(slurp(bridge.err).find("waiting for " + board.link), std::string::npos) << slurp(bridge.err);
    EXPECT_EQ(readingLines(slurp(bridge.out)), "");

    std::string why;
    ASSERT_TRUE(board.plug(why)) << why;
    ASSERT_TRUE(waitForText(bridge.err, "board found at " + board.link, 5000)) << slurp(bridge.err);
    sendSequence(board.master, 0, 200, 1, 5000);
    ASSERT_TRUE(waitForText(bridge.out, readingLine(199, 0, 0, 0), 5000)) << slurp(bridge.out);
    xh::RgbImage reading;
    ASSERT_TRUE(xh::Grab(display, 0, &reading));
    keepShot(reading, "wait-board-found.png");
    PanelButton connect, disconnect;
    ASSERT_TRUE(findPanelButtons(reading, connect, disconnect));
    EXPECT_GT(disconnect.enabled, disconnect.disabled);  // connected all along

    xh::RequestClose(display, window);
    EXPECT_EQ(finish(bridge, 15000), 0) << slurp(bridge.err);
    xh::CloseDisplay(display);
    xh::StopXvfb(&server);
    std::string all;
    for (int k = 0; k < 200; k++) all += readingLine(float(k), 0, 0, 0);
    EXPECT_EQ(readingLines(slurp(bridge.out)), all);
}

//----------------------------------------------------------------------------------
// Native Wayland
//----------------------------------------------------------------------------------
// Weston in an Xvfb through its X11 backend, which shows its output as the Xvfb's pixels and
// passes XTest's clicks on as Wayland input. The kiosk shell puts the window at the output's
// corner, where the panel then sits at its usual place. Its headless backend (headless) offers
// no seat, as a compositor without input would.
struct Weston {
    bool headless = false;
    xh::Xvfb server;
    Display *display = nullptr;
    TempDir runtime;
    Proc weston;
    const std::string socket = "corvane-test";

    bool start(std::string &why)
    {
        chmod(runtime.path.c_str(), 0700);
        if (!headless &&
            (!xh::StartXvfb(&server, WIDTH, HEIGTH) || !(display = xh::OpenDisplay(server.display.c_str())))) {
            why = "Xvfb did not start";
            return false;
        }
        weston =
            run({"weston", headless ? "--backend=headless-backend.so" : "--backend=x11-backend.so",
                 "--shell=kiosk-shell.so", "--no-config", "--use-pixman", "--socket=" + socket,
                 "--width=" + std::to_string(WIDTH), "--height=" + std::to_string(HEIGTH)},
                runtime, "weston", {"DISPLAY=" + server.display, "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY"});
        for (int waited = 0; waited < 10000; waited += 20) {
            if (fs::exists(runtime / socket)) return true;
            usleep(20000);
        }
        why = "weston did not start: " + slurp(weston.err);
        return false;
    }
    // What a program started in it needs: the Wayland socket and no X display.
    std::vector<std::string> env() const
    {
        return {"DISPLAY", "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=" + socket};
    }
    ~Weston()
    {
        if (weston.pid > 0) {
            stop(weston, 5000);
        }
        if (display) xh::CloseDisplay(display);
        xh::StopXvfb(&server);
    }
};

// Where the window's content lies on the compositor's output: the panel's title bar, which
// Xvfb shows at (PANEL_X0, PANEL_Y0), found by its colour; and the screen moved back by it.
bool windowShift(const xh::RgbImage &screen, int &dx, int &dy, xh::RgbImage &moved)
{
    auto title = [](xh::Rgb p) { return std::abs(p.r - 41) + std::abs(p.g - 74) + std::abs(p.b - 122) < 18; };
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 200; x++) {
            if (!title(screen.At(x, y))) continue;
            dx = x - PANEL_X0;
            dy = y - PANEL_Y0;
            moved = screen;
            for (int my = 0; my < screen.height; my++)
                for (int mx = 0; mx < screen.width; mx++) {
                    const int sx = std::clamp(mx + dx, 0, screen.width - 1),
                              sy = std::clamp(my + dy, 0, screen.height - 1);
                    std::memcpy(&moved.pixels[(std::size_t(my) * screen.width + mx) * 3],
                                &screen.pixels[(std::size_t(sy) * screen.width + sx) * 3], 3);
                }
            return true;
        }
    return false;
}

// The screen, once it shows the cube in the picture's colours (a busy machine may draw the
// first frame seconds after the window opened); false, with the last grab, after timeout_ms.
bool grabOnceDrawn(Display *display, xh::RgbImage &screen, int timeout_ms = 20000)
{
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (xh::Grab(display, 0, &screen) && drawnPictureShare(screen) > 0.95) return true;
        xh::SleepMs(100);
    }
    return false;
}

// A Weston, and a folder with the picture for the program.
class Wayland : public ::testing::Test {
protected:
    Weston weston;
    TempDir dir;

    void SetUp() override
    {
        if (access("/usr/bin/weston", X_OK) != 0)
            SKIP_OR_FAIL("no weston on this machine (scripts/bootstrap.sh installs it)");
        std::string why;
        ASSERT_TRUE(weston.start(why)) << why;
        fs::copy_file(PICTURE_SOURCE, dir / PICTURE_FILE);
    }
};

TEST_F(Wayland, ControlOpensANativeWindowDrawsAndTakesClicks)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    Proc demo = run({BOARD_EMULATOR, "--", CORVANE_CONTROL}, dir, "demo", weston.env(), dir.path.c_str());
    if (!waitForText(demo.out, "w: ", 20000)) {
        stop(demo, 5000);
        FAIL() << slurp(demo.err) << slurp(demo.out);
    }
    EXPECT_TRUE(waitForText(demo.err, "PLATFORM: DESKTOP (GLFW - Wayland): Initialized successfully", 10000))
        << slurp(demo.err);
    // The panel shows from the window's second frame, which a busy machine may draw seconds
    // after the first readings.
    for (int waited = 0; waited < 20000; waited += 100) {
        xh::RgbImage output, moved;
        int dx = 0, dy = 0;
        if (xh::Grab(weston.display, 0, &output) && windowShift(output, dx, dy, moved)) break;
        xh::SleepMs(100);
    }
    xh::SleepMs(300);
    xh::MovePointer(weston.display, WIDTH - 1, HEIGTH - 1);  // the compositor's pointer, off the cube

    // The emulator's tumble, drawn in the picture's colours, and turning.
    xh::RgbImage first, second;
    ASSERT_TRUE(xh::Grab(weston.display, 0, &first));
    xh::SleepMs(500);
    ASSERT_TRUE(xh::Grab(weston.display, 0, &second));
    keepShot(second, "wayland.png");
    int dx = 0, dy = 0;
    xh::RgbImage moved;
    ASSERT_TRUE(windowShift(second, dx, dy, moved)) << "no panel on the output";
    std::printf("the window's content at (%d, %d) of the output\n", dx, dy);
    const ScreenBox panel = {PANEL_X0, PANEL_Y0, PANEL_X1, PANEL_Y1};
    EXPECT_GT(drawnPictureShare(moved, panel), 0.95);
    long cube = 0;
    for (int y = 0; y < moved.height; y++)
        for (int x = PANEL_X1; x < moved.width; x++) cube += isCubePixel(moved, x, y);
    EXPECT_GT(cube, 20000);
    EXPECT_NE(first.pixels, second.pixels);

    // A click through the compositor reaches the binding: Disconnect ends the reader.
    PanelButton connect, disconnect;
    ASSERT_TRUE(findPanelButtons(moved, connect, disconnect)) << "the panel's buttons are not at their place";
    EXPECT_GT(disconnect.enabled, disconnect.disabled);
    xh::Click(weston.display, (disconnect.x0 + disconnect.x1) / 2 + dx, (disconnect.y0 + disconnect.y1) / 2 + dy);
    EXPECT_TRUE(waitForText(demo.out, "Serial communication thread exiting", 5000)) << slurp(demo.out);

    stop(demo, 10000);
}

TEST_F(Wayland, SpinOpensANativeWindowToo)
{
    Proc spin = run({CORVANE_SPIN}, dir, "spin", weston.env(), dir.path.c_str());
    ASSERT_TRUE(waitForText(spin.err, "FILEIO: [" + std::string(PICTURE_FILE) + "] File loaded successfully", 20000))
        << slurp(spin.err);
    xh::RgbImage screen;
    EXPECT_TRUE(grabOnceDrawn(weston.display, screen)) << drawnPictureShare(screen);
    EXPECT_NE(slurp(spin.err).find("(GLFW - Wayland)"), std::string::npos) << slurp(spin.err);
    EXPECT_EQ(stop(spin, 10000), 128 + SIGTERM);
}

// A session that says it is Wayland's, whose compositor is gone (WAYLAND_DISPLAY names a socket
// nobody listens on, as in a session reached from elsewhere), beside a working X server.
TEST(WaylandGone, SpinOpensOnX11Instead)
{
    xh::Xvfb server;
    ASSERT_TRUE(xh::StartXvfb(&server, WIDTH, HEIGTH));
    Display *display = xh::OpenDisplay(server.display.c_str());
    TempDir dir, runtime;
    chmod(runtime.path.c_str(), 0700);
    fs::copy_file(PICTURE_SOURCE, dir / PICTURE_FILE);
    Proc spin = run({CORVANE_SPIN}, dir, "spin",
                    {"DISPLAY=" + server.display, "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=corvane-gone",
                     "XDG_SESSION_TYPE=wayland"},
                    dir.path.c_str());
    EXPECT_TRUE(waitForText(spin.err, "PLATFORM: DESKTOP (GLFW - X11): Initialized successfully", 20000))
        << slurp(spin.err);
    EXPECT_NE(xh::WaitForWindow(display, WINDOW_TITLE, 10000), 0u);
    xh::RgbImage screen;
    EXPECT_TRUE(grabOnceDrawn(display, screen)) << drawnPictureShare(screen);
    EXPECT_EQ(stop(spin, 10000), 128 + SIGTERM) << slurp(spin.err);
    xh::CloseDisplay(display);
    xh::StopXvfb(&server);
}

// A compositor with no seat (no keyboard, no pointer): the program says no window could be
// opened, where GLFW 3.4 itself would crash.
TEST(WaylandWithoutASeat, SpinSaysNoWindowCouldBeOpened)
{
    if (access("/usr/bin/weston", X_OK) != 0)
        SKIP_OR_FAIL("no weston on this machine (scripts/bootstrap.sh installs it)");
    Weston weston;
    weston.headless = true;
    std::string why;
    ASSERT_TRUE(weston.start(why)) << why;
    TempDir dir;
    Proc spin = run({CORVANE_SPIN}, dir, "spin", weston.env(), dir.path.c_str());
    EXPECT_EQ(finish(spin, 20000), 1) << slurp(spin.err);
    EXPECT_EQ(slurp(spin.out), NO_WINDOW_LINE);
    EXPECT_NE(slurp(spin.err).find("Wayland: The compositor offers no seat"), std::string::npos) << slurp(spin.err);
}

//----------------------------------------------------------------------------------
// Software rendering
//----------------------------------------------------------------------------------
// Mesa's llvmpipe threads of a process, by their names.
int llvmpipeThreads(pid_t pid)
{
    int n = 0;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        n += slurp(task.path() / "comm").rfind("llvmpipe-", 0) == 0;
    return n;
}

// Under Xvfb the window renders with llvmpipe: it gets the program's thread count and a line
// saying so, unless the user chose one, which is left as it is and not spoken of.
TEST(SoftwareRendering, LlvmpipeGetsTheProgramsThreadCountUnlessTheUserChoseOne)
{
    const bool cores = sysconf(_SC_NPROCESSORS_ONLN) > 1;  // with one, llvmpipe runs none, and that stays
    struct Case {
        const char *what;
        std::string variable;
        int threads;
        bool told;
    };
    const Case cases[] = {{"unset", "LP_NUM_THREADS", cores ? SOFTWARE_RENDERING_THREADS : 0, cores},
                          {"the user's", "LP_NUM_THREADS=3", 3, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        xh::Xvfb server;
        ASSERT_TRUE(xh::StartXvfb(&server, WIDTH, HEIGTH));
        TempDir dir;
        fs::copy_file(PICTURE_SOURCE, dir / PICTURE_FILE);
        Proc spin = run({CORVANE_SPIN}, dir, "spin", {"DISPLAY=" + server.display, "WAYLAND_DISPLAY", c.variable},
                        dir.path.c_str());
        EXPECT_TRUE(
            waitForText(spin.err, "FILEIO: [" + std::string(PICTURE_FILE) + "] File loaded successfully", 20000));
        xh::SleepMs(300);
        EXPECT_EQ(llvmpipeThreads(spin.pid), c.threads);
        const std::string err = slurp(spin.err);
        const std::size_t told = err.find("RENDER: Software rendering");
        EXPECT_EQ(told != std::string::npos, c.told) << err;
        if (told != std::string::npos) {
            EXPECT_EQ(err.find("RENDER:", told + 1), std::string::npos) << "one line";
        }
        EXPECT_EQ(stop(spin, 10000), 128 + SIGTERM);
        xh::StopXvfb(&server);
    }
}

//----------------------------------------------------------------------------------
// A non-root start
//----------------------------------------------------------------------------------
// Whether the user this test runs the programs as (nobody when root) may make a user
// namespace, as the emulator does for its private /dev; if not, the kernel's answer. A chroot
// refuses them to all but root, and root cannot grant them there.
std::string userNamespaceRefused(const passwd *nobody)
{
    int pipes[2];
    if (pipe(pipes) != 0) return std::string("no pipe: ") + std::strerror(errno);
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        int e = 0;
        if (nobody && (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            e = errno;
        else if (unshare(CLONE_NEWUSER) != 0) e = errno;
        if (write(pipes[1], &e, sizeof e) != sizeof e) _exit(1);
        _exit(0);
    }
    close(pipes[1]);
    int e = -1;
    const bool told = read(pipes[0], &e, sizeof e) == sizeof e;
    close(pipes[0]);
    waitpid(child, nullptr, 0);
    if (!told) return "the probe for a user namespace said nothing";
    return e == 0 ? ""
                  : std::string("the kernel refuses a user namespace to ") + (nobody ? "nobody" : "this user") + ": " +
                        std::strerror(e);
}

// Whether this is a chroot: / is no mount point of ours, or one of a folder inside a file
// system (a root bound onto itself). Process 1's root cannot be looked at from every chroot,
// even by root.
bool inChroot()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == "/") return root != "/";
    }
    return bool(std::ifstream("/proc/self/mountinfo"));
}

// Run as the user it is, or as nobody when root: inside the private namespace the user is
// uid 0, and nothing may then send Mesa to root's home for its shader cache.
TEST(NonRoot, StartUnderTheEmulatorPrintsNothingAlarming)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() == 0 && !nobody) SKIP_OR_FAIL("no user nobody on this host");
    if (const std::string why = userNamespaceRefused(geteuid() == 0 ? nobody : nullptr); !why.empty()) {
        // In a chroot nothing can grant them, not even root: a plain skip there, even in CI.
        if (inChroot()) GTEST_SKIP() << why << " (a chroot)";
        SKIP_OR_FAIL(why);
    }
    TempDir dir, home, bin;
    fs::copy_file(PICTURE_SOURCE, dir / PICTURE_FILE);
    // As root the programs run as nobody, from copies it can reach, raylib's beside them.
    const bool asNobody = geteuid() == 0;
    std::vector<std::string> programs = {BOARD_EMULATOR, CORVANE_CONTROL};
    if (asNobody) programs = reachableCopies(bin, {BOARD_EMULATOR, CORVANE_CONTROL, RAYLIB_LIBRARY});
    xh::Xvfb server;
    ASSERT_TRUE(xh::StartXvfb(&server));
    Display *display = xh::OpenDisplay(server.display.c_str());
    ASSERT_NE(display, nullptr);
    if (geteuid() == 0) {
        chmod(home.path.c_str(), 0700);
        ASSERT_EQ(chown(home.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(chown(dir.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);  // imgui.ini
    }
    // As over ssh -X: no session, so nothing tells GLFW that this is X11.
    SpawnOptions o;
    o.stdio = {STDIO_INHERIT, STDIO_FILE, STDIO_FILE};
    o.out = dir / "demo.out";
    o.err = dir / "demo.err";
    o.env = {"HOME=" + home.path, "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR",
             "XDG_SESSION_TYPE",  "WAYLAND_DISPLAY", "DISPLAY=" + server.display};
    if (asNobody) o.env.push_back("LD_LIBRARY_PATH=" + bin.path);
    o.workdir = dir.path.c_str();
    o.prepare = [&] {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(125);
    };
    Proc demo = spawn({programs[0], "--", programs[1]}, o);
    const xh::Window window = xh::WaitForWindow(display, WINDOW_TITLE, 20000);
    if (window) {
        waitForText(demo.out, "w: ", 5000);
        xh::RequestClose(display, window);
    }
    const int status = finish(demo, 15000);
    xh::CloseDisplay(display);
    xh::StopXvfb(&server);
    const std::string err = slurp(demo.err);
    if (status == 1 && saysNoPrivateDev(err)) SKIP_OR_FAIL("user namespaces are refused here: " + err);
    ASSERT_TRUE(window) << err;
    EXPECT_EQ(status, 0) << err;
    for (const char *alarm : {"Failed", "ermission denied", "shader cache", "/root", "error:", "XDG_RUNTIME_DIR"})
        EXPECT_EQ(err.find(alarm), std::string::npos) << alarm << " in\n" << err;
    // Mesa found the user's own cache folder.
    EXPECT_TRUE(fs::exists(home / ".cache/mesa_shader_cache")) << err;
}

}  // namespace
