// Command-line options of the link layer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/entry.h"
#include "core/trace.h"
#include "platform/socket.h"
#include "radio/agw.h"
#include "radio/driver.h"
#include "radio/logind.h"
#include "radio/loop.h"

namespace qb {

namespace {

// Collects the link options while the command line is parsed and opens the backends afterwards.
// radio_register_options hooks in the option handlers, the help lines and open_links; the handlers
// only fill the variables below, and open_links reads them once parsing is over. The order of the
// options therefore does not matter: a --telnet-max given after --telnet still applies to that
// listener.
struct Listen {
  std::string address;
  int port = 0;
};
std::vector<Listen> listeners;
TcpLimits limits;
bool want_loop = false;
std::vector<Listen> engines;

// The engine login, when the sysop configured one: "agwlogin.qxf" in the
// home directory, the user on line 1 and the password on line 2.
void read_engine_login(std::string* user, std::string* password) {
  // Without the file both strings stay as the caller set them, and the engine is started without a
  // login from here.
  FILE* f = std::fopen("agwlogin.qxf", "r");
  if (!f) return;
  char line[300];
  // A file with a single line sets the user and leaves the password unchanged.
  for (int n = 0; n < 2 && std::fgets(line, sizeof line, f); ++n) {
    std::string v = line;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    (n == 0 ? *user : *password) = v;
  }
  std::fclose(f);
}

// Accepts whole numbers from 1 to 1000. "20" is taken; "20x", "0", "1001" and an empty value are
// rejected and leave *out as it was. A number too large for long is rejected as well, since strtol
// then returns the limit of the type.
bool positive(const std::string& v, int* out) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || n < 1 || n > 1000) return false;
  *out = static_cast<int>(n);
  return true;
}

// Opens what the options asked for, in the home directory, before the kernel.
int open_links() {
  // More connections than the link channels and the task table hold would
  // wait without an answer: the caps follow from the tables.
  if (limits.max_connections > LINK_SESSIONS_MAX) {
    // positive lets 1000 through, while the channel table alone ends at 240, so the value has to
    // be cut here.
    std::fprintf(stderr, "quarbox: --telnet-max %d is more than the box holds; %d taken\n", limits.max_connections,
                 LINK_SESSIONS_MAX);
    emit_trace(1, "tcp", "telnet-max %d cut to %d", limits.max_connections, LINK_SESSIONS_MAX);
    // Must happen before the loop below, which hands the limits to each listener.
    limits.max_connections = LINK_SESSIONS_MAX;
  }
  for (const Listen& l : listeners)
    if (!tcp_driver_start(l.address, l.port, limits)) {
      std::fprintf(stderr, "quarbox: cannot listen on %s:%d\n", l.address.c_str(), l.port);
      // The first address that cannot be opened ends the start; the loopback and the packet
      // engines are then not tried.
      return 2;
    }
  if (want_loop) loop_enable();
  for (const Listen& l : engines) {
    AgwEngine e;
    if (!resolve_host(l.address, &e.host)) {
      std::fprintf(stderr, "quarbox: cannot find the packet engine host %s\n", l.address.c_str());
      return 2;
    }
    e.port = l.port;
    // Read again for each engine, so all engines given on the command line log in with the same
    // user and password.
    read_engine_login(&e.user, &e.password);
    if (!agw_driver_start(e)) {
      std::fprintf(stderr, "quarbox: too many link backends\n");
      return 2;
    }
  }
  // The sysop console of a running box (quarbox --console); a box without it
  // still runs.
  console_driver_start(CONSOLE_SOCKET);
  // Differs from the 2 of the failures above: everything that was asked for is open.
  return -1;
}

}  // namespace

void radio_register_options() {
  // A second call would otherwise add each option, help line and the start hook twice.
  static bool done = false;
  if (done) return;
  done = true;
  box_options.extra.push_back({"--telnet", true, [](const std::string& v) {
                                 Listen l;
                                 if (!parse_listen_address(v, &l.address, &l.port)) return false;
                                 // Appended, so the option may be repeated; each use adds one more
                                 // listener.
                                 listeners.push_back(l);
                                 return true;
                               }});
  box_options.extra.push_back({"--telnet-max", true, [](const std::string& v) {
                                 // On a bad value the handler returns false and the default limit
                                 // stays.
                                 return positive(v, &limits.max_connections);
                               }});
  box_options.extra.push_back({"--telnet-per-address", true, [](const std::string& v) {
                                 return positive(v, &limits.per_address);
                               }});
  box_options.extra.push_back({"--agw", true, [](const std::string& v) {
                                 Listen l;
                                 if (!parse_listen_address(v, &l.address, &l.port)) return false;
                                 engines.push_back(l);
                                 return true;
                               }});
  box_options.extra.push_back({"--loop", false, [](const std::string&) {
                                 want_loop = true;
                                 return true;
                               }});
  box_options.extra_help.push_back("  --telnet [ADDR:]PORT     accept telnet logins (ADDR defaults to 127.0.0.1)");
  // The upper limit in the text is computed from the tables, so it agrees with the cut in
  // open_links.
  box_options.extra_help.push_back("  --telnet-max N           at most N network connections at once (20, up to " +
                                    std::to_string(LINK_SESSIONS_MAX) + ")");
  box_options.extra_help.push_back("  --telnet-per-address N   at most N connections from one address (4)");
  box_options.extra_help.push_back("  --agw [HOST:]PORT        AX.25 through an AGW packet engine (HOST defaults to 127.0.0.1;");
  box_options.extra_help.push_back("                           may be given for several engines)");
  box_options.extra_help.push_back("  --loop                   in-process loopback links (box-to-box tests)");
  // Only registered here: the option values are not known until the entry has parsed the command
  // line.
  box_options.before_start.push_back(open_links);
}

}  // namespace qb
