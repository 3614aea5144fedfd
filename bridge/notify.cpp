// Desktop notifications through libnotify, from a thread of their own. A call that fails is not
// tried again, but the next event is: only a service that is not there ends the sending.

#include "notify.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "command.h"

namespace {

struct Message {
    std::string summary, body;
    bool urgent;
};

bool g_enabled = false;
bool g_started = false;
bool g_busy = false;  // the thread is sending one
bool g_dead = false;  // no service to send to: no more tries
// Never destroyed: at exit the thread may still wait on them, and destroying a condition
// variable with a waiter blocks.
std::mutex &g_lock = *new std::mutex;
std::condition_variable &g_wake = *new std::condition_variable, &g_idle = *new std::condition_variable;
std::deque<Message> &g_queue = *new std::deque<Message>;  // not yet sent

// A session bus to talk to; without one GLib would try to start one through X11.
bool sessionBus()
{
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a failed call says that no notification service is there (or no bus), as opposed to
// one that erred or did not answer in time and may take the next.
bool serviceAbsent(const GError *e)
{
    if (!e) return false;
    if (e->domain == G_DBUS_ERROR)
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_FILE_NOT_FOUND || e->code == G_DBUS_ERROR_NO_SERVER;
    return e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED);
}

// The body as the service shows it: a service that takes markup in bodies would read a device
// path's or a USB product name's "<" and "&" as markup, so they are escaped for it. Asked once;
// a service that cannot be asked is taken for one that reads markup, where an escape shows as
// itself at worst.
std::string bodyFor(const std::string &body)
{
    static int markup = -1;  // unknown
    if (markup < 0) {
        if (GList *caps = notify_get_server_caps()) {
            markup = 0;
            for (GList *c = caps; c; c = c->next)
                if (std::string(static_cast<const char *>(c->data)) == "body-markup") markup = 1;
            g_list_free_full(caps, g_free);
        }
    }
    if (markup == 0) return body;
    gchar *escaped = g_markup_escape_text(body.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

void sender()
{
    // libnotify warns on standard error when it cannot reach the service; the bridge tells
    // what the user needs itself, and a missing service is no fault of theirs.
    g_log_set_handler(
        "libnotify", GLogLevelFlags(G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_ERROR),
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    NotifyNotification *shown = nullptr;  // reused, so each event replaces the last
    for (;;) {
        Message m;
        {
            std::unique_lock<std::mutex> hold(g_lock);
            g_wake.wait(hold, [] { return !g_queue.empty(); });
            m = std::move(g_queue.front());
            g_queue.pop_front();
            g_busy = true;
        }
        bool ok = notify_is_initted() || notify_init("corvane-bridge"), absent = false;
        if (ok) m.body = bodyFor(m.body);
        if (ok && !shown) shown = notify_notification_new(m.summary.c_str(), m.body.c_str(), "corvane");
        else if (ok) notify_notification_update(shown, m.summary.c_str(), m.body.c_str(), "corvane");
        if (ok && shown) {
            notify_notification_set_urgency(shown, m.urgent ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
            notify_notification_set_hint_string(shown, "desktop-entry", "corvane-control");
            GError *error = nullptr;
            ok = notify_notification_show(shown, &error);
            absent = !ok && serviceAbsent(error);
            if (error) g_error_free(error);
        }
        std::lock_guard<std::mutex> hold(g_lock);
        g_busy = false;
        if (absent) {
            g_dead = true;
            g_queue.clear();
        }
        g_idle.notify_all();
    }
}

}  // namespace

void notifyEnable(bool enabled)
{
    g_enabled = enabled && sessionBus();
}

void notifySend(const std::string &summary, const std::string &body, bool urgent)
{
    if (!g_enabled) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dead) return;
    // A service that takes them slower than they come sees the newest few.
    while (g_queue.size() >= 4) g_queue.pop_front();
    g_queue.push_back({summary, body, urgent});
    if (!g_started) {
        // Detached: it may be inside a call to a stuck service at exit, and the exit ends it.
        std::thread(sender).detach();
        g_started = true;
    }
    g_wake.notify_one();
}

void notifyProblem(const std::string &explanation)
{
    // "cannot open PATH: why" and its advice, the lines indented by two; the udev rule's
    // example, which needs a terminal to copy from, stays on standard error.
    std::string summary, body;
    std::size_t at = 0;
    for (int line = 0; at < explanation.size(); line++) {
        std::size_t end = explanation.find('\n', at);
        if (end == std::string::npos) end = explanation.size();
        const std::string text = explanation.substr(at, end - at);
        at = end + 1;
        if (line == 0) {
            summary = text;
            continue;
        }
        if (text.rfind("  ", 0) != 0 || text[2] == ' ') continue;
        if (text.size() >= 7 && text.compare(text.size() - 7, 7, "such as") == 0) break;
        body += (body.empty() ? "" : "\n") + text.substr(2);
    }
    if (!summary.empty()) summary[0] = char(std::toupper((unsigned char)summary[0]));
    notifySend(summary, body, true);
}

void notifyFinish(int timeout_ms)
{
    // In slices, so that a signal asking us to stop ends the wait for a service that does not answer.
    std::unique_lock<std::mutex> hold(g_lock);
    for (int waited = 0; waited < timeout_ms && !g_stopAsked; waited += 10)
        if (g_idle.wait_for(hold, std::chrono::milliseconds(10), [] { return g_queue.empty() && !g_busy; })) return;
}
