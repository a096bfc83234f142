// A small mail store written straight into a box's home before it starts:
// the board tree "bulletin.qxf", message files as the box stores them, the
// board indexes "list.qxf" and the check list "check.qxf" with its numbers
// "checknum.qxf". Everything is composed here byte by byte, independently of
// the box's own writers, so that the box is tested on files in the published
// layout.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qbtest {

struct StoreMsg {
  std::string to;         // board own name or addressee callsign (upper case)
  std::string from;
  std::string at;         // destination address ("" none)
  std::string bid;
  char type = 'B';        // 'B' bulletin, 'P' personal mail
  std::string title;
  std::string text;       // lines ended by '\n'
  int year, mon, day, hour, min, sec;
  int lifetime = 999;
  std::string readlist;   // calls that have read it, each followed by a blank
  std::string rlines;     // R: lines of earlier boxes, after the first one ('\n' ended)
  std::string dir;        // board directory below the home ("info/tech", "user/dl1abc")
  std::string name;       // file name (upper case), set by write_store
  int number = 0;         // number in its board, set by write_store
};

inline int64_t utc_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

inline char b36(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

// The seven-character file name of a time (sequence number seq).
inline std::string file_name(const StoreMsg& m, int seq = 0) {
  std::string s;
  s += b36(m.year - 1990);
  s += b36(m.mon);
  s += b36(m.day);
  s += b36(m.hour);
  s += b36(m.min / 2);
  s += b36((m.min % 2) * 15 + m.sec / 4);
  s += b36(seq);
  return s;
}

// n characters of 7 bits each, most significant first, code 33 + digit.
inline std::string encode(long v, int n) {
  std::string s(static_cast<size_t>(n), '!');
  for (int i = n - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(33 + (v & 127));
    v >>= 7;
  }
  return s;
}

inline std::string pad(const std::string& s, size_t w) {
  std::string r = s.substr(0, w);
  r.resize(w, ' ');
  return r;
}

inline int text_lines(const std::string& t) { return static_cast<int>(std::count(t.begin(), t.end(), '\n')); }

inline std::string header_line(const StoreMsg& m) {
  char life[16];
  std::snprintf(life, sizeof life, "#000 %3.3d ", m.lifetime);
  std::string h = m.to + " < " + m.from + " @" + pad(m.at, 39) + " ";
  if (!m.bid.empty()) h += "$" + pad(m.bid, 12) + " ";
  h += life;
  h += "%" + encode(text_lines(m.text), 2) + encode(static_cast<long>(m.text.size()), 3) + " ";
  h += "=" + encode(0, 3) + " ";
  h += std::string("|") + m.type + std::string(15, '!') + " ";
  return h;
}

inline std::string at_first(const std::string& at) {
  std::string a = at.substr(0, at.find('.'));
  return a.substr(0, a.find('-')).substr(0, 6);
}

// The 128-byte index line of a message.
inline std::string index_line(const StoreMsg& m) {
  char life[8];
  std::snprintf(life, sizeof life, "%3d", m.lifetime);
  std::string l = m.name + "<" + pad(m.from, 6) + ">" + pad(m.to, 8) + "~" + pad("", 6) + "@" + pad(at_first(m.at), 6) +
                  "$" + pad(m.bid, 12) + "#" + life + "%" + encode(text_lines(m.text), 2) +
                  encode(static_cast<long>(m.text.size()), 3) + "|" + m.type + std::string(15, '!') + "-";
  if (m.type == 'P') {
    // read by its addressee: "R" at offset 22 of a user board line
    if (m.readlist.find(m.to + " ") != std::string::npos) l[22] = 'R';
  }
  l += pad(m.title, 126 - l.size());
  l += "\r\n";
  return l;
}

inline std::string crlf(const std::string& t) {
  std::string r;
  for (char c : t) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

// The whole message file (CR LF line ends).
inline std::string message_file(const StoreMsg& m) {
  char rline[96];
  std::snprintf(rline, sizeof rline, "R:%02d%02d%02d/%02d%02dz @:DB0AAA.#BAY.DEU.EU [Quarbox] QBOX1.06b51\n",
                m.year % 100, m.mon, m.day, m.hour, m.min);
  std::string read = m.readlist;
  read.resize(252, '.');
  std::string s = header_line(m) + "\n" + std::string(168, '.') + "\n" + read + "\n";
  s += m.title + "\n" + rline + m.rlines;
  s += "From: " + m.from + " @ DB0AAA.#BAY.DEU.EU\n";
  s += "To:   " + m.to + (m.at.empty() ? "" : " @ " + m.at) + "\n";
  s += "X-Info: Sent with login password\n\n";
  s += m.text;
  return crlf(s);
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

inline void make_dirs(const std::string& home, const std::string& rel) {
  std::string p = home;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    p += "/" + rel.substr(i, j - i);
    ::mkdir(p.c_str(), 0755);
    i = j + 1;
  }
}

// Writes the board tree, the messages, the indexes and the check list.
// Messages of one board must be given in storing order; names and numbers
// are filled in.
inline void write_store(const std::string& home, const std::string& tree, std::vector<StoreMsg>& msgs) {
  write_bytes(home + "/bulletin.qxf", crlf(tree));
  std::map<std::string, std::string> index;
  std::map<std::string, int> count;
  std::vector<const StoreMsg*> bulletins;
  for (StoreMsg& m : msgs) {
    m.name = file_name(m);
    m.number = ++count[m.dir];
    make_dirs(home, m.dir);
    std::string lower = m.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_bytes(home + "/" + m.dir + "/" + lower, message_file(m));
    index[m.dir] += index_line(m);
    if (m.dir.rfind("info/", 0) == 0) bulletins.push_back(&m);
  }
  for (auto& [dir, lines] : index) write_bytes(home + "/" + dir + "/list.qxf", lines);
  std::sort(bulletins.begin(), bulletins.end(), [](const StoreMsg* a, const StoreMsg* b) { return a->name < b->name; });
  std::string check, nums;
  for (const StoreMsg* m : bulletins) {
    check += index_line(*m);
    nums += static_cast<char>(m->number & 0xff);
    nums += static_cast<char>(m->number >> 8);
  }
  write_bytes(home + "/check.qxf", check);
  write_bytes(home + "/checknum.qxf", nums);
}

}  // namespace qbtest
