// The routing decision: which partners get a message, from the destination
// table, the recipient's home BBS, the address conversion table and the
// routes learned in the H-address database.
#include <cctype>
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "db/hadr.h"
#include "db/users.h"
#include "forward/forward.h"
#include "store/filters.h"
#include "store/storestate.h"

namespace qb {

namespace {

// Decides who gets a message by trying one address after another: as given, converted by convat,
// then the recipient's home BBS. weiterleiten stops at the first non-zero result of weiterleiten4,
// which matches the address against learned routes and the destination table and writes the chosen
// calls to list, each followed by a blank. The results are 0 for no route, 1 for partners from the
// table, 2 for mail that stays here and 4 for a learned route. The at buffer is input and output
// and must hold AT_SIZE bytes.
inline constexpr size_t AT_SIZE = 40;

void set_at(char* at, const std::string& v) { std::snprintf(at, AT_SIZE, "%s", v.c_str()); }

// First part of an address (up to the first "."), without the SSID when it
// holds the box's callsign.
std::string first_part(const std::string& a) {
  std::string f = a.substr(0, a.find('.'));
  // Only the box's own call loses its SSID, so that comparisons with boxcall succeed; other calls
  // keep theirs.
  if (params.boxcall[0] && f.find(params.boxcall) != std::string::npos) f = f.substr(0, f.find('-'));
  return f;
}

bool is_call(const std::string& w) { return !w.empty() && w.size() <= 6 && callsign_ok(w.c_str()); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Removes the part of an address shared with the box's own. With own address "BOX.#AA.BBB.EU",
// "XYZ.#CC.BBB.EU" shares the last 7 characters; the search starts at index 6, finds the "." at 7
// and leaves "XYZ.#CC". A fully equal address keeps its first part.
std::string strip_hadr(const std::string& word) {
  const char* own = params.boxaddress;
  size_t wl = word.size(), ol = std::strlen(own);
  size_t n = 0;
  while (n < wl && n < ol &&
         std::toupper(static_cast<unsigned char>(word[wl - 1 - n])) ==
             std::toupper(static_cast<unsigned char>(own[ol - 1 - n])))
    n++;
  // From just before the common tail on to the next ".", or the end.
  size_t from = wl - n == 0 ? 0 : wl - n - 1;
  size_t dot = word.find('.', from);
  return dot == std::string::npos ? word : word.substr(0, dot);
}

// 0 is unusable, 1 starts with a callsign, 2 with another word. The limit of 39 leaves room for
// the terminator in AT_SIZE.
int address_kind(const char* address) {
  std::string a = address ? address : "";
  if (a.size() < 2 || a.size() > 39) return 0;
  std::string f = first_part(a);
  if (f.size() > 6) return 0;
  return is_call(f) ? 1 : 2;
}

int weiterleiten4(int mode, const char* to, char* at, std::string& list, int level) {
  note_function("weiterleiten");
  list.clear();
  std::string recipient = to ? to : "";
  bool personal = is_call(recipient);
  std::string A = at;
  int kind = address_kind(A.c_str());
  if (!A.empty() && kind == 0) return 0;
  // Personal mail needs a callsign as its first address part; an area alone is refused.
  if (personal && kind == 2) return 0;
  std::string F = first_part(A);
  // Mail forwarded to this box has arrived, so the address is dropped and the recipient's home BBS
  // can take its place below.
  if (is_call(F) && F == params.boxcall && store_is_forward()) A.clear();
  bool known_here = false;
  // Mode 0 asks the user database only when the address is missing. Mode 1 also stores a given
  // address as the home BBS of a user who has none.
  if (personal && (A.empty() || mode != 0)) {
    user_t u;
    if (loaduser(recipient.c_str(), u, 0)) {
      known_here = true;
      if (A.empty()) {
        A = u.mybbs;
      } else if (mode == 1 && !u.mybbs[0]) {
        std::snprintf(u.mybbs, sizeof u.mybbs, "%s", A.c_str());
        u.mybbstime = uint32_t(utcnow());
        (void)storeuser(u);   // traced; the address is used for this mail anyway
      }
    }
    if (!A.empty()) set_at(at, A);
  }
  // A personal mail without any address for a user of this box is stored
  // in that user's board: it is mail for this box.
  if (A.empty()) return personal && !known_here ? 0 : 2;
  F = first_part(A);
  std::string X, T;
  if (is_call(F)) {
    if (F == params.boxcall) return 2;
    char buf[AT_SIZE];
    std::snprintf(buf, sizeof buf, "%s", F.c_str());
    expand_hadr(buf, level);
    X = buf;
    // Only an expansion with a "." replaces the caller's address; otherwise the original one is
    // used.
    if (X.find('.') != std::string::npos) set_at(at, X);
    else X = A;
    X = strip_hadr(X);
    size_t d = X.find('.');
    // T is the area part from the first ".": "XYZ.#CC" gives ".#CC".
    T = d == std::string::npos ? X : X.substr(d);
  } else {
    F.clear();
    X = A;
    T = A;
  }
  // Bulletins can have a table entry for their own name, "*" and up to 8 characters; personal mail
  // gets no such key.
  std::string K = personal ? "" : "*" + recipient.substr(0, 8);
  auto tables = fwd_tables();   // one consistent set for the whole decision
  const ForwardTables& t = *tables;
  size_t best = 0;
  PartnerSet route, starset;
  bool have_route = false, have_star = false;
  std::string starF = F.empty() ? "" : "*" + F;
  for (const auto& d : t.destinations) {
    const std::string& name = d.name;
    bool has = !d.partners.empty();
    if (!K.empty() && name == K && has) {
      starset = d.partners;
      have_star = true;
    } else if (!F.empty() && name == starF) {
      starset = d.partners;
      have_star = true;
    }
    // The longest matching name wins: for ".#CC.BBB", ".BBB" sets best to 4 and ".#CC.BBB" then
    // replaces it with 8. An exact call sets 39, which no matching name can exceed. The size test
    // also ensures that name[0] exists.
    if (name.size() > best && has) {
      if (!F.empty() && name == F) {
        route = d.partners;
        have_route = true;
        best = 39;
      } else if (!T.empty() &&
                 (name == T || (name.size() < T.size() && (name[0] == '.' || address_kind(name.c_str()) == 1) &&
                                ends_with(T, name)))) {
        route = d.partners;
        have_route = true;
        best = name.size();
      }
    }
  }
  // Routes learned from the H-address database.
  if (!F.empty() && hadr_open()) {
    hadr_t r;
    uint32_t n = hadr_lookup(F.c_str(), r, 0);
    hadr_close();
    if (n) {
      bool ignored = std::strstr(params.boxaddress, "DLNET") && std::strstr(r.address, "DLNET");
      int64_t now = utcnow();
      // A learned route counts for just under three days (259200 seconds) and not when its time
      // lies ahead. If its call is a partner, it goes before anything found in the table.
      if (!ignored && r.routequality > 0 && r.routequality < 32767 && r.routetime <= now &&
          now - r.routetime <= 259199 && r.routecall[0]) {
        list = std::string(r.routecall) + " ";
        if (t.partner_of(r.routecall) >= 0) return 4;
      }
    }
  }
  if (!have_route || route.empty()) {
    std::string x = X.substr(0, X.find('.'));
    if (x.empty()) return 0;
    for (const auto& d : t.destinations) {
      const std::string& name = d.name;
      bool has = !d.partners.empty();
      if (name == "**") {
        // "**" is the last resort: it is taken only while no prefix has matched, and a later
        // prefix match replaces it.
        if (best == 0 && has) {
          route = d.partners;
          have_route = true;
        }
        continue;
      }
      size_t star = name.find('*');
      if (star == std::string::npos || star == 0) continue;
      std::string prefix = name.substr(0, star);
      // Patterns such as "A*" and "ABC*" match the start of the address; for "ABC1" the second
      // wins with length 3 over 1.
      if (x.compare(0, prefix.size(), prefix) == 0 && prefix.size() > best && has) {
        route = d.partners;
        have_route = true;
        best = prefix.size();
      }
    }
    // Partners from a star entry alone are not enough; without a route the result is 0.
    if (!have_route || route.empty()) return 0;
  }
  for (size_t i = 0; i < t.partners.size(); i++) {
    bool in_star = have_star && starset.has(i);
    bool in_route = route.has(i) && !in_star;
    if (!in_route && !in_star) continue;
    const ForwardPartner& p = t.partners[i];
    // Personal mail goes to all partners found. For bulletins, option R reverses the choice:
    // partners with it are served only through a star entry, those without it only through the
    // route. Going by partner index lists each one once.
    bool take = personal || (in_star && p.has_option('R')) || (!in_star && !p.has_option('R'));
    if (take) list += p.call + " ";
  }
  return list.empty() ? 0 : 1;
}

int weiterleiten(int mode, const char* to, char* at, std::string& list) {
  int r = weiterleiten4(mode, to, at, list, 2);
  if (r) return r;
  if (address_kind(at)) {
    char saved[AT_SIZE];
    std::snprintf(saved, sizeof saved, "%s", at);
    convat(at);
    // An address that convat left alone needs no second try.
    if (std::strcmp(saved, at) != 0) {
      r = weiterleiten4(mode, to, at, list, 3);
      if (r) return r;
    }
    // The conversion brought no route, so the address from before it is put back for the next try
    // and for the caller.
    std::snprintf(at, AT_SIZE, "%s", saved);
  }
  std::string recipient = to ? to : "";
  if (is_call(recipient)) {
    user_t u;
    // Last try: the stored home BBS stands in for the given address, which is put back if this
    // fails too.
    if (loaduser(recipient.c_str(), u, 0) && u.mybbs[0]) {
      char saved[AT_SIZE];
      std::snprintf(saved, sizeof saved, "%s", at);
      std::snprintf(at, AT_SIZE, "%s", u.mybbs);
      r = weiterleiten4(mode, to, at, list, 3);
      if (r) return r;
      std::snprintf(at, AT_SIZE, "%s", saved);
    }
  }
  // A failed try may have left a call in the list, and 0 must come with an empty one.
  list.clear();
  return 0;
}

}  // namespace qb
