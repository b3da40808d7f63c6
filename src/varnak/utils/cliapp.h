// What the three programs share around `main`: command-line options read the way Python's
// argparse reads them, and turning an uncaught error into a clear message and exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace varnak::utils {

// Option declarations. Integers are read in base 10 only ("012" is 12, "0x2A" is an error),
// reals as Python's float() reads them (exactly rounded; "nan" and "inf" accepted, hexadecimal
// refused), and an option given twice keeps its last value.
CLI::Option* add_int_option(CLI::App& app, const std::string& name, int64_t& target,
                            const std::string& help);
CLI::Option* add_real_option(CLI::App& app, const std::string& name, double& target,
                             const std::string& help);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& target,
                             const std::string& help);
CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& target,
                             const std::string& help);

// The conversions behind the options; std::invalid_argument for text that is not a number.
int64_t parse_int(const std::string& text);
double parse_real(const std::string& text);

// Checks of option values, refused with the command line (text that is not a number is left to
// the option's conversion; "nan" is refused by every check of a real):
//   at_least_one   an integer of at least 1 (counts and widths: below 1 a node has no networks
//                  or a network no channels)
//   at_least_zero  an integer of at least 0 (epochs, patience, warm-up: 0 means none)
//   seed_range     an integer from 0 to 4294967295 (2**32 - 1, the seeds NumPy's generator takes)
//   zero_to_one    a real from 0 to 1 (a share of a class's pixels)
//   above_zero     a finite real above 0 (a learning rate)
//   finite_at_least_zero  a finite real of at least 0 (an exponent such as the focal gamma)
CLI::Validator at_least_one();
CLI::Validator at_least_zero();
CLI::Validator seed_range();
CLI::Validator zero_to_one();
CLI::Validator above_zero();
CLI::Validator finite_at_least_zero();

// Parses the command line. `--help` prints the help to stdout and exits with 0; any parse error
// (missing required option, unknown option, a value of the wrong type or outside its choices)
// prints the usage line and the error to stderr and exits with 2, before anything else runs.
void parse_command_line(CLI::App& app, int argc, char** argv);

// Runs `check` on the parsed command line. A CLI::Error it throws (CLI::ValidationError, say)
// is a command-line error like those of parse_command_line: usage and message on stderr, exit 2.
void check_command_line(CLI::App& app, const std::function<void()>& check);

// Runs `body`. An error ends the run with "error: <message>" on stderr and exit status 1
// (library errors are shown without their internal backtrace).
int run_main(const std::function<void()>& body);

}  // namespace varnak::utils
