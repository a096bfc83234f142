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

// ---------------------------------------------------------------------------
// Facts at work (forward/whitepages.cpp).

// Queues a line for every listed partner that the routing chooses for `to`
// at `at` ("$EM" or "$WP"), except the one named, and except partners the
// line already names; kind 'M' the E/M queue, 'W' the white-pages queue. A
// line already waiting for a partner is not queued again.
void add_emfile(const char* line, const char* except, char kind, const char* to, const char* at);
// A home BBS stored with a BID: its E/M line and its white-pages M line.
void wp_mybbs_entry(const char* call, const char* bid, int64_t time, const char* address, const char* setter,
                    int hops, const char* name, const char* zip, const char* qth);
// A bulletin erase for the other boxes: the white-pages E line.
void wp_erase_entry(const char* area, const char* origin, const char* bid, const char* target,
                    const char* requester, int hops, const char* text, const char* except);
// A route (box address, time, hops, quality, version): taken by the
// H-address database, then queued. False when the database did not take it
// (traced there); the callers have nothing to add, the fact is not passed on.
bool wp_route_entry(const WpFact& route, const char* except);
// At most once in five hours: a route for this box itself.
void wp_own_route();
// A partner's white-pages queue as one mail, imported for it: the box's own
// line format for a partner whose SID has W, FBB "On" lines for the others.
// Returns the number of lines written (0: no mail).
int gen_wpmail(const char* call, bool partner_has_w);
// Every stored message: a white-pages mail from a listed partner (or the
// sysop's import) is read and its facts applied.
void scan_wp();
// A received E/M message ("M" home BBS, "E" remote erase), never stored.
void save_em(const char* to, const char* title, const std::string& text);
// Carries out and passes on a remote erase: once per request BID, and only
// when the request comes from the message's sender or the box of its BID.
void remerase(const char* area, const char* bid, const char* origin, const char* target, const char* except,
              const char* requester, int hops, const char* text);

}  // namespace qb
