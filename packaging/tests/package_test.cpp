// The Debian package as built by make deb: lintian, its files and dependencies, its desktop
// entries, icons, metadata, udev rule and maintainer scripts, and its launchers run from a tree
// unpacked with dpkg-deb -x, under Xvfb, with a fresh per-user folder.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet.h"
#include "picture.h"
#include "private_dev.h"
#include "scene.h"
#include "scene_geometry.h"
#include "session.h"
#include "spawn.h"
#include "support.h"
#include "xharness.h"

namespace fs = std::filesystem;

namespace {

std::string unpacked;  // the package's tree, from dpkg-deb -x

struct Result {
    int status = -1;
    std::string output;
};

// A shell command's exit status and its standard output and error together.
Result run(const std::string &command)
{
    Result r;
    r.status = runShell(command, r.output);
    return r;
}

bool have(const std::string &tool)
{
    return run("command -v " + tool).status == 0;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string control(const std::string &field)
{
    Result r = run("dpkg-deb -f '" DEB_FILE "' " + field);
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

// Package names in a Depends field, without versions or alternatives.
std::set<std::string> dependedOn()
{
    std::set<std::string> names;
    static const std::regex name(R"(([a-z0-9][a-z0-9+.-]+)(\s*\([^)]*\))?)");
    const std::string depends = control("Depends");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

//----------------------------------------------------------------------------------
// The package as a file
//----------------------------------------------------------------------------------
TEST(Package, LintianReportsNoErrorOrWarning)
{
    if (!have("lintian")) SKIP_OR_FAIL("no lintian on this machine");
    // Debian 13's lintian runs appstreamcli, which takes the homepage we do not have for a
    // warning: its tag is let through only when that is the metadata's one problem.
    std::string suppress;
    const std::string tree = "appstreamcli validate-tree --no-net ";
    if (have("appstreamcli") && run(tree + "'" + unpacked + "'").status != 0 &&
        run(tree + "--override=url-homepage-missing=info '" + unpacked + "'").status == 0)
        suppress = "--suppress-tags appstream-metadata-validation-failed ";
    const Result r = run("lintian --fail-on error,warning --display-info " + suppress + "'" DEB_FILE "'");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string &line : lines(r.output))
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    std::printf("%s", r.output.c_str());
}

TEST(Package, HoldsExactlyTheProgramsLauncherAndDesktopFiles)
{
    EXPECT_EQ(control("Package"), "corvane");
    EXPECT_EQ(control("Version"), CORVANE_VERSION);
    EXPECT_EQ(control("Architecture"), "amd64");
    EXPECT_NE(std::string(DEB_FILE).find("/corvane_" CORVANE_VERSION "_amd64.deb"), std::string::npos);

    // path -> mode; directories left out
    std::map<std::string, std::string> expected = {
        {"usr/lib/corvane/corvane-control", "-rwxr-xr-x"},
        {"usr/lib/corvane/corvane-spin", "-rwxr-xr-x"},
        {"usr/lib/corvane/board_emulator", "-rwxr-xr-x"},
        {"usr/lib/corvane/run-in-workdir", "-rwxr-xr-x"},
        {"usr/lib/corvane/libraylib.so.600", "-rw-r--r--"},
        {"usr/bin/corvane-control", "-rwxr-xr-x"},
        {"usr/bin/corvane-spin", "-rwxr-xr-x"},
        {"usr/bin/corvane-demo", "-rwxr-xr-x"},
        {"usr/share/corvane/zozuvivuzura.png", "-rw-r--r--"},
        {"usr/share/applications/corvane-control.desktop", "-rw-r--r--"},
        {"usr/share/applications/corvane-spin.desktop", "-rw-r--r--"},
        {"usr/share/applications/corvane-demo.desktop", "-rw-r--r--"},
        {"usr/share/metainfo/io.github.corvane.Control.metainfo.xml", "-rw-r--r--"},
        {std::string(UDEV_DIR).substr(1) + "/rules.d/70-corvane.rules", "-rw-r--r--"},
        {"usr/share/doc/corvane/copyright", "-rw-r--r--"},
        {"usr/share/doc/corvane/changelog.gz", "-rw-r--r--"},
        {"usr/share/man/man1/corvane-control.1.gz", "-rw-r--r--"},
        {"usr/share/man/man1/corvane-spin.1.gz", "lrwxrwxrwx"},
        {"usr/share/man/man1/corvane-demo.1.gz", "-rw-r--r--"},
    };
    if (PACKAGE_HAS_BRIDGE) {
        expected["usr/lib/corvane/corvane-bridge"] = "-rwxr-xr-x";
        expected["usr/bin/corvane-bridge"] = "-rwxr-xr-x";
        expected["usr/share/man/man1/corvane-bridge.1.gz"] = "-rw-r--r--";
    }
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        expected["usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/corvane.png"] =
            "-rw-r--r--";

    const Result listing = run("dpkg-deb -c '" DEB_FILE "'");
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::map<std::string, std::string> found;
    static const std::regex entry(R"(^(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s+\./(.*?)( -> .*)?$)");
    for (const std::string &line : lines(listing.output)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_EQ(m[2], "root/root") << line;
        if (m[1].str()[0] == 'd') continue;
        found[m[3]] = m[1];
    }
    EXPECT_EQ(found, expected);

    // No conffiles: removing the package leaves nothing of it on the system.
    const std::string controls = makeTempDir("control");
    ASSERT_EQ(run("dpkg-deb -e '" DEB_FILE "' " + controls).status, 0);
    EXPECT_FALSE(fs::exists(controls + "/conffiles"));
    fs::remove_all(controls);
}

// The package of the file that ldconfig resolves a soname to.
std::string packageOfSoname(const std::string &soname)
{
    // ldconfig lies in /sbin, on no user's PATH on Debian 13.
    const Result where = run("PATH=\"$PATH:/usr/sbin:/sbin\" ldconfig -p | awk -v n='" + soname +
                             "' '$1 == n && /x86-64/ { print $NF; exit }'");
    std::string path = where.output;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (path.empty()) return "";
    // dpkg knows the file under /usr on a merged system and by its soname link, not its target.
    const fs::path file(path);
    for (const fs::path &name : {file, fs::canonical(file.parent_path()) / file.filename()}) {
        const Result owner = run("dpkg -S " + name.string());
        if (owner.status == 0) return owner.output.substr(0, owner.output.find(':'));
    }
    return "";
}

TEST(Package, DependsOnThePackageOfEveryLibraryItLoads)
{
    const std::set<std::string> depends = dependedOn();
    const std::string lib = unpacked + "/usr/lib/corvane";
    std::set<std::string> needed;
    for (const auto &entry : fs::directory_iterator(lib)) {
        const std::string file = entry.path().string();
        const Result dynamic = run("readelf -d '" + file + "'");
        ASSERT_EQ(dynamic.status, 0) << dynamic.output;
        std::smatch m;
        static const std::regex needs(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
        for (std::sregex_iterator it(dynamic.output.begin(), dynamic.output.end(), needs), end; it != end; ++it)
            needed.insert((*it)[1]);
        // Programs find our raylib beside them and nowhere else; nothing points into a build tree.
        static const std::regex path(R"(\((RPATH|RUNPATH)\)\s+Library (rpath|runpath): \[([^\]]*)\])");
        const bool uses_raylib =
            dynamic.output.find("(NEEDED)             Shared library: [libraylib.so.600]") != std::string::npos;
        if (entry.path().filename() == "libraylib.so.600") {
            EXPECT_FALSE(std::regex_search(dynamic.output, m, path)) << file << " has " << m[0];
        } else if (std::regex_search(dynamic.output, m, path)) {
            EXPECT_EQ(m[3], "$ORIGIN") << file;
        } else {
            EXPECT_FALSE(uses_raylib) << file << " needs raylib and has no RUNPATH";
        }
        const Result resolved = run("env -u LD_LIBRARY_PATH ldd '" + file + "'");
        EXPECT_EQ(resolved.output.find("not found"), std::string::npos) << resolved.output;
        if (uses_raylib) {
            EXPECT_NE(resolved.output.find("libraylib.so.600 => " + lib + "/libraylib.so.600"), std::string::npos)
                << resolved.output;
        }
    }
    EXPECT_TRUE(needed.count("libraylib.so.600"));
    // What raylib's GLFW opens at run time to make a window and a GL context.
    for (const char *opened :
         {"libGL.so.1", "libXcursor.so.1", "libXrandr.so.2", "libXinerama.so.1", "libXi.so.6", "libXext.so.6"})
        needed.insert(opened);

    for (const std::string &soname : needed) {
        if (fs::exists(lib + "/" + soname)) continue;  // shipped in the package
        const std::string package = packageOfSoname(soname);
        ASSERT_FALSE(package.empty()) << "no package on this machine provides " << soname;
        EXPECT_TRUE(depends.count(package))
            << soname << " comes from " << package << ", not in Depends: " << control("Depends");
    }
    // dpkg-shlibdeps gave versions for what the programs link.
    EXPECT_NE(control("Depends").find("libc6 (>="), std::string::npos) << control("Depends");
    for (const std::string &name : depends) EXPECT_EQ(name.find("raylib"), std::string::npos) << name;
}

// GLFW draws a Wayland window's title bar through a libdecor plugin, when one is installed.
TEST(Package, RecommendsALibdecorPluginOfThisRelease)
{
    const std::string recommends = control("Recommends");
    static const std::regex plugin(R"(libdecor-0-plugin-1-[a-z]+)");
    bool known = false;
    for (std::sregex_iterator it(recommends.begin(), recommends.end(), plugin), end; it != end; ++it)
        known = known || run("apt-cache show " + it->str() + " >/dev/null 2>&1").status == 0;
    EXPECT_TRUE(known) << "Recommends: " << recommends;
}

//----------------------------------------------------------------------------------
// Desktop entries, metadata and icons
//----------------------------------------------------------------------------------
std::string desktopKey(const std::string &entry, const std::string &key)
{
    for (const std::string &line : lines(entry))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

struct DesktopEntry {
    const char *file, *name, *exec;
};
const DesktopEntry DESKTOP_ENTRIES[] = {
    {"corvane-control.desktop", "Corvane Control", "corvane-bridge --wait --notify"},
    {"corvane-spin.desktop", "Corvane Spin", "corvane-spin"},
    {"corvane-demo.desktop", "Corvane Demo", "corvane-demo"},
};

TEST(Desktop, EntriesAreValidAndStartTheLaunchers)
{
    if (!have("desktop-file-validate")) SKIP_OR_FAIL("no desktop-file-validate on this machine");
    for (const DesktopEntry &d : DESKTOP_ENTRIES) {
        const std::string path = unpacked + "/usr/share/applications/" + d.file;
        const Result v = run("desktop-file-validate '" + path + "'");
        EXPECT_EQ(v.status, 0) << d.file << ": " << v.output;
        EXPECT_EQ(v.output, "") << d.file;
        const std::string entry = slurp(path);
        EXPECT_EQ(desktopKey(entry, "Name"), d.name);
        EXPECT_EQ(desktopKey(entry, "Exec"), d.exec);
        const std::string exec = desktopKey(entry, "Exec");
        EXPECT_TRUE(fs::exists(unpacked + "/usr/bin/" + exec.substr(0, exec.find(' ')))) << d.file;
        EXPECT_EQ(desktopKey(entry, "Icon"), "corvane");
    }
}

TEST(Desktop, AppStreamMetadataIsValidAndNamesTheEntries)
{
    const std::string path = unpacked + "/usr/share/metainfo/io.github.corvane.Control.metainfo.xml";
    const std::string xml = slurp(path);
    for (const DesktopEntry &d : DESKTOP_ENTRIES)
        EXPECT_NE(xml.find(std::string("<launchable type=\"desktop-id\">") + d.file + "</launchable>"),
                  std::string::npos)
            << d.file;
    EXPECT_NE(xml.find("<release version=\"" CORVANE_VERSION "\""), std::string::npos);
    if (!have("appstreamcli")) SKIP_OR_FAIL("no appstreamcli on this machine");
    // There is no homepage to name: Debian 13's appstreamcli takes that for a warning, which
    // fails the validation; Debian 12's does not know the tag.
    std::string validate = "appstreamcli validate --no-net ";
    const std::string homepage = "--override=url-homepage-missing=info ";
    if (run(validate + homepage + "'" + path + "'").output.find("is not recognized") == std::string::npos)
        validate += homepage;
    const Result v = run(validate + "'" + path + "'");
    EXPECT_EQ(v.status, 0) << v.output;
}

TEST(Desktop, IconsArePictureInEachStandardSize)
{
    SetTraceLogLevel(LOG_WARNING);
    Image picture = LoadImage((unpacked + "/usr/share/corvane/" + PICTURE_FILE).c_str());
    ASSERT_EQ(picture.width, PICTURE_SIZE);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string path = unpacked + "/usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                 std::to_string(size) + "/apps/corvane.png";
        Image icon = LoadImage(path.c_str());
        ASSERT_NE(icon.data, nullptr) << path;
        EXPECT_EQ(icon.width, size);
        EXPECT_EQ(icon.height, size);
        // Each icon pixel is close to the mean of the picture's pixels it stands for.
        auto edge = [&](int k) { return k * picture.width / size; };
        long error = 0;
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                long sum[3] = {0, 0, 0}, n = 0;
                for (int v = edge(y); v < edge(y + 1); v++)
                    for (int u = edge(x); u < edge(x + 1); u++, n++) {
                        const Color p = GetImageColor(picture, u, v);
                        sum[0] += p.r, sum[1] += p.g, sum[2] += p.b;
                    }
                const Color c = GetImageColor(icon, x, y);
                error += std::abs(c.r - sum[0] / n) + std::abs(c.g - sum[1] / n) + std::abs(c.b - sum[2] / n);
                EXPECT_EQ(c.a, 255);
            }
        const double mean = double(error) / (3.0 * size * size);
        EXPECT_LT(mean, size < 64 ? 16.0 : 8.0) << size << " px";
        std::printf("%d px: mean difference from the picture %.1f of 255\n", size, mean);
        UnloadImage(icon);
    }
    UnloadImage(picture);
}

//----------------------------------------------------------------------------------
// The udev rule
//----------------------------------------------------------------------------------
// One device as udev sees it while it runs the rule.
struct Device {
    std::string action, subsystem, vendor, product;
};
struct Outcome {
    std::set<std::string> tags;
    std::map<std::string, std::string> env;
    std::set<std::string> assigned;  // every key the rule assigned
};

struct Key {
    std::string name, op, value;
};
struct Rule {
    int line;
    std::vector<Key> keys;
};

// Parses udev's rule syntax: comma-separated KEY OP "VALUE" items, one rule a line.
bool parseRules(const std::string &text, std::vector<Rule> &rules, std::string &error)
{
    static const std::regex item(R"re(^\s*([A-Z_]+(\{[A-Za-z0-9_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    static const std::set<std::string> matches = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "ATTRS",
                                                  "ATTR",   "ENV",       "TAG",        "DRIVERS"};
    static const std::set<std::string> assignments = {"TAG",  "ENV",   "GOTO",  "LABEL", "SYMLINK",
                                                      "MODE", "GROUP", "OWNER", "RUN"};
    int number = 0;
    for (const std::string &line : lines(text)) {
        number++;
        std::string rest = line;
        if (rest.find_first_not_of(" \t") == std::string::npos || rest[rest.find_first_not_of(" \t")] == '#') continue;
        Rule rule{number, {}};
        while (rest.find_first_not_of(" \t") != std::string::npos) {
            std::smatch m;
            if (!std::regex_search(rest, m, item)) {
                error = "line " + std::to_string(number) + ": cannot parse \"" + rest + "\"";
                return false;
            }
            Key key{m[1], m[3], m[4]};
            const std::string base = key.name.substr(0, key.name.find('{'));
            const bool match = key.op == "==" || key.op == "!=";
            if (!(match ? matches : assignments).count(base)) {
                error = "line " + std::to_string(number) + ": " + key.name + " " + key.op + " is not udev's";
                return false;
            }
            rule.keys.push_back(key);
            rest = m.suffix();
        }
        rules.push_back(rule);
    }
    return true;
}

bool matchKey(const Key &key, const Device &d, const Outcome &o)
{
    std::string value;
    if (key.name == "ACTION") value = d.action;
    else if (key.name == "SUBSYSTEM") value = d.subsystem;
    else if (key.name == "ATTRS{idVendor}") value = d.vendor;
    else if (key.name == "ATTRS{idProduct}") value = d.product;
    else if (key.name.rfind("ENV{", 0) == 0) {
        auto it = o.env.find(key.name.substr(4, key.name.size() - 5));
        value = it == o.env.end() ? "" : it->second;
    } else return false;
    return (value == key.value) == (key.op == "==");
}

// Runs the rules over a device as udev does: all matches of a line, then its assignments.
Outcome evaluate(const std::vector<Rule> &rules, const Device &d)
{
    Outcome o;
    for (size_t i = 0; i < rules.size(); i++) {
        bool all = true;
        for (const Key &k : rules[i].keys)
            if ((k.op == "==" || k.op == "!=") && !matchKey(k, d, o)) all = false;
        if (!all) continue;
        for (const Key &k : rules[i].keys) {
            if (k.op == "==" || k.op == "!=" || k.name == "LABEL") continue;
            o.assigned.insert(k.name);
            if (k.name == "TAG") o.tags.insert(k.value);
            else if (k.name.rfind("ENV{", 0) == 0) o.env[k.name.substr(4, k.name.size() - 5)] = k.value;
            else if (k.name == "GOTO") {
                size_t j = i + 1;
                while (j < rules.size() && !(rules[j].keys.size() == 1 && rules[j].keys[0].name == "LABEL" &&
                                             rules[j].keys[0].value == k.value))
                    j++;
                i = j;  // the label's own line does nothing
                break;
            }
        }
    }
    return o;
}

TEST(Udev, RuleIsValid)
{
    const std::string installed = unpacked + UDEV_DIR "/rules.d/70-corvane.rules";
    EXPECT_EQ(slurp(installed), slurp(UDEV_RULE));
    // udevadm verify came with systemd 253; Debian 12 has 252.
    if (run("udevadm verify --help").status == 0) {
        const Result v = run("udevadm verify --resolve-names=never '" + installed + "'");
        EXPECT_EQ(v.status, 0) << v.output;
    }
    std::vector<Rule> rules;
    std::string error;
    ASSERT_TRUE(parseRules(slurp(installed), rules, error)) << error;
    // Every GOTO lands on a label further down; labels are unique.
    std::map<std::string, int> labels;
    for (const Rule &r : rules)
        for (const Key &k : r.keys)
            if (k.name == "LABEL") {
                EXPECT_TRUE(labels.emplace(k.value, r.line).second) << "label twice: " << k.value;
            }
    for (const Rule &r : rules)
        for (const Key &k : r.keys)
            if (k.name == "GOTO") {
                ASSERT_TRUE(labels.count(k.value)) << "line " << r.line << ": no label " << k.value;
                EXPECT_GT(labels[k.value], r.line) << k.value;
            }
    // Before 73-seat-late.rules turns the tag into an ACL.
    EXPECT_LT(std::string("70-corvane.rules"), std::string("73-seat-late.rules"));
}

struct DeviceCase {
    const char *what;
    Device device;
    bool board;
};
const DeviceCase DEVICE_CASES[] = {
    {"arduino uno", {"add", "tty", "2341", "0043"}, true},
    {"arduino.org leonardo", {"add", "tty", "2a03", "8036"}, true},
    {"raspberry pi pico", {"add", "tty", "2e8a", "000a"}, true},
    {"espressif usb serial", {"add", "tty", "303a", "1001"}, true},
    {"cp2102", {"add", "tty", "10c4", "ea60"}, true},
    {"cp2105", {"add", "tty", "10c4", "ea70"}, true},
    {"cp2108", {"add", "tty", "10c4", "ea71"}, true},
    {"ch340", {"add", "tty", "1a86", "7523"}, true},
    {"ch340 other id", {"add", "tty", "1a86", "7522"}, true},
    {"ch341 serial", {"add", "tty", "1a86", "5523"}, true},
    {"ch9102", {"add", "tty", "1a86", "55d4"}, true},
    {"cp2102 changed", {"change", "tty", "10c4", "ea60"}, true},
    {"silabs cp2112 i2c bridge", {"add", "tty", "10c4", "ea90"}, false},
    {"silabs other product", {"add", "tty", "10c4", "8a2a"}, false},
    {"ch341 i2c mode", {"add", "tty", "1a86", "5512"}, false},
    {"ch345 midi", {"add", "tty", "1a86", "752d"}, false},
    {"ftdi ft232r", {"add", "tty", "0403", "6001"}, true},
    {"ftdi ft2232", {"add", "tty", "0403", "6010"}, true},
    {"ftdi ft231x", {"add", "tty", "0403", "6015"}, true},
    {"prolific pl2303", {"add", "tty", "067b", "2303"}, true},
    {"prolific pl2303gc", {"add", "tty", "067b", "23a3"}, true},
    {"ftdi id of a lumel meter", {"add", "tty", "0403", "6002"}, false},
    {"ftdi id of a ti jtag probe", {"add", "tty", "0403", "a6d0"}, false},
    {"prolific id of a gprs modem", {"add", "tty", "067b", "0609"}, false},
    {"arduino usb node", {"add", "usb", "2341", "0043"}, false},
    {"arduino removed", {"remove", "tty", "2341", "0043"}, false},
    {"no usb parent", {"add", "tty", "", ""}, false},
};
class UdevDevices : public ::testing::TestWithParam<DeviceCase> {};
void PrintTo(const DeviceCase &c, std::ostream *out)
{
    *out << c.what;
}

TEST_P(UdevDevices, BoardsGetTheSeatAndNoModemManagerOthersNothing)
{
    std::vector<Rule> rules;
    std::string error;
    ASSERT_TRUE(parseRules(slurp(unpacked + UDEV_DIR "/rules.d/70-corvane.rules"), rules, error)) << error;
    const Outcome o = evaluate(rules, GetParam().device);
    for (const char *never : {"MODE", "GROUP", "OWNER", "RUN", "SYMLINK"})
        EXPECT_FALSE(o.assigned.count(never)) << never;
    if (GetParam().board) {
        EXPECT_EQ(o.tags, std::set<std::string>{"uaccess"});
        EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"ID_MM_DEVICE_IGNORE", "1"}}));
    } else {
        EXPECT_TRUE(o.tags.empty());
        EXPECT_TRUE(o.env.empty());
    }
}
INSTANTIATE_TEST_SUITE_P(Rule, UdevDevices, ::testing::ValuesIn(DEVICE_CASES),
                         [](const ::testing::TestParamInfo<DeviceCase> &info) {
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return name;
                         });

// Every vendor and product the rule names reaches the seat and keeps ModemManager away: a line
// that names an id but leads elsewhere fails here, whichever id it is.
TEST(Udev, EveryListedIdGetsTheSeat)
{
    std::vector<Rule> rules;
    std::string error;
    ASSERT_TRUE(parseRules(slurp(UDEV_RULE), rules, error)) << error;
    int listed = 0;
    for (const Rule &r : rules) {
        Device d{"add", "tty", "", ""};
        for (const Key &k : r.keys) {
            if (k.name == "ATTRS{idVendor}") d.vendor = k.value;
            if (k.name == "ATTRS{idProduct}") d.product = k.value;
        }
        if (d.vendor.empty()) continue;
        if (d.product.empty()) d.product = "0001";  // a board vendor's any product
        listed++;
        const Outcome o = evaluate(rules, d);
        EXPECT_EQ(o.tags, std::set<std::string>{"uaccess"})
            << "line " << r.line << ": " << d.vendor << ":" << d.product;
        EXPECT_EQ(o.env.count("ID_MM_DEVICE_IGNORE"), 1u) << "line " << r.line;
    }
    EXPECT_GT(listed, 0);
}

// A vendor matched alone must make nothing but boards.
TEST(Udev, OnlyBoardVendorsAreMatchedWithoutAProduct)
{
    std::vector<Rule> rules;
    std::string error;
    ASSERT_TRUE(parseRules(slurp(UDEV_RULE), rules, error)) << error;
    for (const Rule &r : rules) {
        std::string vendor;
        bool product = false;
        for (const Key &k : r.keys) {
            if (k.name == "ATTRS{idVendor}") vendor = k.value;
            if (k.name == "ATTRS{idProduct}") product = true;
        }
        if (vendor.empty() || product) continue;
        EXPECT_TRUE(vendor == "2341" || vendor == "2a03" || vendor == "2e8a" || vendor == "303a")
            << "line " << r.line << ": all of vendor " << vendor;
    }
    EXPECT_EQ(slurp(UDEV_RULE).find("0666"), std::string::npos);
}

//----------------------------------------------------------------------------------
// Maintainer scripts
//----------------------------------------------------------------------------------
// Runs a maintainer script in a private mount namespace whose /run holds udev's control socket
// or not, with an ischroot that gives the case's answer and a udevadm that records its calls
// (or none on PATH). Returns the script's status; 125 when the namespace could not be made.
struct ScriptCase {
    const char *what, *script, *argument;
    bool udev_runs, chroot, has_udevadm, udevadm_fails, reloads;
    const char *dpkg_root = "";
};

int runMaintainerScript(const std::string &script, const ScriptCase &c, const std::string &log, std::string &why)
{
    const std::string bin = makeTempDir("bin");
    auto fake = [&](const std::string &name, const std::string &body) {
        std::ofstream out(bin + "/" + name);
        out << "#!/bin/sh\n" << body;
        out.close();
        chmod((bin + "/" + name).c_str(), 0755);
    };
    if (c.has_udevadm) fake("udevadm", "echo \"$*\" >>'" + log + "'\nexit " + (c.udevadm_fails ? "1" : "0") + "\n");
    fake("ischroot", c.chroot ? "exit 0\n" : "exit 1\n");
    const std::string sh = run("command -v sh").output;
    symlink(sh.substr(0, sh.find('\n')).c_str(), (bin + "/sh").c_str());
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    // The script in a mount namespace of its own, with a /run it may change.
    SpawnOptions o;
    o.stdio = {STDIO_INHERIT, STDIO_INHERIT, STDIO_INHERIT};
    o.program = bin + "/sh";
    o.env = {"PATH=" + bin, std::string("DPKG_ROOT=") + c.dpkg_root};
    o.prepare = [&] {
        close(pipefd[0]);
        auto fail = [&](const char *step) {
            dprintf(pipefd[1], "%s: %s", step, strerror(errno));
            _exit(125);
        };
        if (unshare(CLONE_NEWNS) != 0) fail("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) fail("tmpfs on /run");
        if (c.udev_runs) {
            mkdir("/run/udev", 0755);
            const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/run/udev/control");
            if (s < 0 || bind(s, (sockaddr *)&address, sizeof address) != 0) fail("socket");
        }
        close(pipefd[1]);
    };
    const pid_t child = startProcess({"sh", script, c.argument}, o);
    close(pipefd[1]);
    char text[256] = {};
    const ssize_t n = read(pipefd[0], text, sizeof text - 1);
    close(pipefd[0]);
    const int status = waitExit(child, -1);
    fs::remove_all(bin);
    if (n > 0) why = text;
    return status > 127 ? -1 : status;
}

const ScriptCase SCRIPT_CASES[] = {
    {"postinst_with_udev", "postinst", "configure", true, false, true, false, true},
    {"postinst_container", "postinst", "configure", false, false, true, false, false},
    {"postinst_chroot", "postinst", "configure", true, true, true, false, false},
    {"postinst_no_udevadm", "postinst", "configure", true, false, false, false, false},
    {"postinst_udevadm_fails", "postinst", "configure", true, false, true, true, true},
    {"postrm_remove_with_udev", "postrm", "remove", true, false, true, false, true},
    {"postrm_purge_container", "postrm", "purge", false, false, true, false, false},
    {"postrm_remove_chroot", "postrm", "remove", true, true, true, false, false},
    {"postrm_upgrade", "postrm", "upgrade", true, false, true, false, false},
    {"postinst_other_root", "postinst", "configure", true, false, true, false, false, "/tmp/elsewhere"},
};
class MaintainerScripts : public ::testing::TestWithParam<ScriptCase> {};
void PrintTo(const ScriptCase &c, std::ostream *out)
{
    *out << c.what;
}

TEST_P(MaintainerScripts, ReloadUdevOnlyWhereItRunsAndNeverFail)
{
    const ScriptCase &c = GetParam();
    const std::string controls = makeTempDir("control");
    ASSERT_EQ(run("dpkg-deb -e '" DEB_FILE "' " + controls).status, 0);
    const std::string log = controls + "/udevadm.log";
    std::string why;
    const int status = runMaintainerScript(controls + "/" + c.script, c, log, why);
    const std::string calls = slurp(log);
    fs::remove_all(controls);
    if (status == 125) SKIP_OR_FAIL("no private mount namespace: " + why);
    EXPECT_EQ(status, 0);
    if (c.reloads) {
        EXPECT_NE(calls.find("control --reload-rules\n"), std::string::npos) << calls;
        EXPECT_NE(calls.find("trigger --subsystem-match=tty --action=change\n"), std::string::npos) << calls;
    } else {
        EXPECT_EQ(calls, "");
    }
}
INSTANTIATE_TEST_SUITE_P(Package, MaintainerScripts, ::testing::ValuesIn(SCRIPT_CASES),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.what); });

// Installed into a root of its own with dpkg, then removed: nothing of it stays, but the
// user's own folder.
TEST(Package, RemovalLeavesOnlyTheUsersFolder)
{
    if (geteuid() != 0) SKIP_OR_FAIL("dpkg installs as root only");
    const std::string root = makeTempDir("root");
    for (const char *dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
        fs::create_directories(root + dir);
    for (const char *file : {"/var/lib/dpkg/status", "/var/lib/dpkg/available"}) std::ofstream(root + file).close();
    // The libraries it depends on are this machine's, not the new root's.
    const std::string dpkg = "dpkg --root=" + root + " --force-script-chrootless --log=/dev/null ";
    const Result install = run(dpkg + "--force-depends -i '" DEB_FILE "'");
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_TRUE(fs::exists(root + "/usr/lib/corvane/corvane-control"));
    EXPECT_TRUE(fs::exists(root + UDEV_DIR "/rules.d/70-corvane.rules"));
    const std::string folder = root + "/home/someone/.local/share/corvane";
    fs::create_directories(folder);
    std::ofstream(folder + "/imgui.ini") << "[Window][Debug]\n";

    const Result remove = run(dpkg + "--remove corvane");
    EXPECT_EQ(remove.status, 0) << remove.output;
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string().substr(root.size());
        if (path.rfind("/var/lib/dpkg", 0) == 0) continue;
        if (!it->is_directory() || fs::is_empty(it->path())) left.push_back(path);
    }
    EXPECT_EQ(left, std::vector<std::string>{"/home/someone/.local/share/corvane/imgui.ini"});
    fs::remove_all(root);
}

//----------------------------------------------------------------------------------
// The unpacked launchers under Xvfb
//----------------------------------------------------------------------------------
// A launcher started from an unrelated folder, with a fresh home and per-user data folder.
struct Launch {
    xh::Xvfb server;
    Display *display = nullptr;
    std::string home, elsewhere;
    xh::Child child;
    xh::Window window = 0;

    ~Launch()
    {
        if (child.pid > 0) xh::KillChild(&child);
        if (display) xh::CloseDisplay(display);
        xh::StopXvfb(&server);
        std::error_code ignored;
        if (!home.empty()) fs::remove_all(home, ignored);
        if (!elsewhere.empty()) fs::remove_all(elsewhere, ignored);
    }
};

// xdg: XDG_DATA_HOME as given, "~/..." inside the fresh home, or null for none.
bool startLauncher(Launch &l, const std::string &launcher, const char *xdg, std::string &why,
                   const std::vector<std::string> &arguments = {})
{
    if (l.home.empty()) l.home = makeTempDir("home");
    if (l.elsewhere.empty()) l.elsewhere = makeTempDir("elsewhere");
    setenv("HOME", l.home.c_str(), 1);
    const std::string data = !xdg ? "" : xdg[0] == '~' ? l.home + (xdg + 1) : xdg;
    if (xdg) setenv("XDG_DATA_HOME", data.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    unsetenv("LD_LIBRARY_PATH");
    if (!xh::StartXvfb(&l.server)) {
        why = "Xvfb did not start";
        return false;
    }
    l.display = xh::OpenDisplay(l.server.display.c_str());
    if (!l.display) {
        why = "cannot open " + l.server.display;
        return false;
    }
    std::vector<std::string> argv = {unpacked + "/usr/bin/" + launcher};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The program's log (raylib's) into a file of the fresh home, shown when it fails.
    const std::string log = l.home + "/launcher.err";
    if (!xh::StartChild(&l.child, argv, l.server.display.c_str(), l.elsewhere.c_str(), log.c_str())) {
        why = "cannot start " + launcher;
        return false;
    }
    l.window = xh::WaitForWindow(l.display, WINDOW_TITLE, 20000);
    if (!l.window || !waitForFirstFrame(l.display)) {
        xh::ReadOutput(&l.child);
        why = std::string(l.window ? "the window showed no frame" : "no window appeared") + "; it said:\n" +
              l.child.output + slurp(log);
        return false;
    }
    return true;
}

// Saturated pixels, and the share of them in the picture's exact colours.
void cubeColours(const xh::RgbImage &screen, long &cube, double &share)
{
    long palette = 0;
    cube = 0;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            if (x < 460 && y < 460) continue;  // the panel's corner, drawn over the cube
            if (!isCubePixel(screen, x, y)) continue;
            cube++;
            const xh::Rgb p = screen.At(x, y);
            for (const Color &c : PICTURE_PALETTE)
                if (p.r == c.r && p.g == c.g && p.b == c.b) {
                    palette++;
                    break;
                }
        }
    share = cube ? double(palette) / cube : 0;
}

// Every imgui.ini under a folder.
std::vector<std::string> iniFiles(const std::string &dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == "imgui.ini") found.push_back(it->path().string());
    return found;
}

struct LaunchCase {
    const char *what, *launcher, *xdg, *folder;  // folder: the per-user folder, relative to home
};
const LaunchCase LAUNCH_CASES[] = {
    {"control_xdg_data_home", "corvane-control", "~/data", "data/corvane"},
    {"spin_default_folder", "corvane-spin", nullptr, ".local/share/corvane"},
    {"control_relative_xdg_is_ignored", "corvane-control", "data", ".local/share/corvane"},
};
class Launchers : public ::testing::TestWithParam<LaunchCase> {};
void PrintTo(const LaunchCase &c, std::ostream *out)
{
    *out << c.what;
}

TEST_P(Launchers, RunTheProgramWithThePictureInThePerUserFolder)
{
    const LaunchCase &c = GetParam();
    Launch l;
    std::string why;
    ASSERT_TRUE(startLauncher(l, c.launcher, c.xdg, why)) << why;
    const std::string folder = l.home + "/" + c.folder;

    xh::RgbImage screen;
    ASSERT_TRUE(xh::Grab(l.display, 0, &screen));
    long cube = 0;
    double share = 0;
    cubeColours(screen, cube, share);
    EXPECT_GT(cube, 50000) << "the cube is not drawn in the picture's colours";
    EXPECT_GT(share, 0.95);
    EXPECT_EQ(slurp(folder + "/" + PICTURE_FILE), slurp(unpacked + "/usr/share/corvane/" + PICTURE_FILE));

    bool saved = false;
    for (int i = 0; i < 150 && !saved; i++) {
        saved = fs::exists(folder + "/imgui.ini");
        xh::SleepMs(100);
    }
    EXPECT_TRUE(saved) << "no imgui.ini in " << folder;
    ASSERT_TRUE(xh::RequestClose(l.display, l.window));
    EXPECT_EQ(xh::WaitChild(&l.child, 10000), 0);
    EXPECT_EQ(iniFiles(l.home), std::vector<std::string>{folder + "/imgui.ini"});
    EXPECT_TRUE(iniFiles(l.elsewhere).empty());
    EXPECT_TRUE(iniFiles(unpacked).empty());
    EXPECT_TRUE(fs::is_empty(l.elsewhere));
}
INSTANTIATE_TEST_SUITE_P(Unpacked, Launchers, ::testing::ValuesIn(LAUNCH_CASES),
                         [](const ::testing::TestParamInfo<LaunchCase> &info) { return std::string(info.param.what); });

TEST(Launchers, DemoStreamsTheEmulatedBoardIntoCorvaneControl)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    Launch l;
    std::string why;
    if (!startLauncher(l, "corvane-demo", "~/data", why)) {
        FAIL() << why;
    }
    // The emulator's slow tumble: readings arrive and the cube turns between two grabs.
    ASSERT_TRUE(xh::WaitForOutput(&l.child, "w: ", 5000)) << l.child.output;
    xh::RgbImage first, second;
    ASSERT_TRUE(xh::Grab(l.display, 0, &first));
    xh::SleepMs(500);
    ASSERT_TRUE(xh::Grab(l.display, 0, &second));
    xh::ReadOutput(&l.child);
    EXPECT_GT(countOf(l.child.output, "\nw: "), 50u);
    EXPECT_NE(first.pixels, second.pixels);
    long cube = 0;
    double share = 0;
    cubeColours(second, cube, share);
    EXPECT_GT(cube, 30000);
    EXPECT_GT(share, 0.95);
    bool saved = false;
    for (int i = 0; i < 150 && !saved; i++) {
        saved = fs::exists(l.home + "/data/corvane/imgui.ini");
        xh::SleepMs(100);
    }
    EXPECT_TRUE(saved);
    ASSERT_TRUE(xh::RequestClose(l.display, l.window));
    EXPECT_EQ(xh::WaitChild(&l.child, 10000), 0);
    EXPECT_TRUE(fs::is_empty(l.elsewhere));
}

// The emulator's file arguments are the caller's: a relative --raw file is read from where the
// demo was started, while corvane-control still runs in the per-user folder.
TEST(Launchers, DemoReadsFileArgumentsFromTheCallersFolder)
{
    REQUIRE_PRIVATE_DEV_FOR_TOOLS();
    Launch l;
    l.elsewhere = makeTempDir("elsewhere");
    std::vector<std::uint8_t> stream;
    for (int k = 0; k < 300; k++) encodePacket(stream, 0.5f, 0.5f, -0.5f, 0.5f);
    std::ofstream(l.elsewhere + "/capture.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    std::string why;
    if (!startLauncher(l, "corvane-demo", "~/data", why, {"--raw", "capture.bin"})) {
        FAIL() << why;
    }
    ASSERT_TRUE(xh::WaitForOutput(&l.child, readingLine(0.5f, 0.5f, -0.5f, 0.5f).c_str(), 5000)) << l.child.output;
    EXPECT_TRUE(fs::exists(l.home + "/data/corvane/" + PICTURE_FILE));
    ASSERT_TRUE(xh::RequestClose(l.display, l.window));
    EXPECT_EQ(xh::WaitChild(&l.child, 10000), 0);
    EXPECT_TRUE(iniFiles(l.elsewhere).empty());
}

// The bridge's file arguments are the caller's too: a relative --device, --record and --check
// capture, with nothing written into the per-user folder.
TEST(Launchers, BridgeRecordsAndChecksFilesInTheCallersFolder)
{
    if (!PACKAGE_HAS_BRIDGE) GTEST_SKIP() << "this tree builds no corvane-bridge";
    const std::string home = makeTempDir("home"), elsewhere = makeTempDir("elsewhere");
    // The board: a pseudo-terminal behind a link in the caller's folder.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master) | unlockpt(master), 0);
    ASSERT_EQ(symlink(ptsname(master), (elsewhere + "/ttyUSB0").c_str()), 0);
    const std::string bridge = "cd '" + elsewhere + "' && HOME='" + home + "' XDG_DATA_HOME= '" + unpacked +
                               "/usr/bin/corvane-bridge' --no-notify ";
    Result record;
    std::thread check([&] { record = run(bridge + "--device ttyUSB0 --check --seconds 2 --record tumble.cvcap"); });
    std::vector<std::uint8_t> packets;
    for (int k = 0; k < 100; k++) encodePacket(packets, 1, 0, 0, 0, std::uint8_t(k));
    xh::SleepMs(500);
    for (std::size_t at = 0; at < packets.size(); at += PACKET_SIZE) {
        ASSERT_EQ(write(master, &packets[at], PACKET_SIZE), ssize_t(PACKET_SIZE));
        xh::SleepMs(10);
    }
    check.join();
    close(master);
    EXPECT_EQ(record.status, 0) << record.output;
    ASSERT_TRUE(fs::exists(elsewhere + "/tumble.cvcap")) << record.output;
    const Result again = run(bridge + "--check tumble.cvcap");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("no findings"), std::string::npos) << again.output;
    EXPECT_FALSE(fs::exists(home + "/.local/share/corvane/tumble.cvcap"));
    fs::remove_all(home);
    fs::remove_all(elsewhere);
}

// The launchers keep to the working folder's rules as the tools do: the tools need no HOME to
// list or check, and a per-user folder that is a link, here to one anyone may write, is refused
// by every launcher that would run a program in it, with nothing put into it.
TEST(Launchers, KeepToTheWorkingFoldersRules)
{
    const std::string home = makeTempDir("home"), elsewhere = makeTempDir("elsewhere"), shared = makeTempDir("shared");
    chmod(shared.c_str(), 0777);
    fs::create_directories(home + "/.local/share");
    fs::create_directory_symlink(shared, home + "/.local/share/corvane");
    {
        std::ofstream console(elsewhere + "/console.txt");
        for (int k = 0; k < 100; k++) console << readingLine(1, 0, 0, 0);
    }
    struct Case {
        const char *what, *launcher, *arguments;
        bool withHome;
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"the bridge lists without HOME", "corvane-bridge", "--list", false, 0, "USB serial device"},
        {"the bridge checks a file without HOME", "corvane-bridge", "--check console.txt", false, 0, "no findings"},
        {"the bridge lists beside a linked folder", "corvane-bridge", "--list", true, 0, "USB serial device"},
        {"spin in a linked folder", "corvane-spin", "", true, 1, "as the program's folder: it is a symbolic link"},
        {"control in a linked folder", "corvane-control", "", true, 1,
         "as the program's folder: it is a symbolic link"},
        {"the demo in a linked folder", "corvane-demo", "", true, 1, "as the program's folder: it is a symbolic link"},
    };
    for (const Case &c : cases) {
        if (std::string(c.launcher) == "corvane-bridge" && !PACKAGE_HAS_BRIDGE) continue;
        const std::string env =
            c.withHome ? "env -u XDG_DATA_HOME HOME='" + home + "' " : "env -u HOME -u XDG_DATA_HOME ";
        const Result r =
            run("cd '" + elsewhere + "' && " + env + "DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS= '" +
                unpacked + "/usr/bin/" + c.launcher + "' " + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << c.what << "\n" << r.output;
        EXPECT_EQ(r.output.find("HOME"), std::string::npos) << c.what << "\n" << r.output;
    }
    EXPECT_TRUE(fs::is_empty(shared));
    fs::remove_all(home);
    fs::remove_all(elsewhere);
    fs::remove_all(shared);
}

// The demo's odd arguments are usage errors: a word before -- is no command, -- no file name.
TEST(Launchers, DemoRefusesOddArguments)
{
    const std::string elsewhere = makeTempDir("elsewhere");
    for (const char *arguments : {"echo hi", "--timestamps", "--replay"}) {
        const Result r = run("cd '" + elsewhere + "' && '" + unpacked + "/usr/bin/corvane-demo' " + arguments);
        EXPECT_EQ(r.status, 2) << arguments << "\n" << r.output;
        EXPECT_NE(r.output.find("(see --help)"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(elsewhere);
}

//----------------------------------------------------------------------------------
// Manual pages
//----------------------------------------------------------------------------------
// Every command on the PATH has a page that man formats without a warning; a page made from
// --help lists every option the command's --help does.
TEST(Manual, EveryCommandHasACleanPageWithEveryOptionOfItsHelp)
{
    if (!have("man")) SKIP_OR_FAIL("no man on this machine");
    int pages = 0;
    for (const auto &entry : fs::directory_iterator(unpacked + "/usr/bin")) {
        const std::string name = entry.path().filename(), page = unpacked + "/usr/share/man/man1/" + name + ".1.gz";
        ASSERT_TRUE(fs::exists(page)) << "no page for " << name;
        const Result warnings = run("{ MANWIDTH=80 man --warnings -E ascii -l '" + page + "' >/dev/null; }");
        EXPECT_EQ(warnings.status, 0) << name;
        EXPECT_EQ(warnings.output, "") << name;
        const std::string text = run("MANWIDTH=200 man -E ascii -l '" + page + "' | sed 's/.\\x08//g'").output;
        if (name == "corvane-control" || name == "corvane-spin") {
            EXPECT_NE(text.find("Neither program takes an option"), std::string::npos) << text;
            EXPECT_NE(text.find("corvane-bridge(1)"), std::string::npos) << text;
            continue;
        }
        const Result help = run("'" + entry.path().string() + "' --help");
        ASSERT_EQ(help.status, 0) << name << ": " << help.output;
        EXPECT_EQ(help.output.rfind("Usage: " + name + " ", 0), 0u) << help.output;
        static const std::regex option(R"(^ +(-[-a-z]+))");
        for (const std::string &line : lines(help.output)) {
            std::smatch m;
            if (std::regex_search(line, m, option)) {
                EXPECT_NE(text.find(m[1].str()), std::string::npos) << name << " " << m[1];
            }
        }
        pages++;
    }
    EXPECT_EQ(pages, PACKAGE_HAS_BRIDGE ? 2 : 1);
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!fs::exists(DEB_FILE)) {
        std::fprintf(stderr, "no %s: make deb first\n", DEB_FILE);
        return 1;
    }
    unpacked = makeTempDir("unpacked");
    const Result x = run("dpkg-deb -x '" DEB_FILE "' " + unpacked);
    if (x.status != 0) {
        std::fprintf(stderr, "dpkg-deb -x failed: %s\n", x.output.c_str());
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    fs::remove_all(unpacked);
    return result;
}
