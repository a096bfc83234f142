// A small mail store for the tests of listing, reading, the check list and
// transfer: boards below "info", user boards below "user", message files as
// the submission writes them, indexes built by the store, and a session on a
// scripted link.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "db/bids.h"
#include "db/users.h"
#include "store/board.h"
#include "store/checklist.h"
#include "store/index.h"
#include "store/listing.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/safefile.h"
#include "store/storestate.h"
#include "tests/unit/usercmd_fixture.h"

namespace qbtest {

struct FixtureMsg {
  FixtureMsg(std::string b, std::string l, int64_t t) : board(std::move(b)), sendline(std::move(l)), time(t) {}
  std::string board;     // board path ("TECH") or a callsign
  std::string sendline;  // "TECH < DL1ABC @ WW $BID Title" (title after the tokens)
  int64_t time;          // storing time
  std::string text = "Hello\n";
  std::string title = "Title";
  std::string rlines = "R:050101/1200z @:DB0AAA.#BAY.DEU.EU [Test] QBOX1.06b51\n";
  std::string readlist;  // calls that have read it
  int lifetime = 30;
};

inline std::string board_directory(const std::string& board) {
  char call[8];
  if (qb::callsign_ok(board.c_str(), call)) {
    std::string d = "user/" + std::string(call);
    for (char& c : d) c = char(tolower(static_cast<unsigned char>(c)));
    return d;
  }
  std::string d = "info/" + board;
  for (char& c : d) c = char(tolower(static_cast<unsigned char>(c)));
  return d;
}

// Writes one message file; returns its name (upper case).
inline std::string put_message(const FixtureMsg& fm) {
  qb::MailHeader m;
  qb::mbsend_parse_into(m, fm.sendline.c_str(), 1);
  if (m.type == '?') m.type = qb::callsign_ok(m.to) ? 'P' : 'B';
  m.lifetime = uint16_t(fm.lifetime);
  std::string body = fm.rlines + "From: " + m.from + " @ DB0AAA.#BAY.DEU.EU\nTo:   " + m.to + "\n\n" + fm.text;
  int lines = 0;
  for (char c : fm.text)
    if (c == '\n') lines++;
  m.lines = uint16_t(lines);
  m.size = int32_t(fm.text.size());
  std::string name = qb::timecode(fm.time);
  std::string dir = board_directory(fm.board);
  std::string cmd = "mkdir -p " + dir;
  if (system(cmd.c_str())) {
  }
  std::string rl = fm.readlist;
  rl.resize(252, '.');
  std::string s = qb::header_line(m, true) + std::string(168, '.') + "\n" + rl + "\n" + fm.title + "\n" + body;
  std::string lname = name;
  for (char& c : lname) c = char(tolower(static_cast<unsigned char>(c)));
  FILE* f = fopen((dir + "/" + lname).c_str(), "wb");
  EXPECT_TRUE(qb::write_crlf(f, s));
  fclose(f);
  for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
  return name;
}

inline void store_params() {
  snprintf(qb::params.infopath, sizeof qb::params.infopath, "info");
  snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
  snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0BOX");
  snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "DB0BOX.#BAY.DEU.EU");
  qb::params.maxbids = 1000;
  qb::params.userlife = 90;
  qb::params.infolife = 30;
  qb::params.holdtime = 48;
}

// Builds the indexes (through preparedir) and the check list from them.
inline void build_store(const std::vector<std::string>& boards) {
  qb::readtree(qb::params.infopath);
  for (auto& b : boards) {
    int fd = qb::preparedir(b.c_str(), 0);
    if (fd >= 0) qb::s_close(fd);
  }
  qb::makecheck();
  qb::board_newest_reset();
  for (auto& e : qb::board_table()) e.newest = 0;
}

// Session defaults for a plain user.
inline void session_as(const char* call, int sysop = 0) {
  qb::SessionContext* s = me();
  snprintf(s->call, sizeof s->call, "%s", call);
  snprintf(s->user.call, sizeof s->user.call, "%s", call);
  s->sysop = sysop;
  s->logged_in = 1;
  for (auto& d : s->opt_defaults) d = 0;
  s->user.lf = 0;
  s->board[0] = 0;
  s->last_read_number = 0;
  s->last_read_board[0] = 0;
}

inline uint32_t letters(const char* l) {
  uint32_t v = 0;
  for (; *l; l++) v |= qb::opt_bit(*l);
  return v;
}

// Runs one command handler with its argument text and returns what it wrote.
template <class F>
std::string run_cmd(ScriptLink& link, F handler, const char* args) {
  size_t before = link.sent.size();
  char buf[200];
  snprintf(buf, sizeof buf, "%s", args);
  handler(*me(), buf);
  qb::flush_output();
  return link.sent.substr(before);
}

inline std::string index_of(const std::string& board) { return read_file(board_directory(board) + "/list.qxf"); }

}  // namespace qbtest
