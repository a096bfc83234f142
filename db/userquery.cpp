// Queries on user records by call (NEWCALL chains, the fields other
// modules read, what is learned from received mail).
#include "db/userquery.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"

namespace qb {

namespace {

// Changes s in place, byte by byte; the cast to unsigned char keeps toupper defined for bytes
// above 127.
void upcase(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

// out holds the first six characters of call even when 0 is returned. When A moved to B and B has
// no NEWCALL, one step is made and the result is 1 with B.
int get_newcall(const char* call, char* out) {
  note_function("get_newcall");
  std::snprintf(out, 7, "%.6s", call ? call : "");
  if (!call || std::strlen(call) > 6) return 0;
  std::string start = call;
  upcase(start);
  std::string cur = start;
  int steps = 0;
  // Only a return to the start is recognised as a loop. A ring further on, such as A to B to C to
  // B, ends at the limit of 20 steps and gives 0.
  while (steps < 20) {
    user_t u;
    // The final call needs no record of its own: when it cannot be loaded the chain simply ends
    // there.
    if (!callsign_ok(cur.c_str()) || !loaduser(cur.c_str(), u, 0) || !u.newcall[0]) break;
    cur = std::string(u.newcall).substr(0, 6);
    ++steps;
    if (cur == start) {
      emit_trace(2, "get_newcall", "loop %s", start.c_str());
      return 0;
    }
  }
  if (steps >= 1 && steps < 20) {
    std::snprintf(out, 7, "%s", cur.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Queries

namespace {

// Loads without create, so a query never adds a record.
bool load_other(const char* call, user_t& u) {
  std::string c = call ? call : "";
  upcase(c);
  return callsign_ok(c.c_str()) && loaduser(c.c_str(), u, 0);
}

}  // namespace

int user_readlock(const char* call) {
  user_t u;
  return load_other(call, u) ? u.readlock : 0;
}

long user_fwddelay(const char* call) {
  user_t u;
  return load_other(call, u) ? static_cast<long>(u.fdelay) * 60 : 0;
}

std::string user_ufwd(const char* call) {
  user_t u;
  // A first byte of 1 marks PASSIVE and is not a connect path.
  if (!load_other(call, u) || u.ufwd[0] == 1) return "";
  return u.ufwd;
}

int64_t user_mybbstime(const char* call) {
  user_t u;
  return load_other(call, u) ? u.mybbstime : 0;
}

int user_fbbcheckmode(const char* call) {
  user_t u;
  return load_other(call, u) ? u.fbbcheckmode : 0;
}

std::string user_name(const char* call) {
  user_t u;
  return load_other(call, u) ? u.name : "";
}

std::string user_mybbs(const char* call, int* own) {
  user_t u;
  if (own) *own = 0;
  if (!load_other(call, u)) return "";
  if (own) *own = is_ownbox(u.mybbs) == 1;
  return u.mybbs;
}

void user_learn(const char* call, const char* name, const char* qth, const char* zip) {
  user_t u;
  if (!load_other(call, u)) return;
  bool changed = false;
  // A name too long for the field is left out, not cut.
  if (name && *name && !u.name[0] && std::strlen(name) <= 14) {
    std::snprintf(u.name, sizeof u.name, "%s", name);
    changed = true;
  }
  // "?" counts as not set.
  if (qth && *qth && !u.qthset && (!u.qth[0] || !std::strcmp(u.qth, "?")) && std::strlen(qth) <= 30) {
    std::snprintf(u.qth, sizeof u.qth, "%s", qth);
    changed = true;
  }
  if (zip && *zip && !u.zipset && (!u.zip[0] || !std::strcmp(u.zip, "?")) && std::strlen(zip) <= 8) {
    std::snprintf(u.zip, sizeof u.zip, "%s", zip);
    changed = true;
  }
  if (changed) (void)storeuser(u);   // traced; learnt again from the next mail
}

void user_learn_home(const char* call, const char* address) {
  user_t u;
  if (!address || !*address || !load_other(call, u) || u.mybbsset) return;
  // An unchanged address returns before the write, so mybbstime stays at the time the home was
  // last changed.
  if (!std::strcmp(u.mybbs, address)) return;
  // An address that does not fit is reduced to its call, as a cut address would name no box.
  std::snprintf(u.mybbs, sizeof u.mybbs, "%s", std::strlen(address) >= sizeof u.mybbs ? callpart(address) : address);
  u.mybbstime = static_cast<uint32_t>(utcnow());
  (void)storeuser(u);   // traced; learnt again from the next mail
}

}  // namespace qb
