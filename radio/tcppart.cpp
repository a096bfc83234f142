// The TCP partner file.
#include "radio/tcppart.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "core/trace.h"

namespace qb {

namespace {

// One table for the whole program, built at its first use, so it does not depend on the order in
// which static objects of other files start.
std::map<std::string, TcpPartner>& table() {
  static std::map<std::string, TcpPartner> t;
  return t;
}

// Brings a callsign to the form of the table's keys: "n1box-8" is cut at the dash and becomes
// "N1BOX". Null gives an empty string.
std::string upper_call(const char* call) {
  std::string c = call ? call : "";
  c = c.substr(0, c.find_first_of(" -"));
  for (char& ch : c) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return c;
}

const char* const SAMPLE =
    "; TCP forward partners, one line each: CALL HOST PORT LOGIN PASSWORD [direct]\r\n"
    "; A partner in fwd.qxf whose connect path starts with CALL is called here\r\n"
    "; over TCP. LOGIN and PASSWORD are sent at the partner's telnet prompts\r\n"
    "; (\"direct\": both lines at once, without waiting): usually this box's\r\n"
    "; call and the TTY password the partner's sysop gave it. Keep this file\r\n"
    "; private (mode 0600).\r\n"
    ";N1BOX box.example.net 6300 n0call secret\r\n";

}  // namespace

int tcppart_load() {
  // Emptied before anything can fail, so after a missing or unreadable file no partner of an
  // earlier load remains.
  table().clear();
  struct stat st;
  if (::stat(TCPPART_FILE, &st) != 0) {
    FILE* f = std::fopen(TCPPART_FILE, "wb");
    if (!f) return 0;
    std::fputs(SAMPLE, f);
    std::fclose(f);
    ::chmod(TCPPART_FILE, 0600);
    emit_trace(1, "tcppart", "sample %s generated", TCPPART_FILE);
    return 0;
  }
  // Any permission bit of group or others counts: 0640 & 077 leaves 040 and the mode is tightened,
  // 0600 leaves 0.
  if (st.st_mode & 077) {
    ::chmod(TCPPART_FILE, 0600);
    emit_trace(1, "tcppart", "%s was readable by others: mode set to 0600", TCPPART_FILE);
  }
  FILE* f = std::fopen(TCPPART_FILE, "rb");
  if (!f) return 0;
  char buf[300];
  int lineno = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    lineno++;
    std::string line = buf;
    if (size_t sc = line.find(';'); sc != std::string::npos) line.resize(sc);
    std::istringstream in(line);
    TcpPartner p;
    std::string port, mode;
    // Blank and comment-only lines have no first word and are passed over without a trace.
    if (!(in >> p.call)) continue;
    if (!(in >> p.host >> port >> p.login >> p.password)) {
      // Never the line itself: it may hold the password.
      emit_trace(2, "tcppart", "%s line %d: not CALL HOST PORT LOGIN PASSWORD [direct], skipped", TCPPART_FILE,
                 lineno);
      continue;
    }
    in >> mode;
    p.call = upper_call(p.call.c_str());
    // atoi gives 0 for text without leading digits, which the range check below turns away.
    p.port = std::atoi(port.c_str());
    p.direct = mode == "direct" || mode == "DIRECT";
    if (p.port <= 0 || p.port > 65535) {
      emit_trace(2, "tcppart", "%s line %d: port \"%s\" is not a number 1..65535, skipped", TCPPART_FILE, lineno,
                 port.substr(0, 12).c_str());
      continue;
    }
    // A later line for the same callsign replaces the earlier one, and N1BOX-1 and N1BOX share an
    // entry.
    table()[p.call] = p;
  }
  std::fclose(f);
  emit_trace(0, "tcppart", "%d TCP partners", int(table().size()));
  return int(table().size());
}

bool tcppart_find(const char* call, TcpPartner* out) {
  auto it = table().find(upper_call(call));
  if (it == table().end()) return false;
  if (out) *out = it->second;
  return true;
}

}  // namespace qb
