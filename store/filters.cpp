/*
 * Matches the task's current mail against three text tables. The reject and address tables are
 * read from disk at each call, while the conversion table stays in memory from one cvtload to the
 * next, so an edit to it counts only after a load. Lines are tried in file order: searchreject
 * returns the letter of the first line whose conditions all hold, convert stops at the first entry
 * that applies in full, and convat goes on with the address it has just rewritten.
 */
#include "store/filters.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/sessionio.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/pattern.h"
#include "core/session.h"
#include "core/trace.h"
#include "store/board.h"
#include "store/safefile.h"
#include "store/storestate.h"

namespace qb {

namespace {

// Filled by cvtload; a pointer from cvt_entry is no longer valid after the next load.
std::vector<ConvertEntry> cvt;

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

// One pattern item of a reject condition: "!" negates, "(a,b)" tries each.
bool reject_pattern(const char* pat, const char* value) {
  bool neg = false;
  if (*pat == '!') {
    neg = true;
    pat++;
  }
  std::string subject = std::string(value) + "\n";
  bool hit = false;
  if (*pat == '(') {
    std::string list = pat + 1;
    size_t close = list.find(')');
    if (close != std::string::npos) list.resize(close);
    size_t start = 0;
    // After a trailing comma start equals the list size; the item is then empty and is passed
    // over, as in "(A,,B)".
    while (start <= list.size() && !hit) {
      size_t c = list.find(',', start);
      std::string one = list.substr(start, c == std::string::npos ? std::string::npos : c - start);
      if (!one.empty()) {
        SearchPattern p;
        hit = pattern_test(p, one.c_str(), subject.c_str()) == 1;
      }
      if (c == std::string::npos) break;
      start = c + 1;
    }
  } else {
    SearchPattern p;
    hit = pattern_test(p, pat, subject.c_str()) == 1;
  }
  // The negation covers the list as a whole: "!(A,B)" holds when neither A nor B matches.
  return neg ? !hit : hit;
}

// A local session: a user session or a user forward session, however the
// user came in (radio, telnet, console); not a partner box's forward.
bool local_session() { return store_session() && !store_is_box_forward(); }

// Decides from the letter whether a line concerns this session at all, before its conditions are
// read. R and H apply to every mail; the others depend on the kind of session, the password login
// and, for L and P, on a mail without via or a user forward.
bool reject_applies(char letter, const MailHeader& m) {
  int pw = store_password_login();
  switch (letter) {
    case 'R':
    case 'H': return true;
    case 'G': return local_session() && !pw;
    case 'F': return store_is_forward() && !pw;
    case 'L': return !m.via[0] || store_is_user_forward();
    case 'P':
      if (!(!m.via[0] || store_is_user_forward())) return false;
      // A password login lifts P, except on the "Import" channel.
      return !pw || !strcmp(store_login_channel(), "Import");
  }
  emit_trace(1, "searchreject", "action %c invalid", letter);
  return false;
}

// The part before the first dot, then at most n characters: "DB0XYZ.#NRW.EU" with n = 6 gives
// "DB0XYZ".
std::string first_component(const char* at, size_t n) {
  std::string s = at;
  size_t d = s.find('.');
  if (d != std::string::npos) s.resize(d);
  if (s.size() > n) s.resize(n);
  return s;
}

// True when the words are the whole title, stand between blanks in it, or begin or end it. Only
// the title is converted here, so the words must come in upper case, as cvtload leaves them.
bool title_words(const char* title, const char* words) {
  std::string t = title, w = words;
  for (char& c : t) c = char(toupper(static_cast<unsigned char>(c)));
  if (w.empty()) return false;
  if (t == w) return true;
  if (t.find(" " + w + " ") != std::string::npos) return true;
  if (t.compare(0, w.size(), w) == 0) return true;
  return t.size() >= w.size() && t.compare(t.size() - w.size(), w.size(), w) == 0;
}

// All conditions must hold, so an empty text is true. Blanks and commas both separate them.
bool convert_conditions(const char* cond, const MailHeader& m) {
  std::string c = cond;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && (c[i] == ' ' || c[i] == ',')) i++;
    if (i >= c.size()) break;
    size_t j = i;
    // A title condition runs to the next comma because it may contain blanks: "~FOR SALE,$" is the
    // words "FOR SALE" and then "$".
    if (c[i] == '~') {
      j = c.find(',', i);
      if (j == std::string::npos) j = c.size();
    } else {
      while (j < c.size() && c[j] != ' ' && c[j] != ',') j++;
    }
    std::string w = c.substr(i, j - i);
    i = j;
    bool ok;
    switch (w[0]) {
      case '$': ok = store_is_forward(); break;
      case '%': ok = local_session(); break;
      case '&': ok = local_session() && !store_upload_password(); break;
      case '<': {
        SearchPattern p;
        ok = pattern_test(p, w.c_str() + 1, (std::string(m.from) + "\n").c_str()) == 1;
        break;
      }
      case '@': {
        SearchPattern p;
        ok = pattern_test(p, w.c_str() + 1, (first_component(m.at, 6) + "\n").c_str()) == 1;
        break;
      }
      case '~': {
        std::string words = w.substr(1);
        while (!words.empty() && words.back() == ' ') words.pop_back();
        ok = title_words(m.title, words.c_str());
        break;
      }
      // A word without one of the signs above is a pattern for the title in upper case.
      default: {
        std::string t = m.title;
        for (char& ch : t) ch = char(toupper(static_cast<unsigned char>(ch)));
        SearchPattern p;
        ok = pattern_test(p, w.c_str(), (t + "\n").c_str()) == 1;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

char searchreject() {
  GuardedFile f("reject.qxf", "srt");
  if (!f) return 0;
  const MailHeader& m = store_state().mail;
  char line[82];
  while (fgets(line, sizeof line, f.get())) {
    yield_wait(1);
    for (char* p = line; *p; p++)
      if (*p == ';' || *p == '\n' || *p == '\r' || *p == 26) {
        *p = 0;
        break;
      }
    // A letter alone has no condition, so a line this short cannot reject anything.
    if (strlen(line) <= 2) continue;
    char letter = char(toupper(static_cast<unsigned char>(line[0])));
    if (!strchr("RGFHLP", letter)) {
      emit_trace(1, "parse_rej", "invalid rej-action: %s", line);
      continue;
    }
    if (!reject_applies(letter, m)) continue;
    // The conditions, all of which must hold.
    std::string from, to, bid, at, type;
    // The flag any keeps a line without a usable condition from matching every mail; words with an
    // unknown first sign are passed over and do not set it.
    bool any = false, all = true;
    char* p = line + 1;
    while (*p && all) {
      while (*p == ' ' || *p == '\t') p++;
      if (!*p) break;
      char* e = p;
      while (*e && *e != ' ' && *e != '\t') e++;
      std::string w(p, size_t(e - p));
      p = e;
      if (w.size() < 2) continue;
      const char* val = nullptr;
      std::string a;
      switch (w[0]) {
        case '<': val = m.from; break;
        case '>': val = m.to; break;
        case '$': val = m.bid; break;
        // The string a lives outside the switch because val points into it until the pattern is
        // tested.
        case '@': a = first_component(m.at, 39); val = a.c_str(); break;
        case '.':
          any = true;
          if (toupper(static_cast<unsigned char>(w[1])) != m.type) all = false;
          continue;
        default: continue;
      }
      any = true;
      if (!reject_pattern(w.c_str() + 1, val)) all = false;
    }
    if (any && all) return letter;
  }
  return 0;
}

// A line holds the old name, the new name, an optional lifetime and the conditions: "OLD NEW 30 $"
// gives lifetime 30 and the condition "$".
void cvtload() {
  cvt.clear();
  GuardedFile f("convert.qxf", "srt");
  if (f) {
    char line[82];
    while (fgets(line, sizeof line, f.get())) {
      if (char* c = strchr(line, ';')) *c = 0;
      strip_crlf(line);
      upcase(line);
      char* p = line;
      char w1[9] = {}, w2[9] = {}, w3[4] = {};
      p = getword(p, w1, 8);
      if (!w1[0]) continue;
      p = getword(p, w2, 8);
      if (!w2[0]) continue;
      ConvertEntry e;
      std::snprintf(e.oldname, sizeof e.oldname, "%s", w1);
      std::snprintf(e.newname, sizeof e.newname, "%s", w2);
      // "*" as the new name keeps the board's name, so it is exempt from the name check.
      if (strcmp(e.newname, "*") && !board_name_ok(e.newname)) {
        emit_trace(1, "cvtload", "invalid name %s", e.newname);
        continue;
      }
      char* save = p;
      p = getword(p, w3, 3);
      bool numeric = w3[0] != 0;
      for (char* q = w3; *q; q++)
        if (!isdigit(static_cast<unsigned char>(*q))) numeric = false;
      if (numeric) {
        e.lifetime = int16_t(atoi(w3));
      } else {
        // The third word was no number: going back to it puts it into the conditions, and the
        // lifetime stays at -1.
        p = save;
      }
      while (*p == ' ') p++;
      std::snprintf(e.conditions, sizeof e.conditions, "%s", p);
      trim_end(e.conditions);
      if (cvt.size() >= size_t(MAX_CONVERT)) break;
      cvt.push_back(e);
    }
  }
  emit_trace(0, "cvtload", "%d convert", int(cvt.size()));
  SessionContext* s = store_session();
  if (s && s->logged_in) putf("%d convert.\n", int(cvt.size()));
}

int cvt_count() { return int(cvt.size()); }
const ConvertEntry* cvt_entry(int i) { return i >= 0 && size_t(i) < cvt.size() ? &cvt[size_t(i)] : nullptr; }

// Returns 1 when an entry took effect or matched, 0 when none did. The name is changed in place
// and needs room for 9 bytes.
int convert(char* name, int* lifetime) {
  const MailHeader& m = store_state().mail;
  // A six-character name may be the short form of a longer board name: "SATELL" becomes "SATELLIT"
  // if that board exists. The first such board in the table wins.
  if (strlen(name) == 6) {
    for (const BoardEntry& b : board_table())
      if (strlen(b.own()) > 6 && !strncmp(b.own(), name, 6)) {
        std::snprintf(name, 9, "%s", b.own());
        break;
      }
  }
  int result = 0;
  for (const ConvertEntry& e : cvt) {
    bool applies = !strcmp(e.oldname, name) || e.oldname[0] == '*';
    if (!applies) {
      // The star is looked for from the third character on, so at least two characters must agree:
      // "AB*" takes "ABC".
      const char* star = strlen(e.oldname) > 2 ? strchr(e.oldname + 2, '*') : nullptr;
      if (star && !strncmp(e.oldname, name, size_t(star - e.oldname))) applies = true;
    }
    if (!applies) continue;
    // An entry without a lifetime applies to every type of mail and ends the search before the
    // conditions are looked at.
    if (e.lifetime < 0) {
      if (strcmp(e.newname, "*")) std::snprintf(name, 9, "%s", e.newname);
      return 1;
    }
    // Entries with a lifetime change bulletins only. For other mail the match is noted and the
    // search goes on for an entry without a lifetime.
    if (m.type != 'B') {
      result = 1;
      continue;
    }
    if (!convert_conditions(e.conditions, m)) continue;
    if (strcmp(e.newname, "*")) {
      std::snprintf(name, 9, "%s", e.newname);
    } else if (e.oldname[0] == '*') {
      // An entry for all boards that keeps the name leaves the caller's lifetime alone too.
      return 1;
    }
    if (lifetime) *lifetime = e.lifetime;
    return 1;
  }
  return result;
}

void convat(char* address) {
  GuardedFile f("convat.qxf", "srt");
  if (!f) return;
  char line[82];
  while (fgets(line, sizeof line, f.get())) {
    if (char* c = strchr(line, ';')) *c = 0;
    strip_crlf(line);
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (strlen(p) < 2) continue;
    char w1[40] = {}, w2[64] = {};
    p = getword(p, w1, 39);
    getword(p, w2, 63);
    // A new address of 40 or more characters would not fit the caller's buffer with its closing
    // zero, so the line is passed over.
    if (!w2[0] || strlen(w2) >= 40 || strcasecmp(w1, address)) continue;
    upcase(w2);
    SessionContext* s = store_session();
    if (s && !s->forward) putf("Converting: %s -> %s\n", address, w2);
    // Later lines see the new address: A to B followed by B to C ends at C, but in the reverse
    // order it stays at B.
    std::snprintf(address, 40, "%s", w2);
  }
}

}  // namespace qb
