// Beacons and the node configuration upload: the mail beacon (a header and
// the calls of local users with new personal mail, sent as UI frames along
// every line of "beacon.qxf"), the sysop's BEACON text, the DIR USERS list
// built by the same scan, and CFGFLEX, which connects to a node, sends
// "cfgflex.qxf" line by line and records the answers in "cfgflex.out".
#pragma once
#include <string>
#include <vector>

namespace qb {

struct SessionContext;

// The room the mail beacon text has: frame texts one after another, each
// with its NUL, and a closing NUL.
inline constexpr size_t BEACON_BLOCK = 3000;

// With frames: builds the mail beacon (each element one frame text; the
// first begins with the header of "beachead.qxf"). Without (DIR USERS):
// prints the users with mail to the session s. Returns the number of users
// listed.
int mailbeacon_list(std::vector<std::string>* frames, SessionContext* s);

// The destination lines of "beacon.qxf" (at most max_chars characters of
// each, line ends removed, empty lines left out).
std::vector<std::string> beacon_destinations(size_t max_chars);

// Task "Beacon": the mail beacon to every destination.
void beacon_job(char* parameter);
// The sysop command BEACON [text].
void beacon_command(const char* arguments);

// Task of the node upload; parameter: the node's address.
void cfgflex(char* parameter);
// The sysop command CFGFLEX <node>.
void cfgflex_command(const char* arguments);

}  // namespace qb
