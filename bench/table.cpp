// bench_table: the figures of a bench.sh run beside their targets, as docs/bench.md shows them.
// The targets and the table's lines are data (table_rows.h); this file reads the figures and
// fills the lines in.
//
//   bench_table --dir DIR --mode full|short [--soak FILE]
//
// Each measurement's figures are DIR/NAME.txt ("name value" lines; NAME1, NAME2, ... for the
// runs of a repeated one) and bench_codec's DIR/codec.json. Exits non-zero only when there are
// no figures to read.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "table_rows.h"

namespace {

// Each measurement's figures, by the name bench.sh gave the run (its file's name).
std::map<std::string, std::map<std::string, std::string>> run_figures;

const double NONE = std::nan("");

bool has(double v)
{
    return !std::isnan(v);
}

void loadFigures(const std::string &name, const std::string &path)
{
    std::ifstream in(path);
    std::string line, key, value;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value) run_figures[name][key] = value;
    }
}

// bench_codec's JSON as the run "codec": each benchmark's first value of each field, as
// "codec:BENCHMARK.field".
void loadCodec(const std::string &path)
{
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        const std::size_t open = line.find('"'), close = line.find("\":", open + 1);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string key = line.substr(open + 1, close - open - 1);
        std::string v = line.substr(close + 2);
        v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == ',' || c == ' '; }), v.end());
        if (key == "name") name = v;
        else if (!v.empty()) run_figures["codec"].emplace(name + "." + key, v);
    }
}

const Target &target(const std::string &name)
{
    for (const Target &t : TARGETS)
        if (name == t.name) return t;
    std::fprintf(stderr, "bench_table: no target %s\n", name.c_str());
    std::abort();  // a line names a target the table lacks: a bug of table_rows.h
}

double val(const std::string &run, const std::string &key)
{
    auto r = run_figures.find(run);
    if (r == run_figures.end()) return NONE;
    auto f = r->second.find(key);
    return f == r->second.end() ? NONE : std::strtod(f->second.c_str(), nullptr);
}

// The runs of a repeated measurement: NAME1, NAME2, ... as bench.sh made them.
std::vector<std::string> runsOf(const std::string &name)
{
    std::vector<std::string> runs;
    for (int i = 1; run_figures.count(name + std::to_string(i)); i++) runs.push_back(name + std::to_string(i));
    return runs;
}

bool meets(double a, const std::string &op, double b)
{
    return op == ">=" ? a >= b : op == "<" ? a < b : op == "<=" ? a <= b : a == b;
}

std::string verdict(double a, const std::string &op, double b)
{
    if (!has(a)) return "not measured";
    return meets(a, op, b) ? "met" : "**missed**";
}

bool truthy(double v)
{
    return has(v) && v != 0;
}

[[noreturn]] void bad(const std::string &what, const std::string &line)
{
    std::fprintf(stderr, "bench_table: %s in: %s\n", what.c_str(), line.c_str());
    std::abort();  // a bug of table_rows.h
}

//----------------------------------------------------------------------------------
// Expressions, in prefix form (table_rows.h tells them)
//----------------------------------------------------------------------------------
struct Tokens {
    std::vector<std::string> words;
    std::size_t at = 0;
    const std::string *line;  // for the message of a bad one
};

std::string next(Tokens &t)
{
    if (t.at >= t.words.size()) bad("an expression ends too soon", *t.line);
    return t.words[t.at++];
}

double eval(Tokens &t)
{
    const std::string w = next(t);
    const std::size_t colon = w.find(':');
    if (colon != std::string::npos) {
        std::string run = w.substr(0, colon);
        const std::string key = w.substr(colon + 1);
        if (run == "target") return target(key).value;
        const char last = run.back();
        if (last != '*' && last != '+') return val(run, key);
        run.pop_back();
        std::vector<double> v;
        for (const std::string &r : runsOf(run))
            if (has(val(r, key))) v.push_back(val(r, key));
        if (last == '*') return median(v);
        double total = 0;
        for (double x : v) total += x;
        return total;
    }
    if (w == "nan") return NONE;
    if (w == "has") return has(eval(t));
    if (w == "not") return !truthy(eval(t));
    if (w == "round") return std::round(eval(t));
    if (w == "run") return run_figures.count(next(t)) != 0;
    if (w == "meets") {
        const double a = eval(t);
        const std::string name = next(t);  // named: GCC 14 takes a temporary's for a dangling reference
        const Target &goal = target(name);
        return meets(a, goal.op, goal.value);
    }
    if (w == "?") {
        const bool c = truthy(eval(t));
        const double a = eval(t), b = eval(t);
        return c ? a : b;
    }
    static const char *const BINARY[] = {"/", "*", "+", "-", "min", "==", ">", "<", ">=", "and", "or"};
    for (const char *op : BINARY) {
        if (w != op) continue;
        const double a = eval(t), b = eval(t);
        if (w == "/") return has(a) && has(b) && b != 0 ? a / b : NONE;
        if (w == "*") return a * b;
        if (w == "+") return a + b;
        if (w == "-") return a - b;
        if (w == "min") return std::min(a, b);
        if (w == "==") return a == b;
        if (w == ">") return a > b;
        if (w == "<") return a < b;
        if (w == ">=") return a >= b;
        if (w == "and") return truthy(a) && truthy(b);
        return truthy(a) || truthy(b);
    }
    char *end = nullptr;
    const double number = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end) bad("no such word: " + w, *t.line);
    return number;
}

Tokens tokensOf(const std::string &text, const std::string &line)
{
    Tokens t;
    t.line = &line;
    std::istringstream words(text);
    for (std::string w; words >> w;) t.words.push_back(w);
    return t;
}

double evalAll(const std::string &text, const std::string &line)
{
    Tokens t = tokensOf(text, line);
    const double v = eval(t);
    if (t.at != t.words.size()) bad("words left over", line);
    return v;
}

//----------------------------------------------------------------------------------
// Lines: text with {...} filled in
//----------------------------------------------------------------------------------
// Whether the board's lines were a devpts instance of the bench's own in every measurement.
std::string linesCell()
{
    std::string shared;
    for (const auto &run : run_figures)
        if (run.second.count("lines.private") && val(run.first, "lines.private") == 0)
            shared += (shared.empty() ? "" : ", ") + run.first;
    return shared.empty()
               ? "a devpts instance of the bench's own, in its mount namespace: no other program could open them"
               : "**the host's pseudo-terminals, which any program could open, in: " + shared + "**";
}

// Who set a rate's limit, from the busy shares of the emulator's thread and the reader.
std::string limitOf(double writer, double reader, const std::string &who, const std::string &not_who)
{
    if (!has(writer) || !has(reader)) return "n/a";
    if (writer > 0.9 && reader < 0.9) return "the emulator sets this limit, not " + not_who;
    if (reader > 0.9) return who + " sets this limit";
    return "neither side saturated";
}

std::string fill(const std::string &field, const std::string &line)
{
    Tokens t = tokensOf(field, line);
    const std::string w = next(t);
    std::string out;
    if (w[0] == '%') {
        out = fmt(w.c_str(), eval(t));
    } else if (w == "list") {
        const std::string format = next(t), ref = next(t);
        const std::size_t colon = ref.find(':');
        for (const std::string &r : runsOf(ref.substr(0, colon))) {
            const double v = val(r, ref.substr(colon + 1));
            if (has(v)) out += (out.empty() ? "" : ", ") + fmt(format.c_str(), v);
        }
    } else if (w == "text") {
        const std::string ref = next(t);
        const std::size_t colon = ref.find(':');
        const auto r = run_figures.find(ref.substr(0, colon));
        if (r != run_figures.end() && r->second.count(ref.substr(colon + 1))) out = r->second.at(ref.substr(colon + 1));
    } else if (w == "target") {
        out = target(next(t)).text;
    } else if (w == "verdict") {
        const double a = eval(t);
        const std::string name = next(t);
        const Target &goal = target(name);
        out = verdict(a, goal.op, goal.value);
    } else if (w == "verdict=") {
        const double a = eval(t), b = eval(t);
        out = verdict(has(b) ? a : NONE, "==", b);
    } else if (w == "limit") {
        const std::size_t bar = field.find('|'), bar2 = field.find('|', bar + 1);
        if (bar2 == std::string::npos) bad("limit wants W R|who|not who", line);
        Tokens shares = tokensOf(field.substr(0, bar), line);
        next(shares);
        const double writer = eval(shares), reader = eval(shares);
        return limitOf(writer, reader, field.substr(bar + 1, bar2 - bar - 1), field.substr(bar2 + 1));
    } else if (w == "lines") {
        out = linesCell();
    } else {
        bad("no such field: " + w, line);
    }
    if (t.at != t.words.size()) bad("words left over in {" + field + "}", line);
    return out;
}

// Renders from piece i until an {else} or {end} of this level; returns where it stopped.
std::size_t render(const std::vector<std::string> &pieces, std::size_t i, bool emit, const std::string &line,
                   std::string &out)
{
    while (i < pieces.size()) {
        const std::string &p = pieces[i];
        if (p.empty() || p[0] != '{') {
            if (emit) out += p;
            i++;
            continue;
        }
        const std::string field = p.substr(1, p.size() - 2);
        if (field == "else" || field == "end") return i;
        if (field.rfind("if ", 0) == 0) {
            const bool holds = truthy(evalAll(field.substr(3), line));
            std::size_t j = render(pieces, i + 1, emit && holds, line, out);
            if (j < pieces.size() && pieces[j] == "{else}") j = render(pieces, j + 1, emit && !holds, line, out);
            if (j >= pieces.size() || pieces[j] != "{end}") bad("an {if} without its {end}", line);
            i = j + 1;
            continue;
        }
        if (emit) out += fill(field, line);
        i++;
    }
    return i;
}

std::string rendered(const std::string &line)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t open = line.find('{', at);
        if (open == std::string::npos) {
            pieces.push_back(line.substr(at));
            break;
        }
        const std::size_t close = line.find('}', open);
        if (close == std::string::npos) bad("a { without its }", line);
        if (open > at) pieces.push_back(line.substr(at, open - at));
        pieces.push_back(line.substr(open, close - open + 1));
        at = close + 1;
    }
    std::string out;
    if (render(pieces, 0, true, line, out) != pieces.size()) bad("an {else} or {end} without its {if}", line);
    return out;
}

//----------------------------------------------------------------------------------
// The page
//----------------------------------------------------------------------------------
void printMachine(const std::string &mode)
{
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string model;
    {
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::string line;
        while (model.empty() && std::getline(cpuinfo, line))
            if (line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    }
    utsname uts;
    uname(&uts);

    std::puts("# Benchmarks\n");
    const std::string by = mode == "full" ? "`make bench` (bench/bench.sh full)"
                                          : "bench/bench.sh " + mode + ", a second or two of each measurement,";
    std::printf("Made by %s on %s, on a machine with %ld cores\n", by.c_str(), when, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("(%s, Linux %s).\n", model.c_str(), uts.release);
    std::puts(MACHINE_NOTE);
}

int makeTable(const std::string &dir, const std::string &mode, const std::string &soak_path)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0)
                loadFigures(file.substr(0, file.size() - 4), dir + "/" + file);
        }
        closedir(d);
    } else {
        note("no figures in %s", dir.c_str());
        return 1;
    }
    loadCodec(dir + "/codec.json");
    if (!soak_path.empty()) loadFigures("soak", soak_path);

    // Every line is read, shown or not, so that a faulty one stops the short run of make test
    // and not only the machine where its branch shows.
    for (const Line &line : LINES) {
        if (*line.when) evalAll(line.when, line.text);
        rendered(line.text);
    }
    printMachine(mode);
    for (const Line &line : LINES)
        if (!*line.when || truthy(evalAll(line.when, line.text))) std::printf("%s\n", rendered(line.text).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::map<std::string, std::string> option = {{"dir", "."}, {"mode", "full"}, {"soak", ""}};
    bool understood = argc % 2 == 1;
    for (int i = 1; understood && i + 1 < argc; i += 2) {
        understood = std::strncmp(argv[i], "--", 2) == 0 && option.count(argv[i] + 2);
        if (understood) option[argv[i] + 2] = argv[i + 1];
    }
    if (!understood) {
        std::fputs("usage: bench_table --dir DIR --mode full|short [--soak FILE]\n", stderr);
        return 2;
    }
    return makeTable(option["dir"], option["mode"], option["soak"]);
}
