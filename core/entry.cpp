// Program entry: the command line, the process handlers, the home directory
// and its lock, and the exit handlers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/entry.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/trace.h"
#include "platform/socket.h"

namespace qb {

// Takes the program from its command line to the first task and through the orderly end. box_main
// parses the options, settles the home directory and then either serves a short request (help,
// version, file probe, console) or locks the home and enters maintask. box_options supplies the
// extra options, preparatory steps and screen hooks, so it must be filled before box_main runs.
// Signals travel through a pipe: the handler only records the number and writes a byte, and the
// watcher turns that into a shutdown request.
BoxOptions box_options;

namespace {

int signal_pipe[2] = {-1, -1};
// Holds just the latest signal number; the handler and the normal code share it, hence the
// volatile sig_atomic_t.
volatile sig_atomic_t pending_signal = 0;

// Runs in signal context, where formatting or starting a shutdown is not allowed, so it is limited
// to a store and a write call.
void on_signal(int sig) {
  pending_signal = sig;
  if (signal_pipe[1] >= 0) {
    char c = 1;
    ssize_t n = ::write(signal_pipe[1], &c, 1);
    (void)n;
  }
}

void drain_signal_pipe(short) {
  char buf[64];
  // Several signals may have left several bytes; all are taken at once. The pipe is non-blocking,
  // so the last read fails instead of waiting.
  while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
  }
  int sig = pending_signal;
  pending_signal = 0;
  // A signal during a running shutdown is ignored, which keeps the first reason.
  if (sig && !shutdown_flag) {
    static char reason[32];
    std::snprintf(reason, sizeof reason, "signal %d", sig);
    request_shutdown(reason);
  }
}

void install_signals(bool sigint_shuts_down) {
  // O_NONBLOCK also matters on the write side, where a full pipe must not hang the handler.
  // O_CLOEXEC keeps both ends out of programs the box executes.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // box_main passes true when nothing is drawn, so Ctrl-C ends such a box; with a screen in use
  // the key is ignored.
  if (sigint_shuts_down)
    sigaction(SIGINT, &sa, nullptr);
  else
    ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (signal_pipe[0] >= 0) watch_fd(signal_pipe[0], POLLIN, drain_signal_pipe);
}

// The screen is restored first so that the fatal text lands on a usable terminal. After a normal
// run box_main has already cleared the hook, and fatal_text is empty unless a fatal trace filled
// it.
void exit_handler() {
  if (box_options.screen_restore) box_options.screen_restore();
  if (fatal_text[0]) std::fprintf(stderr, "\a\n>>> unrecoverable error condition:\n    %s\n", fatal_text);
}

// The usage text of the original command line, for a switch it does not know.
void print_dos_usage(const char* prog) {
  std::printf("\n%s [/C] [/M] [/F]\n", prog);
  std::printf(
      " /C  use only 25 display lines (no VGA screen)\n /M  use monochrome color set (for LCD display)\n /N  do "
      "not write into video memory\n /F  shows maximum of accessible file handles\nNote: FLEXNET.EXE must be "
      "resident for packet-radio usage.\n");
}

void print_linux_usage(const char* prog) {
  std::printf("\nUsage: %s [--home DIR] [--headless] [OPTION...] [/C] [/M] [/N] [/F]\n", prog);
  std::printf(
      "\nA packet-radio mailbox: users and partner boxes reach it over AX.25 radio links\n"
      "and over TCP (telnet); all state lives in plain files below the home directory.\n"
      "\nOptions:\n"
      "  --home DIR     the box's home directory (default for an installed program:\n"
      "                 %s; for a build tree: the program's own directory)\n"
      "  --headless     draw nothing (same as /N); the console log also goes to standard error\n"
      "  --console      a sysop console for the box running in the home directory\n",
      DEFAULT_HOME);
  for (auto& o : box_options.extra_help) std::printf("%s\n", o.c_str());
  std::printf(
      "  --help         this text\n"
      "  --version      the program's version and licence\n"
      "\nTerminal switches (kept from the original command line):\n"
      "  /C  25 display lines   /M  monochrome colours   /N  no drawing   /F  file probe\n"
      "\nSee quarbox(8) for files, signals and exit codes.\n");
}

// Counts how many files can be open at once, up to 100. The files stay open until the count is
// printed, because closing them early would hide the limit. They are created in the current
// directory, which box_main has set to the home.
void file_probe() {
  int n = 0;
  std::vector<FILE*> files;
  for (; n < 100; n++) {
    char name[32];
    std::snprintf(name, sizeof name, "$$%d.$$$", n);
    FILE* f = std::fopen(name, "wb");
    if (!f) break;
    files.push_back(f);
  }
  std::printf("FILES=%d\n", n);
  for (int i = n - 1; i >= 0; i--) {
    std::fclose(files[i]);
    char name[32];
    std::snprintf(name, sizeof name, "$$%d.$$$", i);
    ::unlink(name);
  }
}

// Stays open as long as the process runs, since closing it would release the lock. O_CLOEXEC drops
// it on re-execution, so the restarted program can lock the home again.
int lock_fd = -1;

// Two boxes must never share one home directory.
bool lock_home() {
  lock_fd = ::open("quarbox.pid", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return false;
  // The lock decides, not the existence of the file: a quarbox.pid left by a crashed box does not
  // stop the next start. LOCK_NB makes a second box fail at once instead of waiting.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The file is emptied only once the lock is held; otherwise a refused second box would wipe the
  // pid of the running one. Failing to write the pid does not prevent the start.
  if (::ftruncate(lock_fd, 0) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    ssize_t w = ::write(lock_fd, pid.data(), pid.size());
    (void)w;
  }
  return true;
}

}  // namespace

// The result ends in a slash: "/usr/bin/quarbox" gives "/usr/bin/". readlink adds no terminating
// zero, so one byte is kept free for it.
std::string program_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  buf[n] = 0;
  std::string p = buf;
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

// An empty result means the program is not installed, judged by a missing msg directory below
// ../share/quarbox. realpath removes the "..", so a program in /usr/bin yields /usr/share/quarbox.
std::string installed_data_dir() {
  std::string dir = program_dir() + "../share/quarbox";
  struct stat st;
  if (::stat((dir + "/msg").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  char real[4096];
  return ::realpath(dir.c_str(), real) ? std::string(real) : dir;
}

int box_main(int argc, char** argv) {
  saved_argv.assign(argv, argv + argc);
  const char* prog = argc > 0 ? argv[0] : "quarbox";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Quarbox Packet-Radio Mailbox V%s  \n", QB_VERSION);
  std::printf("Store-and-forward mailbox for AX.25 and TCP links\n");

  std::string home;
  bool probe = false;
  bool console = false;
  std::vector<std::string> dos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      std::string key = a, value;
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        key = a.substr(0, eq);
        value = a.substr(eq + 1);
      }
      // Accepts both "--home=/x" and "--home /x". In the second form it advances the loop's own i,
      // so the value is not parsed again as an argument.
      auto take_value = [&]() -> bool {
        if (eq != std::string::npos) return true;
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      };
      if (key == "--help") {
        print_linux_usage(prog);
        return 0;
      } else if (key == "--version") {
        std::printf("quarbox %s\n", QB_VERSION);
        std::printf(
            "Licence GPL-3.0-or-later: GNU GPL version 3 or later "
            "(/usr/share/common-licenses/GPL-3).\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n");
        return 0;
      } else if (key == "--console") {
        console = true;
      } else if (key == "--headless") {
        opt_headless = opt_novideo = 1;
      } else if (key == "--home") {
        if (!take_value()) {
          std::fprintf(stderr, "%s: --home needs a directory\n", prog);
          return EXIT_USAGE;
        }
        home = value;
      } else {
        bool taken = false;
        // Built-in names are compared first, so an extra option of the same name is never reached.
        // An option without a value passes an empty string to apply, which can refuse it by
        // returning false.
        for (auto& opt : box_options.extra) {
          if (opt.name != key) continue;
          if (opt.takes_value && !take_value()) {
            std::fprintf(stderr, "%s: %s needs a value\n", prog, key.c_str());
            return EXIT_USAGE;
          }
          if (!opt.apply(value)) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", prog, key.c_str(), value.c_str());
            return EXIT_USAGE;
          }
          taken = true;
          break;
        }
        if (!taken) {
          std::fprintf(stderr, "%s: unknown option %s (try --help)\n", prog, a.c_str());
          return EXIT_USAGE;
        }
      }
    } else {
      dos.push_back(a);
    }
  }
  // The switches of the DOS command line, examined from the last to the first.
  for (auto it = dos.rbegin(); it != dos.rend(); ++it) {
    const std::string& a = *it;
    // Only the second character counts, so "-c" and "/Color" both mean /C. A bare word gives 0 and
    // ends in the usage text.
    char c = a.size() >= 2 && (a[0] == '/' || a[0] == '-') ? static_cast<char>(std::toupper(a[1])) : 0;
    switch (c) {
      case 'C': opt_25lines = 1; break;
      case 'M': opt_mono = 1; break;
      case 'N': opt_novideo = 1; break;
      case 'F': probe = true; break;
      default:
        print_dos_usage(prog);
        return 0;
    }
  }
  // An explicit --home wins, but "--home=" counts as not given.
  if (home.empty()) home = installed_data_dir().empty() ? program_dir() : DEFAULT_HOME;
  home_dir = home;
  if (home_dir.back() != '/') home_dir += '/';
  if (probe) {
    if (!home.empty() && change_to_home() != 0) {
      std::fprintf(stderr, "%s: cannot change to %s: %s\n", prog, home_dir.c_str(), std::strerror(errno));
      return EXIT_USAGE;
    }
    file_probe();
    return 0;
  }

  if (console) {
    // A sysop console for the box that runs in this home directory.
    if (change_to_home() != 0) {
      std::fprintf(stderr, "%s: cannot change to home directory %s: %s\n", prog, home_dir.c_str(),
                   std::strerror(errno));
      return EXIT_USAGE;
    }
    // Branches off before the lock is tried, because the box this console talks to is holding it.
    return console_client(CONSOLE_SOCKET);
  }

  ::signal(SIGPIPE, SIG_IGN);
  // Mail, passwords and logs are for the box's own account (and its group
  // for reading), never for every local account.
  ::umask(027);
  t_reset_table();
  // Has to precede install_signals, which uses opt_novideo to decide about SIGINT.
  if (!isatty(1)) opt_novideo = 1;
  if (change_to_home() != 0) {
    std::fprintf(stderr, "%s: cannot change to home directory %s: %s\n", prog, home_dir.c_str(),
                 std::strerror(errno));
    return EXIT_USAGE;
  }
  // The home holds personal mail: no access for other accounts.
  if (struct stat st; ::stat(".", &st) == 0 && (st.st_mode & 07) && st.st_uid == ::geteuid())
    ::chmod(".", st.st_mode & 0750);
  // quarbox.pid is a relative name, so the change to the home directory must come first.
  if (!lock_home()) {
    std::fprintf(stderr, "%s: another box is running in %s (quarbox.pid is locked)\n", prog, home_dir.c_str());
    return EXIT_LOCKED;
  }
  // A step returns a negative number to continue; 0 or more ends the program with that exit code,
  // before the screen is touched.
  for (auto& step : box_options.before_start)
    if (int rc = step(); rc >= 0) return rc;
  if (box_options.screen_init) box_options.screen_init();
  std::atexit(exit_handler);
  install_signals(opt_novideo != 0);
  maintask(box_options.first_task);
  if (box_options.screen_restore) {
    box_options.screen_restore();
    // Cleared so that exit_handler does not restore the screen a second time. The restore also
    // comes before restart_machine, which does not return here.
    box_options.screen_restore = nullptr;
  }
  if (restart_requested) restart_machine();
  return 0;
}

}  // namespace qb
