// A private /dev for running the program without a board: inside a mount namespace of our own,
// /dev becomes a tmpfs that holds every entry of the host's /dev, and a pseudo-terminal can be
// made to appear at /dev/ttyACM1. The host's /dev is never written to.
#pragma once

#include <string>

// Enters a private mount namespace (with a user namespace when not root) and replaces /dev by
// a copy of the host's. Must run while the process has a single thread. On failure returns
// false and says why in reason.
bool fakedevEnter(std::string &reason);

// After fakedevEnter: the pseudo-terminals made from now on come from a devpts instance of our
// own, mounted on the private /dev/pts, so that no program outside this mount namespace can open
// them (the host's /dev/pts/N is open to any program of the machine). False with a reason when
// the kernel refuses the mount; the host's instance is used then.
bool fakedevPrivatePtys(std::string &reason);

// Creates a pseudo-terminal in raw mode and makes its slave appear at path (inside the private
// /dev). Returns the master descriptor (close-on-exec), or -1 with a reason. The creator keeps
// a slave descriptor open so that the program closing the device does not hang up the line.
int fakedevCreatePty(const std::string &path, std::string &reason);

// Opens a pseudo-terminal in raw mode without placing it anywhere: the master descriptor
// (close-on-exec), or -1 with a reason; slaveName receives the slave's path (/dev/pts/N). Works
// before fakedevEnter too, for a process that feeds a line from outside the private /dev.
int fakedevOpenPty(std::string &slaveName, std::string &reason);

// Whether anyone besides the creator has the line's slave open now, as far as the open and
// close events seen so far tell. When the last other opener has closed it, what was still
// waiting to be read is discarded, as a real serial device discards it on its last close.
bool fakedevLineHeld(int master);

// Puts a file at path: an empty regular file when source is empty, else source bind-mounted.
bool fakedevPlaceFile(const std::string &path, const std::string &source, std::string &reason);

// Removes whatever fakedev put at path. True when nothing is left there.
bool fakedevRemove(const std::string &path, std::string &reason);

// Unplugs the board: closes the master and the creator's slave, so the program's reads on the
// slave return 0 bytes at once and poll reports POLLHUP.
void fakedevHangUp(int master);
