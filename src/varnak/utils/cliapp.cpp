#include "varnak/utils/cliapp.h"

#include <c10/util/Exception.h>

#include <cstdlib>
#include <exception>
#include <iostream>

namespace varnak::utils {

void parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << CLI::Formatter().make_usage(&app, app.get_name()) << app.get_name()
              << ": error: " << e.what() << "\n";
    std::exit(2);
  }
}

int run_main(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const c10::Error& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what_without_backtrace() << "\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace varnak::utils
