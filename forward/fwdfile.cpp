// The forward file "fwd.qxf": partners with hours, connect path and options,
// and the destinations each partner serves.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "forward/forward.h"
#include "platform/terminal.h"

namespace qb {

// ---------------------------------------------------------------------------
// Partner sets

void PartnerSet::set(size_t i) {
  // Partner 70 lives in word 70 / 64 = 1 at bit 70 % 64 = 6, so the vector grows to two words. The
  // 1 is widened to 64 bits because bit numbers reach 63.
  if (i / 64 >= bits_.size()) bits_.resize(i / 64 + 1, 0);
  bits_[i / 64] |= uint64_t(1) << (i % 64);
}

void PartnerSet::reset(size_t i) {
  // A number beyond the vector is not in the set already, so nothing has to grow.
  if (i / 64 < bits_.size()) bits_[i / 64] &= ~(uint64_t(1) << (i % 64));
}

bool PartnerSet::empty() const {
  // The words must be looked at, since reset() clears bits without shrinking the vector.
  for (uint64_t b : bits_)
    if (b) return false;
  return true;
}

void PartnerSet::assign_or(const PartnerSet& other) {
  if (other.bits_.size() > bits_.size()) bits_.resize(other.bits_.size(), 0);
  for (size_t i = 0; i < other.bits_.size(); i++) bits_[i] |= other.bits_[i];
}

int ForwardTables::partner_of(const char* call) const {
  if (!call || !*call) return -1;
  std::string c = call;
  // The index holds calls in upper case, as parse_fwdfile() stores them, so the key is folded the
  // same way.
  for (char& ch : c) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "DUMMY") return -1;
  auto it = partner_index.find(c);
  return it == partner_index.end() ? -1 : int(it->second);
}

// ---------------------------------------------------------------------------
// The tables in use

namespace {

std::shared_ptr<ForwardTables>& tables_slot() {
  // Starts with an empty set, so readers get a valid pointer even before the first reading.
  static std::shared_ptr<ForwardTables> t = std::make_shared<ForwardTables>();
  return t;
}

// Set once tables were published by initfwdlist(), even empty ones; it decides whether an error in
// the file keeps the tables in use.
bool read_before = false;

const char* const SAMPLE =
    ";sample fwd file\r\n"
    ";\r\n"
    ";N1BOX - N1DIGI N1BOX\r\n"
    "; N1BOX $WP\r\n"
    ";\r\n";

void say(int user, const char* text) {
  if (user && current && current->session) puts_text(text);
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void add_destination(ForwardTables& t, const std::string& name, size_t partner) {
  auto it = t.dest_index.find(name);
  size_t i;
  // A destination named under several partners has one entry, and each further partner only adds
  // its bit.
  if (it == t.dest_index.end()) {
    i = t.destinations.size();
    t.destinations.push_back(ForwardDestination{name, {}});
    t.dest_index.emplace(name, i);
  } else {
    i = it->second;
  }
  t.destinations[i].partners.set(partner);
}

// Splits at blanks, tabs and commas (at most MAX_SPLITWORDS words).
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
      // Words beyond the limit are dropped without an error.
      if (w.size() >= size_t(MAX_SPLITWORDS)) return w;
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && w.size() < size_t(MAX_SPLITWORDS)) w.push_back(cur);
  return w;
}

}  // namespace

std::shared_ptr<ForwardTables> fwd_tables() { return tables_slot(); }
// A null pointer becomes an empty set, which keeps the promise that fwd_tables() never returns
// null.
void fwd_set_tables(std::shared_ptr<ForwardTables> t) { tables_slot() = t ? t : std::make_shared<ForwardTables>(); }

void fwd_alarm() {
  if (!opt_novideo && terminal_is_open()) terminal_beep();
}

bool scanforwardoption(const char* word, ForwardPartner& p) {
  if (word[0] != '-' || !std::isalpha(static_cast<unsigned char>(word[1]))) return false;
  char letter = char(std::toupper(static_cast<unsigned char>(word[1])));
  p.options |= uint32_t(1) << (letter - 'A');
  // "-B5000" sets bit 1 and maxsize 5000; a plain "-B" sets the bit with maxsize 0.
  if (letter == 'B') p.maxsize = int32_t(std::atol(word + 2));
  return true;
}

int parse_fwdfile(std::FILE* f, ForwardTables& t, int user) {
  note_function("initfwdlist");
  // t must not be the set in use: it is emptied here and filled across yield_wait() calls, during
  // which other tasks may look at the tables.
  t = ForwardTables{};
  std::string own = upper(params.boxcall);
  int lineno = 0;
  std::string raw;
  int c = 0;
  while (c != EOF) {
    raw.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') raw += char(c);
    // A last line without a line end is still handled, because only an empty rest stops the loop
    // here.
    if (c == EOF && raw.empty()) break;
    lineno++;
    // The cut comes before the comment is removed, so text past 126 characters is lost even
    // without a ";".
    if (raw.size() > 126) raw.resize(126);
    if (size_t sc = raw.find(';'); sc != std::string::npos) raw.resize(sc);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    // Up to two characters count as an empty line, which also covers "  ; note" once its comment
    // is gone.
    if (raw.size() <= 2) continue;
    std::string line = upper(raw);
    std::vector<std::string> w = split_words(line);
    if (w.empty()) continue;
    // The first character decides: a line starting with a blank or tab lists destinations and
    // options for the partner above it, any other line starts a new partner.
    if (line[0] != ' ' && line[0] != '\t') {
      // A partner line.
      const std::string& call = w[0];
      char up[8];
      if (call.size() > 6 || (call != "DUMMY" && !callsign_ok(call.c_str(), up))) return lineno;
      ForwardPartner p;
      p.call = call;
      if (w.size() > 1) {
        // The second word is either the 24 hour characters or starts with "-" for the default,
        // which has its P at hour 1. Without a second word the hours stay empty and
        // isforwardtime() answers 0.
        if (w[1].size() == 24) p.hours = w[1];
        else if (w[1][0] == '-') p.hours = "APAAAAAAAAAAAAAAAAAAAAAA";
        else return lineno;
      }
      for (size_t i = 2; i < w.size(); i++) {
        if (w[i].size() > 14) return lineno;
        if (!p.path.empty()) p.path += ' ';
        p.path += w[i];
      }
      if (p.path.size() > FWD_PATH_MAX) return lineno;
      // The path decides whether the box can call the partner itself; without one isforwardtime()
      // gives at most 1.
      p.canconnect = !p.path.empty();
      p.ssid = params.fwdssid;
      size_t index = t.partners.size();
      t.partners.push_back(p);
      // emplace keeps the first entry, so for a call listed twice partner_of() finds the first
      // record, while destinations below the second line go to the second.
      t.partner_index.emplace(call, index);
      // A partner is a destination for its own call without being listed; the box itself and DUMMY
      // are not.
      if (call != own && call != "DUMMY") add_destination(t, call, index);
    } else {
      // Destinations before the first partner line have no owner and are an error.
      if (t.partners.empty()) return lineno;
      ForwardPartner& p = t.partners.back();
      size_t index = t.partners.size() - 1;
      for (std::string word : w) {
        if (word.size() > FWD_NAME_MAX) word.resize(FWD_NAME_MAX);
        word = strip_hadr(word);
        if (word.empty()) continue;
        // Options may stand anywhere among the destinations and act on the whole partner.
        if (scanforwardoption(word.c_str(), p)) continue;
        add_destination(t, word, index);
        yield_wait(1);
      }
    }
  }
  (void)user;
  return 0;
}

bool initfwdlist(int user) {
  note_function("initfwdlist");
  FILE* f = s_fopen(FWD_FILE, "srt");
  if (!f) {
    FILE* n = s_fopen(FWD_FILE, "swt");
    if (!n) {
      emit_trace(2, "initfwdlist", "open %s", FWD_FILE);
      if (user) putf("initfwdlist: can't open %s.\n", FWD_FILE);
      return false;
    }
    std::fputs(SAMPLE, n);
    s_fclose(n);
    emit_trace(1, "initfwdlist", "sample fwd.qxf generated");
    // The sample holds only comment lines, so empty tables match what reading it would give.
    auto empty = std::make_shared<ForwardTables>();
    empty->read_at = utcnow();
    fwd_set_tables(empty);
    read_before = true;
    return true;
  }
  // Parsed into a set of its own and published only after success, so other tasks keep working
  // with the complete old tables meanwhile.
  auto t = std::make_shared<ForwardTables>();
  int err = parse_fwdfile(f, *t, user);
  s_fclose(f);
  if (err) {
    fwd_alarm();
    emit_trace(2, "initfwdlist", "line %d error", err);
    if (user) putf("%s: line %d error.\n", "initfwdlist", err);
    // On the first reading an error publishes empty tables; on later ones a typing mistake does
    // not stop forwarding to the partners already known.
    if (read_before) {
      // The tables in use stay as they are until the file is corrected.
      emit_trace(1, "initfwdlist", "previous forward tables kept");
      say(user, "initfwdlist: previous forward tables kept.\n");
    } else {
      auto empty = std::make_shared<ForwardTables>();
      empty->read_at = utcnow();
      fwd_set_tables(empty);
      read_before = true;
    }
    return false;
  }
  t->read_at = utcnow();
  size_t np = 0;
  for (const auto& p : t->partners)
    if (p.call != "DUMMY") np++;
  (void)np;
  emit_trace(0, "initfwdlist", "%d partners, %d destinations", int(t->partners.size()), int(t->destinations.size()));
  if (user)
    putf("%s: %d partners, %d destinations.\n", "initfwdlist", int(t->partners.size()), int(t->destinations.size()));
  fwd_set_tables(t);
  read_before = true;
  return true;
}

int isforwardtime(const char* call, int mode, int hour) {
  auto t = fwd_tables();
  int i = t->partner_of(call);
  if (i < 0) return 0;
  const ForwardPartner& p = t->partners[size_t(i)];
  // Covers missing hours and makes the index below valid for hours 0 to 23, the range a caller's
  // own hour must keep to.
  if (p.hours.size() != 24) return 0;
  // A boxclock() of 90000 seconds gives 25 hours and so hour 1.
  if (hour < 0) hour = int((boxclock() / 3600) % 24);
  char c = p.hours[size_t(hour)];
  bool ok;
  // P allows polling and ordinary forwarding, A forwarding without polling, and U personal mail
  // only; any other character closes the hour.
  if (mode == 3) ok = c == 'P';
  else if (mode == 0) ok = c == 'A' || c == 'P' || c == 'U';
  else ok = c == 'A' || c == 'P';
  if (!ok) return 0;
  return p.canconnect ? 2 : 1;
}

ForwardPartner fpara(SessionContext* s) {
  auto t = fwd_tables();
  // Outside a forward session the first partner of the file stands in, or a default record when
  // there is none.
  if (!s || !s->forward) {
    if (!t->partners.empty()) return t->partners[0];
    return ForwardPartner{};
  }
  int i = t->partner_of(s->call);
  if (i >= 0) return t->partners[size_t(i)];
  if (s->forward == 1) emit_trace(3, "fpara", "%s unknown fwd params", s->call);
  // An unlisted box gets a temporary record, open at all hours, with the path from its user entry
  // if that can be used. It is not added to the tables, so isforwardtime() still answers 0 for its
  // call.
  ForwardPartner p;
  p.call = s->call;
  user_t u;
  if (loaduser(s->call, u, 0) && u.ufwd[0] != '\x01') p.path = u.ufwd;
  p.hours = std::string(24, 'A');
  p.canconnect = true;
  p.ssid = params.fwdssid;
  return p;
}

// ---------------------------------------------------------------------------
// DIR PATH and DIR DESTINATIONS

void printfwdlist(const char* text) {
  // Holding the pointer keeps this set alive and its indexes consistent if the forward file is
  // read again during a yield.
  auto t = fwd_tables();
  std::string key = upper(text ? text : "");
  while (!key.empty() && key.back() == ' ') key.pop_back();
  for (size_t i = 0; i < t->partners.size(); i++) {
    const ForwardPartner& p = t->partners[i];
    // The text matches anywhere in the call, and an empty text lists all partners.
    if (!key.empty() && p.call.find(key) == std::string::npos) continue;
    if (check_abort()) break;
    putf("\n; BBS  012345678901234567890123 Path\n");
    putf("%-6s %s %s", p.call.c_str(), p.hours.c_str(), p.path.c_str());
    if (p.options) {
      putf("\n");
      for (int b = 0; b < 26; b++) {
        if (!(p.options >> b & 1)) continue;
        if (b == 'B' - 'A') putf(" -B%ld", long(p.maxsize));
        else putf(" -%c", 'A' + b);
      }
    }
    putf("\n");
    size_t col = 0;
    for (const auto& d : t->destinations) {
      if (!d.partners.has(i)) continue;
      // With 70 columns used, a name of 8 would need 70 + 1 + 8 = 79 and moves to the next line.
      // The test on col keeps the first name from causing an empty line.
      if (col && col + 1 + d.name.size() > 78) {
        putf("\n");
        col = 0;
      }
      putf(" %s", d.name.c_str());
      col += 1 + d.name.size();
      yield_wait(1);
    }
  }
  putf("\n");
}

void dirfwdlist(const char* text) {
  auto t = fwd_tables();
  std::string key = upper(text ? text : "");
  while (!key.empty() && key.back() == ' ') key.pop_back();
  while (!key.empty() && key.front() == ' ') key.erase(0, 1);
  // Without a text only the names are listed, four to a line; with one, each match is shown with
  // its partners.
  if (key.empty()) {
    int n = 0;
    for (const auto& d : t->destinations) {
      if (d.partners.empty()) continue;
      if (check_abort()) break;
      putf("%-19s", d.name.c_str());
      putf(++n % 4 ? " " : "\n");
      yield_wait(1);
    }
    putf("\n");
    return;
  }
  // "+" selects all destinations in the long form.
  bool all = key == "+";
  for (const auto& d : t->destinations) {
    if (!all && d.name.find(key) == std::string::npos) continue;
    if (check_abort()) break;
    putf("\n%19s : ", d.name.c_str());
    int n = 0;
    for (size_t i = 0; i < t->partners.size(); i++) {
      if (!d.partners.has(i)) continue;
      // Breaks before the ninth partner, not after the eighth, so exactly eight leave no empty
      // continuation line.
      if (n && n % 8 == 0) putf("\n%23s", "");
      putf("%-6s ", t->partners[i].call.c_str());
      n++;
    }
    yield_wait(1);
  }
  putf("\n");
}

}  // namespace qb
