// Desktop notifications of the bridge's events, for a user who started it from the menu and
// has no terminal to read: through the freedesktop notification service (libnotify), each
// replacing the previous one. Sent from a thread of their own, so that a slow or stuck service
// never holds up the relay; without a session bus or a service on it nothing is sent, and
// standard error, which always gets the same news, is all there is. A service that errs is
// tried again with the next event.
#pragma once

#include <string>

// Whether to send at all; by default the bridge sends whenever standard error is no terminal.
void notifyEnable(bool enabled);
// One event: a short summary and a body of a line or two. An urgent one stays until dismissed.
void notifySend(const std::string &summary, const std::string &body, bool urgent = false);
// The first line and the advice of an explanation from explainOpenFailure, as one notification.
void notifyProblem(const std::string &explanation);
// Waits up to timeout_ms for what was sent to go out: before exit, so the last word arrives. Not
// at all once a signal has asked the process to stop: that exit is prompt whatever the bus does.
void notifyFinish(int timeout_ms);
