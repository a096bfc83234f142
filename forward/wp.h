// White pages and E/M lines: the one-line facts boxes exchange about users'
// home BBS, remote erases, box descriptions and routes. This module builds
// and reads the lines; every reader checks each field and refuses the whole
// line when one does not fit.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

// Times on the lines are box time minus this offset.
inline constexpr int64_t WP_TIME_OFFSET = 18000;
// Facts older than this are not taken.
inline constexpr int64_t WP_MAX_AGE = 2529000;
// The highest hop count a route may carry.
inline constexpr int WP_MAX_ROUTE_HOPS = 50;

// One parsed fact (the working record of the readers).
struct WpFact {
  char letter = 0;          // M, B, E, R (F for an FBB "On" line)
  std::string call;         // M: user; B, R: box address; E: origin
  std::string address;      // M: home BBS; E: area
  std::string bid;          // M: BID of the fact; E: BID of the request
  std::string target;       // E: BID of the message to erase
  std::string setter;       // M: who set it; E: requesting call
  std::string name = "?", zip = "?", qth = "?";
  std::string version_text, sysop, link_type, link_address;
  std::string text;         // E: the rest of the line
  int64_t time = 0;         // box time
  int hops = 0;
  long quality = 0;
  long version = 0;
};

// The checksum of a white-pages line: the sum of the bytes from the letter to
// the end, modulo 256.
uint8_t wp_checksum(const std::string& from_letter);
// "XX " and the line from its letter on, with its checksum.
std::string wp_with_checksum(const std::string& from_letter);
// True when a line ("XX L ...") carries the checksum of its text.
bool wp_checksum_ok(const std::string& line);

// White-pages lines (with checksum; hops as given: the caller raises them).
std::string wp_line_v();
std::string wp_line_m(const WpFact& f);
std::string wp_line_b(const WpFact& f);
std::string wp_line_e(const WpFact& f);
std::string wp_line_r(const WpFact& f);
// The FBB white-pages line of a home BBS fact ("On yymmdd CALL/U @ ADDR zip ...");
// date_text is the set-time as two digits each of year, month and day.
std::string wp_fbb_line(const WpFact& f, const std::string& date_text);

// E/M lines as send commands.
std::string em_line_m(const std::string& call, const std::string& bid, const std::string& address,
                      int64_t set_time);
std::string em_line_e(const std::string& area, const std::string& requester, const std::string& bid,
                      const std::string& target);

// Readers of the fields after the letter (from the sixth character of a
// queue line); now is the box time the facts are checked against.
bool wp_parse_m(const std::string& fields, int64_t now, WpFact* out);
bool wp_parse_b(const std::string& fields, WpFact* out);
bool wp_parse_e(const std::string& fields, WpFact* out);
bool wp_parse_r(const std::string& fields, int64_t now, WpFact* out);
// An FBB white-pages line "On ..." (the BID is left empty: the caller gives
// the fact a new one).
bool wp_parse_fbb(const std::string& line, int64_t now, WpFact* out);
// The quality a route is passed on with: for more than one hop it grows by a
// tenth and 100.
long wp_route_quality(long quality, int hops);

}  // namespace qb
