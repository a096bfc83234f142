// A small mail store for the purge and reorganisation tests: message files,
// their index lines and the check list, written directly.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/params.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/storestate.h"

namespace qbtest {

inline std::string purge_lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct PurgeMsg {
  std::string board;     // "TECH", "RADIO/TECH" or a callsign (user board)
  std::string from;
  int64_t time;          // storing time
  int life;
  char type;
  char hold;
  char erase;            // erase letter at offset 14, 0 not erased
  bool read;             // user board: read by the addressee
  std::string bid;
  std::string title;
  PurgeMsg(std::string board_, std::string from_, int64_t time_, int life_ = 30, char type_ = 'B',
           char hold_ = '!', char erase_ = 0, bool read_ = false, std::string bid_ = "",
           std::string title_ = "Title")
      : board(std::move(board_)), from(std::move(from_)), time(time_), life(life_), type(type_), hold(hold_),
        erase(erase_), read(read_), bid(std::move(bid_)), title(std::move(title_)) {}
};

inline void purge_store_params() {
  snprintf(qb::params.infopath, sizeof qb::params.infopath, "info");
  snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
  snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "N0CALL");
  snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "N0CALL.#BAY.DEU.EU");
  snprintf(qb::params.boxheader, sizeof qb::params.boxheader, "N0CALL");
  qb::params.maxbids = 131072;
  qb::params.purgelimit = 10000;
  qb::params.userlife = 999;
  qb::params.infolife = 999;
}

// Writes the stores of a test; each message gets a distinct minute.
class PurgeStoreBuilder {
 public:
  bool userboard(const PurgeMsg& m) const { return qb::callsign_ok(m.board.c_str()) && !strchr(m.board.c_str(), '/'); }
  std::string dir_of(const PurgeMsg& m) const {
    return purge_lower(std::string(userboard(m) ? "user/" : "info/") + m.board);
  }
  // Returns the file name (upper case).
  std::string add(const PurgeMsg& s) {
    std::string dir = dir_of(s);
    mkdirs(dir);
    int64_t t = s.time;
    std::string name;
    for (;;) {
      name = qb::timecode(t);
      if (shared_names || std::find(used_.begin(), used_.end(), name) == used_.end()) break;
      t -= 60;
    }
    used_.push_back(name);
    qb::MailHeader m;
    bool user = userboard(s);
    size_t slash = s.board.rfind('/');
    std::string own = slash == std::string::npos ? s.board : s.board.substr(slash + 1);
    snprintf(m.to, sizeof m.to, "%s", own.c_str());
    snprintf(m.board, sizeof m.board, "%s", own.c_str());
    m.usermail = user;
    snprintf(m.from, sizeof m.from, "%s", s.from.c_str());
    snprintf(m.at, sizeof m.at, "%s", user ? "N0CALL" : "WW");
    snprintf(m.bid, sizeof m.bid, "%s", s.bid.c_str());
    m.reqlife = s.life;
    m.lifetime = uint16_t(s.life);
    m.lines = 1;
    m.size = 6;
    m.type = s.type;
    m.hold = s.hold;
    snprintf(m.title, sizeof m.title, "%s", s.title.c_str());
    snprintf(m.filename, sizeof m.filename, "%s", name.c_str());
    std::string line2 = std::string(168, '.');
    if (s.erase) line2 = std::string("*") + s.erase + line2.substr(2);
    std::string line3 = s.read ? own + std::string(252 - own.size(), '.') : std::string(252, '.');
    std::string text = qb::header_line(m, true) + line2 + "\n" + line3 + "\n" + s.title + "\n\nHello\n";
    FILE* f = fopen((dir + "/" + purge_lower(name)).c_str(), "wb");
    EXPECT_TRUE(qb::write_crlf(f, text));
    fclose(f);
    qb::IndexLine l = qb::make_index_line(m, own.c_str());
    if (s.erase) l.b[14] = uint8_t(s.erase);
    if (user && s.read) l.b[22] = 'R';
    FILE* x = fopen((dir + "/list.qxf").c_str(), "ab");
    fwrite(l.b, 1, qb::INDEX_LINE, x);
    fclose(x);
    if (!user) check_.push_back(std::string(reinterpret_cast<char*>(l.b), qb::INDEX_LINE));
    return name;
  }
  // Messages of one time get one name, as they do in different boards.
  bool shared_names = false;
  // Writes "check.qxf" (name order) and "checknum.qxf".
  void write_checklist() {
    std::sort(check_.begin(), check_.end());
    std::ofstream c("check.qxf", std::ios::binary);
    std::ofstream n("checknum.qxf", std::ios::binary);
    for (size_t i = 0; i < check_.size(); i++) {
      c << check_[i];
      n.put(char(1)).put(char(0));
    }
  }
  static void mkdirs(const std::string& dir) {
    std::string p;
    for (size_t i = 0; i <= dir.size(); i++) {
      if (i == dir.size() || dir[i] == '/') mkdir(p.c_str(), 0755);
      if (i < dir.size()) p += dir[i];
    }
  }

 private:
  std::vector<std::string> used_;
  std::vector<std::string> check_;
};

// The file names of an index file (or the check list), live lines only.
inline std::vector<std::string> purge_index_names(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  char b[qb::INDEX_LINE];
  while (in.read(b, qb::INDEX_LINE))
    if (b[7] == '<') out.emplace_back(b, 7);
  return out;
}

}  // namespace qbtest
