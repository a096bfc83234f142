// Login and user session: the session task bodies (radio link, network
// link, console, login window, import script), the gate of a disabled or
// forward-only box, the login with its refusals, password and greeting, and
// the logout with its statistics and logbook entry.
#pragma once
#include <cstdint>

#include "core/session.h"

namespace qb {

struct Window;

// Login types of mblogin.
enum LoginType { LT_INTERNAL = 0, LT_NORMAL = 1, LT_FORWARD_ENTRY = 2, LT_FORWARD = 3, LT_USERS_ONLY = 4 };
// Logout reasons.
enum LogoutReason { LO_LOGOUT = 0, LO_KILLED = 1, LO_DISCONNECTED = 2 };

// What the logout of a session leaves behind: copied out of the session so
// that it can be written after the session's task is gone.
struct LogoutRecord {
  char call[7] = {};
  char uplink[10] = {};
  char connected_to[10] = {};
  char peer_address[48] = {};
  Origin origin = Origin::Internal;
  int reason = 0;
  int forward = 0;
  int sysop = 0;
  int64_t logintime = 0;
  int64_t logouttime = 0;
  uint32_t rx_bytes = 0, tx_bytes = 0;
  uint32_t msgs_read = 0, msgs_sent = 0;
  uint32_t cpu_ticks = 0;   // processor time of the session's task
};

// Task bodies.
void boxusertask(char* parameter);     // "call uplink digi" of a radio connection
void mbimport(char* file);             // import script as the box's own call
void console_login_loop(Window* w);    // the "Sysop" task after start-up
// The function of every connection task of the link layer: network
// connections get the network login first.
void session_entry(char* parameter);

// 0 failed, 1 ok, 2 ok with a leading "*". call_out holds 7 bytes.
int getlogin(char* call_out, int with_password, const char* via);
void run_session(const char* call, const char* uplink, const char* connected_to);
// true when the session is logged in as call; false when the login was
// refused (no user record, too many logins, status, password), the session
// then has no call.
[[nodiscard]] bool mblogin(const char* call, int type, const char* uplink);
void mblogout(int reason);

// Texts.
bool readtext(const char* name);       // true printed, false missing
void aktuell(int always);
void cein(const char* call);
void genmail(const char* command, const char* text);
bool is_interactive();

// The kernel's logout of a killed session (no wait possible there).
void session_killed(SessionContext* s, int reason);
// Copies what the logout needs out of a session.
LogoutRecord logout_record(const SessionContext& s, int reason);
// The file part of a logout: statistics into the user record, logbook
// entry. Runs in any task that may wait.
void write_logout(const LogoutRecord& r, user_t* updated);

// Network login on the current connection: asks "login: " and "password: "
// (no echo), at most three tries. true with the callsign in call_out (7
// bytes), false refused.
[[nodiscard]] bool network_login(char* call_out);
// Back-off of the network login per peer address (tests).
void netlogin_reset();
// Registers --ttypw CALL with the program entry.
void register_ttypw_option();
// Equal texts, compared in a time that does not depend on where they differ.
[[nodiscard]] bool constant_time_equal(const char* a, const char* b);

// Wires the session layer into the kernel, the desktop, the helpers and the
// program entry (--ttypw).
void sessions_register();
// Serves console logins in the Sysop window until shutdown.
void console_login_loop(Window* w);
// A login window of the desktop: a console session of the call.
void desktop_session(const char* call, const char* uplink, const char* connected_to);

}  // namespace qb
