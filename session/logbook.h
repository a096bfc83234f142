// Logbook: one line per session in the daily file "log/log<date>.qxf" when
// the session ends, and the LOG command that lists recent lines or sums
// them up per callsign over a day, a week, a month, a quarter or a year.
#pragma once
#include <cstdint>
#include <string>

#include "session/login.h"

namespace qb {

inline constexpr const char* LOGBOOK_HEADER = "Call   Date     Start End    TxBytes RxBytes CPU s F TXF RXF  via\n";
inline constexpr int LOG_RING = 20;          // lines kept by the list
inline constexpr int LOG_LINE_MAX = 80;      // characters of a logbook line read back
inline constexpr int LOG_SUMMARY_MAX = 1000; // different calls of a summary

// Name of the logbook file of the day of box time t.
std::string logbook_file(int64_t t);
// Session kind letter (blank, Q, F, U, E, P, N, T, H, S) of a logout;
// lastquit is the user's last quit time.
char logbook_kind(const LogoutRecord& r, int64_t lastquit, int64_t now);
// The logbook line (with its line feed) of a logout; cpu in ticks.
std::string logbook_line(const LogoutRecord& r, char kind, uint32_t cpu);
// Writes the logbook line of a session that ended (the logout's hook).
void logbuch(const LogoutRecord& r);
// LOG: the options are in the session's option set (opt_plus).
void putlogauszug(char* argument);
// The command LOG [options] [date] [text]: parses the options first.
void cmd_log(char* args);

}  // namespace qb
