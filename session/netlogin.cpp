// Network login: connections of the TCP listener have no callsign. They
// log in with a callsign whose user record has a TTY password; the sysop
// sets it with "quarbox --home DIR --ttypw CALL".
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "config/sessionio.h"
#include "core/entry.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "platform/socket.h"
#include "platform/syslog.h"
#include "session/login.h"

namespace qb {

namespace {

constexpr int NET_TRIES = 3;
constexpr unsigned NET_FAIL_DELAY_MS = 2000;   // answer of every failure
constexpr int64_t NET_BACKOFF_WINDOW = 900;    // seconds a failure counts for its address
constexpr unsigned NET_BACKOFF_MAX_MS = 30000;

// Failures of one network address (without the port), whatever connection
// they came on. Every failure moves the address's next turn on by a delay
// that grows with its failures, so that parallel connections of one address
// wait for each other instead of guessing side by side.
struct Backoff {
  int failures = 0;
  int64_t last = 0;         // time of the last failure
  uint32_t next_turn = 0;   // tick before which the address is not asked again
};
std::map<std::string, Backoff> backoff;

std::string address_of(const char* peer) {
  std::string p = peer;
  size_t colon = p.rfind(':');
  return colon == std::string::npos ? p : p.substr(0, colon);
}

// The record of an address, forgotten once its failures are old.
Backoff* backoff_of(const std::string& address) {
  auto it = backoff.find(address);
  if (it == backoff.end()) return nullptr;
  if (utcnow() - it->second.last > NET_BACKOFF_WINDOW) {
    backoff.erase(it);
    return nullptr;
  }
  return &it->second;
}

// The delay a failure adds: the plain answer delay for the first tries, then
// doubling with every further failure of the address, up to the maximum.
unsigned failure_delay_ms(int failures) {
  if (failures <= NET_TRIES) return NET_FAIL_DELAY_MS;
  unsigned ms = NET_FAIL_DELAY_MS << std::min(failures - NET_TRIES, 4);
  return std::min(ms, NET_BACKOFF_MAX_MS);
}

void note_failure(const std::string& address) {
  Backoff& b = backoff[address];
  uint32_t now = tick_count();
  // Ticks wrap: the turn counts only once there was a failure.
  bool turn_ahead = b.failures > 0 && static_cast<int32_t>(b.next_turn - now) > 0;
  uint32_t from = turn_ahead ? b.next_turn : now;
  b.failures++;
  b.last = utcnow();
  b.next_turn = from + failure_delay_ms(b.failures) * 182 / 10000 + 1;
}

// Waits until the address may be asked again.
void wait_turn(const std::string& address) {
  for (;;) {
    Backoff* b = backoff_of(address);
    if (!b || shutdown_flag) return;
    int32_t left = static_cast<int32_t>(b->next_turn - tick_count());
    if (left <= 0) return;
    sleep_ms(static_cast<unsigned>(left) * 10000 / 182 + 1);
  }
}

// Reads one line that nobody else may see: no echo, no copy to a monitor.
void read_secret(char* buf, int maxlen) {
  link_service->echo(0);
  MonitorBuffer* m = current->monitor;
  current->monitor = nullptr;
  read_line(buf, maxlen, 1);
  current->monitor = m;
  link_service->echo(1);
}

std::string ttypw_call;

}  // namespace

bool constant_time_equal(const char* a, const char* b) {
  // Both texts padded to a fixed width; the whole width is always compared.
  constexpr int W = 64;
  unsigned diff = 0;
  size_t la = std::strlen(a), lb = std::strlen(b);
  diff |= (la != lb);
  diff |= (la >= W) | (lb >= W);
  for (int i = 0; i < W; i++) {
    unsigned char x = i < static_cast<int>(la) ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < static_cast<int>(lb) ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

void netlogin_reset() { backoff.clear(); }

bool network_login(char* call_out) {
  note_function("network_login");
  call_out[0] = 0;
  SessionContext* s = current ? current->session : nullptr;
  if (!s) return false;
  const char* address = s->peer_address;
  const std::string host = address_of(address);
  wait_turn(host);
  for (int attempt = 0; attempt < NET_TRIES && !shutdown_flag; attempt++) {
    char name[21], pw[41];
    putf("login: ");
    flush_output();
    read_line(name, 20, 1);
    putf("password: ");
    flush_output();
    read_secret(pw, 40);
    putf("\n");
    char up[7] = {};
    user_t u;
    bool known = callsign_ok(name, up) && loaduser(up, u, 0) && u.ttypw[0];
    // The comparison runs for unknown calls as well, against an empty text.
    bool match = constant_time_equal(pw, known ? u.ttypw : "");
    std::memset(pw, 0, sizeof pw);
    std::memset(u.ttypw, 0, sizeof u.ttypw);
    if (known && match) {
      std::strcpy(call_out, up);
      backoff.erase(host);
      emit_trace(0, "netlogin", "%s from %s", up, address);
      os_log(SYSLOG_AUTH, SYSLOG_INFO, "login accepted for %s from %s", up, host_port_text(address).c_str());
      return true;
    }
    note_failure(host);
    // What was typed is named only when it is a callsign: a password typed
    // at the wrong prompt never reaches the log.
    const char* who = up[0] ? up : "(no callsign)";
    emit_trace(1, "netlogin", "login failed for %s from %s (%d failures)", who, address, backoff[host].failures);
    os_log(SYSLOG_AUTH, SYSLOG_WARNING, "login failed for %s from %s", who, host_port_text(address).c_str());
    wait_turn(host);
    putf("login incorrect\n");
    flush_output();
    if (current->input_device == DEV_LINK) {
      LinkDevice* d = link_device(current->channel);
      if (!d || !d->connected()) break;
    }
  }
  emit_trace(0, "netlogin", "login failed from %s", address);
  return false;
}

namespace {

// Reads the password from standard input (without echo on a terminal).
std::string read_stdin_password() {
  bool tty = ::isatty(0);
  termios old{};
  if (tty && ::tcgetattr(0, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "TTY password: ");
  } else {
    tty = false;
  }
  std::string pw;
  std::getline(std::cin, pw);
  if (tty) {
    ::tcsetattr(0, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
  }
  while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.pop_back();
  return pw;
}

int run_ttypw() {
  if (ttypw_call.empty()) return -1;
  char up[7] = {};
  if (!callsign_ok(ttypw_call.c_str(), up)) {
    std::fprintf(stderr, "--ttypw: %s is no callsign\n", ttypw_call.c_str());
    return EXIT_USAGE;
  }
  std::string pw = read_stdin_password();
  if (pw.empty() || pw.size() > 8) {
    std::fprintf(stderr, "--ttypw: the password must have 1 to 8 characters\n");
    return EXIT_USAGE;
  }
  read_parameter_file();
  userinit();
  bool ok = set_tty_password(up, pw.c_str());
  std::fill(pw.begin(), pw.end(), '\0');
  if (!ok) {
    std::fprintf(stderr, "--ttypw: the user record of %s cannot be written\n", up);
    return 1;
  }
  std::printf("TTY password of %s set.\n", up);
  return 0;
}

}  // namespace

void register_ttypw_option() {
  box_options.extra.push_back(ExtraOption{"--ttypw", true, [](const std::string& v) {
                                            ttypw_call = v;
                                            return !v.empty();
                                          }});
  box_options.extra_help.push_back(
      "  --ttypw CALL   set the TTY password of CALL (read from standard input) and exit");
  box_options.before_start.push_back(run_ttypw);
}

}  // namespace qb
