// What the three tools share at their edges: the arguments read one way, in
// any order, failures as one line on standard error after everything already
// said on standard output, and numbers parsed one way.
//
// Exit statuses: 0 success, 1 bad input or an output that cannot be written,
// 2 bad usage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/lower_case.h"
#include "util/quoted.h"  // quoted(), as the messages name files and values

// A failure of a tool run as one of several processes, which say it once
// for all (leave_by_throwing): its exit status and the lines it would print.
struct tool_exit {
    int status;
    std::string lines;
    bool on_stdout = false;  // --help and --version's, on standard output
};

// From now on, fail() and usage_error() throw their tool_exit rather than
// print and exit, and warn() prints only when `warnings` (one process of
// several says them).
void leave_by_throwing(bool warnings);

struct command_line_tool {
    const char *name;   // the prefix of every message: "voxsurf-mesh"
    const char *usage;  // the usage text, ending in a newline

    // "NAME: message" on standard error, after flushing standard output; exit 1.
    [[noreturn]] void fail(const std::string &message) const;
    // "NAME: why" and the usage text on standard error; exit 2.
    [[noreturn]] void usage_error(const std::string &why) const;
    // "NAME: warning: text" on standard error, after flushing standard output.
    void warn(const std::string &text) const;
    // body(argc, argv), after start_process(), with a failed allocation or a
    // thread the system would not start anywhere in it made one failure line
    // (exit 1, outputs not landed removed).
    int run(int (*body)(int, char **), int argc, char **argv) const;
};

// One option being read: its name and, through value(), the arguments after it.
class option_reader {
  public:
    option_reader(const command_line_tool &tool, int argc, char **argv, int *at)
        : tool_(tool), argc_(argc), argv_(argv), at_(at), name_(argv[*at]) {}
    const std::string &name() const { return name_; }
    // The next argument, or a usage error naming the option when there is none.
    std::string value();

  private:
    const command_line_tool &tool_;
    int argc_;
    char **argv_;
    int *at_;
    const std::string name_;
};

// Reads argv: options wherever they stand, each handed to `option`, which
// takes its values and returns false for an option it does not know (a usage
// error); the other arguments are returned in order.  --help and -h print the
// usage and exit 0, --version prints the version and exits 0, "--" ends the
// options, "-" is refused (no standard input or output), and a negative
// number ("-5", "-.5", "-1e3") is an argument, not an option.
std::vector<std::string> read_arguments(const command_line_tool &tool, int argc, char **argv,
                                        const std::function<bool(option_reader &)> &option);

// `text` as a whole number from lo to hi, all of it; false otherwise.
bool parse_whole(const std::string &text, int64_t lo, int64_t hi, int64_t *out);
// `text` as a decimal number, all of it (read_decimal); false otherwise.
bool parse_number(const std::string &text, double *out);
