#include "command_line.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "output/output_file.h"
#include "util/decimal.h"
#include "util/process_start.h"
#include "volume.h"

namespace {

// The running tool's name, for the bus-error handler.
const char *running_tool = "voxsurf";

// Set by leave_by_throwing.
bool throwing = false;
bool warning = true;

[[noreturn]] void leave(int status, const std::string &lines, bool on_stdout = false) {
    std::fflush(stdout);
    if (throwing) throw tool_exit{status, lines, on_stdout};
    std::fputs(lines.c_str(), on_stdout ? stdout : stderr);
    std::exit(status);
}

void write_text(const char *text) {
    ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

// A mapped input that lost the voxel being read, because the file shrank
// under the run: the tool's line, its partial files removed, and exit 1.
extern "C" void lost_voxels() {
    write_text(running_tool);
    write_text(": the input file shrank while it was read; its voxels are gone, nothing written\n");
    remove_partial_files();
    ::_exit(1);
}

}  // namespace

void leave_by_throwing(bool warnings) {
    throwing = true;
    warning = warnings;
}

void command_line_tool::fail(const std::string &message) const {
    leave(1, std::string(name) + ": " + message + "\n");
}

void command_line_tool::usage_error(const std::string &why) const {
    // The reason, and where the whole usage is: a usage error is two lines.
    leave(2, std::string(name) + ": " + why + "\nsee " + name + " --help\n");
}

int command_line_tool::run(int (*body)(int, char **), int argc, char **argv) const {
    start_process();
    running_tool = name;
    on_lost_voxels(lost_voxels);
    try {
        return body(argc, argv);
    } catch (const std::bad_alloc &) {
        // The sizes the readers know are refused before this, with their numbers.
        fail("not enough memory: an allocation failed");
    } catch (const std::system_error &e) {
        // A thread or a lock the system would not give (ulimit -u, ulimit -v).
        fail(e.what());
    }
}

void command_line_tool::warn(const std::string &text) const {
    if (!warning) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: warning: %s\n", name, text.c_str());
}

std::string option_reader::value() {
    // *at_ is the last argument consumed. With argc 3 and the option at 1, the first call returns
    // argv[2] and a second is a usage error. A value may itself begin with '-'.
    if (*at_ + 1 >= argc_) tool_.usage_error(name_ + " needs a value");
    return argv_[++*at_];
}

std::vector<std::string> read_arguments(const command_line_tool &tool, int argc, char **argv,
                                        const std::function<bool(option_reader &)> &option) {
    std::vector<std::string> words;
    bool options_ended = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "-")
            tool.usage_error("'-' (standard input or output) is not supported: name a file");
        double number = 0;
        const bool negative = arg.size() > 1 && arg[0] == '-' && read_decimal(arg, &number);
        if (options_ended || arg.size() < 2 || arg[0] != '-' || negative) {
            words.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "-h" || arg == "--help") {
            leave(0, tool.usage, true);
        } else if (arg == "--version") {
            leave(0, std::string(tool.name) + " (voxsurf) " VOXSURF_VERSION "\n", true);
        } else {
            option_reader reader(tool, argc, argv, &a);
            if (!option(reader)) tool.usage_error("unknown option " + arg);
        }
    }
    return words;
}

bool parse_whole(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_number(const std::string &text, double *out) { return read_decimal(text, out); }
