// What the three programs share around `main`: command-line parsing with argparse-like
// behaviour, and turning an uncaught error into a clear message and exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace varnak::utils {

// Parses the command line. `--help` prints the help to stdout and exits with 0; any parse error
// (missing required option, unknown option, a value of the wrong type or outside its choices)
// prints the usage line and the error to stderr and exits with 2, before anything else runs.
void parse_command_line(CLI::App& app, int argc, char** argv);

// Runs `body`. An error ends the run with "error: <message>" on stderr and exit status 1
// (library errors are shown without their internal backtrace).
int run_main(const std::function<void()>& body);

}  // namespace varnak::utils
