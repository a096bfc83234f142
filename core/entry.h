// What the program entry needs from the modules: extra command-line options,
// steps that run instead of the box (one-shot commands), the screen, and the
// function of the first task. app/main.cpp fills it in.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/kernel.h"

namespace qb {

struct ExtraOption {
  std::string name;          // "--telnet"
  bool takes_value = false;
  std::function<bool(const std::string& value)> apply;   // false: bad value
};

struct BoxOptions {
  std::vector<ExtraOption> extra;
  std::vector<std::string> extra_help;   // lines for --help
  // Run in the home directory before the kernel starts; a result >= 0 ends
  // the program with that exit code (one-shot commands such as --ttypw).
  std::vector<std::function<int()>> before_start;
  void (*screen_init)() = nullptr;
  void (*screen_restore)() = nullptr;
  TaskFunction first_task = nullptr;
};
extern BoxOptions box_options;

// The directory that holds the running program, with a trailing "/".
std::string program_dir();
// The installation data of an installed program ("share/quarbox" beside the
// program's "bin"), or "" when the program runs from a build tree.
std::string installed_data_dir();
// Home directory of an installed program started without --home.
inline constexpr const char* DEFAULT_HOME = "/var/lib/quarbox";
// The sysop console socket of a running box, in its home directory.
inline constexpr const char* CONSOLE_SOCKET = "console.sock";

}  // namespace qb
