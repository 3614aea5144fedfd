// The board's serial device: finding it with libudev, opening it as the program would, and
// saying why an open failed and what fixes it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "speed.h"

struct SerialDevice {
    std::string node;  // /dev/ttyACM0
    std::string byId;  // /dev/serial/by-id/..., when udev made one
    std::string vendorId, productId, serial;
    std::string vendor, product;
};

// USB serial devices present now, by node name.
std::vector<SerialDevice> listUsbSerial();
// What udev knows of the device behind path (a node or a link to one); false when it is no USB device.
bool describeDevice(const std::string &path, SerialDevice &device);
// A table of devices: node, by-id name, vendor and product ids, names, serial number.
std::string deviceTable(const std::vector<SerialDevice> &devices);

// Parses VID:PID[:SERIAL] (hexadecimal ids).
bool parseUsbId(const std::string &text, SerialDevice &want);
// Whether device is the board want names: the same by-id name, or the same ids and serial number.
bool sameBoard(const SerialDevice &want, const SerialDevice &device);

// Opens path with O_NOCTTY, non-blocking, at baud 8N1 raw, takes an exclusive lock on it and
// makes it exclusive (TIOCEXCL); what arrived before it was raw is dropped. -1 with errno set
// (EBUSY when another process holds it, ENOTTY when it is no serial device: a file that is no
// device is not even opened).
int openBoard(const std::string &path, unsigned long baud = DEFAULT_SPEED);
// Lets the line be opened by others again, and closes it.
void closeBoard(int fd);
// Opens and closes of the device at path by any process, through any name: an inotify
// descriptor to poll, or -1. opensDrain reads what came, true if any, and adds the opens and
// takes off the closes in opened.
int watchOpens(const std::string &path);
bool opensDrain(int fd, int &opened);
// Processes other than this one with path open, as "name (pid N)", found through /proc.
std::vector<std::string> holders(const std::string &path);
// What tells a device without USB ids (a pseudo-terminal, a built-in UART) from another that
// later takes its name: its device number and file system, and the other processes that held
// it at the open.
struct NodeIdentity {
    struct stat node = {};
    bool link = false;  // path is a link: the same name may lead to a new node
    std::vector<std::string> holders;
};
NodeIdentity nodeIdentity(const std::string &path);
// Whether path is that device again: the same number on the same file system (unless reached
// through a link), and held by no process that did not hold it at the first open. why says
// what differs.
bool sameNode(const NodeIdentity &first, const std::string &path, std::string &why);

// Warnings naming the other processes that have path open, if any.
std::string otherHolders(const std::string &path);
// Why opening path failed with error, and what to do about it, in a few lines.
std::string explainOpenFailure(const std::string &path, int error);

// A libudev monitor of tty devices coming and going: its descriptor, or -1 where the host has
// no udev to send events. Each call of monitorDrain reads what came, true if any.
int monitorOpen();
bool monitorDrain();

// For --wait: whether the board named by device (a path) or usb (VID:PID[:SERIAL]), or with
// neither any USB serial device, is present now. An unparsable usb counts as present, so that
// the usual choosing reports it.
bool waitedBoardPresent(const std::string &device, const std::string &usb);
// Where the awaited board is, once it has appeared: device's path, the first device with usb's
// ids, or with neither the first USB serial device. want takes what udev knows of it, so that
// the same board is recognised when it comes back.
bool findWaitedBoard(const std::string &device, const std::string &usb, SerialDevice &want, std::string &path);
