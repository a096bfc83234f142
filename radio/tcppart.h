// The TCP partner file "tcppart.qxf": forward partners reached over the
// internet. One line per partner: callsign, host, port, the login name and
// password the partner's telnet port asks for, and optionally "direct" (send
// both lines at once without waiting for the prompts). The file holds
// passwords: it is kept at mode 0600 and no password is ever traced.
#pragma once
#include <string>

namespace qb {

inline constexpr const char* TCPPART_FILE = "tcppart.qxf";

struct TcpPartner {
  std::string call;       // upper case, without SSID
  std::string host;
  int port = 0;
  std::string login;      // what is sent at the login prompt
  std::string password;   // what is sent at the password prompt
  bool direct = false;    // both lines at once
};

// Reads the file (writes a sample when it is missing). Returns the number
// of partners read.
int tcppart_load();
// The entry of a callsign (an SSID is ignored); false when none.
bool tcppart_find(const char* call, TcpPartner* out);

}  // namespace qb
