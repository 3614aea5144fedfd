// The folder the default command runs in: the current one when the cube's picture is there,
// else the user's own data folder ($XDG_DATA_HOME/corvane, ~/.local/share/corvane), with the
// picture copied in.
#pragma once

#include <string>
#include <vector>

struct Workdir {
    std::string path;  // empty: no safe folder (why says so); the command must not run
    int fd = -1;       // the folder, opened: the command enters it by this, not by its name
};

// The folder must be the user's and writable by nobody else, and every file made there is made
// new (never through a link a stranger left). why receives a refusal, or a warning when the
// picture is in none of sources.
Workdir prepareWorkdir(const std::vector<std::string> &sources, std::string &why);

// The folder of the corvane-control that came with a tool (or a launcher): prepareWorkdir, the
// picture copied from beside this program or from the package's share folder (/usr/share/corvane
// for /usr/lib/corvane), and in a build tree from its run folder or the sources.
Workdir defaultWorkdir(std::string &why);
