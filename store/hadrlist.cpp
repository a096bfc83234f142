/*
 * Answers the commands on box addresses from two sources, the records of the address database and
 * the routes of the forward service. showpath parses the options and either hands over to
 * browse_hadr or edit_hadr, or prints the route and, if asked, the record through show_hadr. The
 * options reach show_hadr and browse_hadr through the session's opt_plus, so they must have been
 * parsed before. Single lookups stand between hadr_open and hadr_close, and record number 0 means
 * that the address is not known.
 */
#include "store/hadrlist.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "db/hadr.h"
#include "db/userquery.h"
#include "store/storestate.h"

namespace qb {

namespace {

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

}  // namespace

// Prints nothing when the database cannot be opened or has no such address. The record is held in
// r, so the database is closed before the output begins.
void show_hadr(const char* address) {
  if (!hadr_open()) return;
  hadr_t r;
  uint32_t n = hadr_lookup(address, r, 0);
  hadr_close();
  if (!n) return;
  putf("\nH-Addr:      %s\n", r.address);
  putf("R-Header:    %s\n", r.header);
  if (r.lastbid[0]) putf("Last BID:    %s\n", r.lastbid);
  if (r.lastboard[0]) putf("Last Board:  %s\n", r.lastboard);
  if (r.lastuser[0]) putf("Last User:   %s\n", r.lastuser);
  putf("Header Date: %s\n", format_date(r.headerdate, 12));
  if (r.sysop[0]) {
    std::string name = user_name(r.sysop);
    std::string nm = !name.empty() ? strformat("(%s) ", name.c_str()) : "";
    putf("Sysop:       %s %s\n", r.sysop, nm.c_str());
  }
  if (r.hwtype[0] && r.hwaddress[0]) putf("HW-Address:  %s: %s\n", r.hwtype, r.hwaddress);
  if (r.version && r.versiontext[0] && r.versiondate)
    putf("BVersion:    %ld %s (%s)\n", long(r.version), r.versiontext, format_date(r.versiondate, 12));
  if (r.bulletins) putf("Bulletins:   %ld\n", long(r.bulletins));
  if (r.usermails) putf("Usermails:   %ld\n", long(r.usermails));
  // The smallest delay over all used slots is the zero point of the +Delay column: delays of 300
  // and 420 show as 0 and 120. Neighbours that are no partners count here too, so no printed row
  // need be at zero.
  int32_t mindelay = INT32_MAX;
  for (int i = 0; i < HADR_SLOTS; i++)
    if (r.neighbour[i][0] && r.delay[i] < mindelay) mindelay = r.delay[i];
  bool heading = false;
  int64_t now = utcnow();
  for (int i = 0; i < HADR_SLOTS; i++) {
    // Only present partners are listed, and the heading waits for the first of them, so a record
    // without any prints no table.
    if (!r.neighbour[i][0] || !forward_service().is_partner(r.neighbour[i])) continue;
    if (!heading) putf("Neighbour Count Update +Delay Hops\n");
    heading = true;
    std::string up = durationstr(now - r.lastupdate[i], 0);
    std::string dl = durationstr(r.delay[i] - mindelay, 0);
    putf("%-9s%6d%7s%7s%5d\n", r.neighbour[i], r.count[i], up.c_str(), dl.c_str(), r.hops[i]);
  }
  SessionContext* s = store_session();
  if (s && (s->opt_plus & opt_bit('R')) && r.routetime)
    putf("WPROT Routing Info:\n%-6.6s hops: %d, quality: %ld (%s)\n", r.routecall, r.routehops,
         long(r.routequality), format_date(r.routetime, 12));
}

// Carries out one change per call: if several options are given, the first in the order D, W, H,
// A, T wins. An unknown address can only be added, with A.
void edit_hadr(uint32_t options, char* text) {
  char word[40] = {};
  char* rest = getword(text, word, 39);
  upcase(word);
  if (!hadr_open()) return;
  hadr_t r;
  uint32_t n = hadr_lookup(word, r, 0);
  int64_t now = utcnow();
  if (n) {
    if (options & opt_bit('D')) {
      // An emptied address is what marks a record as deleted; browse_hadr passes over such
      // records.
      r.address[0] = r.header[0] = 0;
    } else if (options & opt_bit('W')) {
      r.routetime = r.routespare = 0;
      format_cut(r.routecall, sizeof r.routecall, "%.6s", word);
      r.version = 10;
      r.routehops = 1;
      r.routequality = 0;
    } else if (options & opt_bit('H')) {
      format_cut(r.header, 61, "%s", rest);
      r.headerdate = int32_t(now);
    } else if (options & opt_bit('A')) {
      format_cut(r.address, sizeof r.address, "%s", word);
      r.headerdate = int32_t(now);
    } else if (options & opt_bit('T')) {
      int64_t t = parsedate(rest);
      // A date that cannot be parsed leaves the header date as it was.
      if (t) r.headerdate = int32_t(t);
    }
    if (!hadr_write(n, r)) putf("edit_hadr: %s not written.\n", word);
  } else if (options & opt_bit('A')) {
    if (hadr_lookup(word, r, 1)) {
      r.headerdate = int32_t(now);
      if (!hadr_write(hadr_lookup(word, r, 0), r)) putf("edit_hadr: %s not written.\n", word);
    }
  } else {
    putf("edit_hadr: %s not found.\n", word);
  }
  hadr_close();
  // show_hadr opens the database itself, hence the close just before. It shows the stored record,
  // so the user sees what really came of the edit.
  show_hadr(word);
}

// With mode 0 this is a short check that speaks only when there is no route and reads no options.
// Mode 1 prints the route, and the record with option A; mode 2 prints both.
void showpath(char* text, int mode) {
  SessionContext* s = store_session();
  uint32_t opt = 0;
  if (mode && s) {
    parse_options(*s, text);
    opt = s->opt_plus;
    if (opt & opt_bit('S')) {
      browse_hadr(text);
      return;
    }
    // Without sysop rights option E is ignored and the text is treated as an address.
    if ((opt & opt_bit('E')) && s->sysop) {
      edit_hadr(opt, text);
      return;
    }
  }
  while (*text == '@' || *text == ' ') text++;
  if (!*text) {
    if (mode) putf("%s", ms(Msg::GiveBoxAddress).c_str());
    return;
  }
  char at[40];
  format_cut(at, sizeof at, "%s", text);
  cut_at(at, ' ');
  upcase(at);
  std::string fwdlist;
  // The result is 0 for no route, 2 for this box, and 1 or 4 for the partners in fwdlist, where 4
  // stands for active routing.
  int route = forward_service().route(0, "", at, fwdlist);
  if (mode || route == 0) putf(ms(Msg::RouteTo), at);
  if (route == 0) {
    putf("%s", ms(Msg::RouteNone).c_str());
  } else if ((route == 1 || route == 4) && mode) {
    putf("%s", ms(Msg::RouteForwardTo).c_str());
    // A list of more than 37 characters gets a line of its own.
    if (fwdlist.size() > 37) putf(":\n");
    putf("%s%s\n", fwdlist.c_str(), route == 4 ? " (Active Routing)" : "");
  } else if (route == 2 && mode) {
    putf("%s", ms(Msg::RouteThisBox).c_str());
  }
  if (mode == 2 || (mode == 1 && (opt & opt_bit('A')))) show_hadr(at);
}

// Lists the records whose header or address contains the text, or all of them for an empty text.
// Option P leaves out the search in the headers, H the search in the addresses, and C prints only
// the totals.
void browse_hadr(char* text) {
  while (*text == ' ') text++;
  // The address is compared with strstr, which heeds case, so the text must be in upper case; the
  // header search ignores case.
  upcase(text);
  trim_end(text);
  SessionContext* s = store_session();
  uint32_t opt = s ? s->opt_plus : 0;
  HadrRecords file;
  if (!file.ok()) return;
  uint32_t n = file.count();
  unsigned searched = 0, found = 0;
  if (!(opt & opt_bit('C'))) putf("Mails Since Address%s", (opt & opt_bit('H')) ? "                Header\n" : "/Header\n");
  int64_t now = utcnow();
  // Records are counted from 1, in keeping with 0 as the answer for an unknown address.
  for (uint32_t i = 1; i < n; i++) {
    hadr_t r;
    if (!file.read(i, r)) break;
    if (!r.address[0]) continue;
    searched++;
    bool match = !*text;
    if (!match) {
      if (!(opt & opt_bit('P')) && findnocase(static_cast<const char*>(r.header), text)) match = true;
      if (!(opt & opt_bit('H')) && strstr(r.address, text)) match = true;
    }
    if (!match) continue;
    found++;
    if (opt & opt_bit('C')) continue;
    // Until the subtraction below, age holds the latest update time among the used slots, not a
    // span.
    int64_t age = 0;
    for (int k = 0; k < HADR_SLOTS; k++)
      if (r.neighbour[k][0] && r.lastupdate[k] > age) age = r.lastupdate[k];
    std::string d = durationstr(now - age, 1);
    if (opt & opt_bit('H'))
      putf("%5ld%5s: %-22.22s %1.44s\n", long(r.bulletins + r.usermails), d.c_str(), r.address, r.header);
    else
      putf("%5ld%5s: %-39s\n            %1.44s\n", long(r.bulletins + r.usermails), d.c_str(), r.address, r.header);
    if (check_abort()) break;
    yield_wait(1);
  }
  putf("\n%u searched, %u found.\n", searched, found);
}

// Sets the configured route against the partners with the fewest hops in the address record. An
// address without a route, or of this box, is answered at once, as there is nothing to compare.
void fwdcheck(char* text) {
  SessionContext* s = store_session();
  if (s) parse_options(*s, text);
  // "DL1ABC@DB0XYZ.#NRW.DEU.EU" and "DL1ABC @ DB0XYZ" name the box after "@".
  if (char* at = std::strrchr(text, '@')) text = at + 1;
  while (*text == ' ') text++;
  if (!*text) return;
  char at[40];
  format_cut(at, sizeof at, "%s", text);
  cut_at(at, ' ');
  upcase(at);
  std::string fwdlist;
  int route = forward_service().route(0, "", at, fwdlist);
  if (route == 0) {
    putf("%s ", at);
    putf("%s", ms(Msg::RouteNone).c_str());
    return;
  }
  if (route == 2) {
    putf("%s ", at);
    putf("%s", ms(Msg::RouteThisBox).c_str());
    return;
  }
  if (!hadr_open()) return;
  hadr_t r;
  uint32_t n = hadr_lookup(at, r, 0);
  hadr_close();
  std::string best;
  if (n) {
    putf("Fwd-Check:        %s (%s)\n\n", at, r.address);
    // Two passes: the first finds the fewest hops among the partners, the second collects every
    // partner with that number. Hops of 2, 1 and 1 give the second and third.
    int low = INT32_MAX;
    for (int i = 0; i < HADR_SLOTS; i++)
      if (r.neighbour[i][0] && forward_service().is_partner(r.neighbour[i]) && r.hops[i] < low)
        low = r.hops[i];
    for (int i = 0; i < HADR_SLOTS; i++)
      if (r.neighbour[i][0] && forward_service().is_partner(r.neighbour[i]) && r.hops[i] == low) {
        if (!best.empty()) best += " ";
        best += r.neighbour[i];
      }
  }
  putf("Current Routing:        %s\n", fwdlist.c_str());
  putf("Possible best Routing:  %s\n", best.c_str());
  // The route list may end in a blank, so both forms are compared before a change is suggested.
  if (best + " " != fwdlist && best != fwdlist) putf("\nChange fwd.qxf or switch on autorouter!\n");
}

}  // namespace qb
