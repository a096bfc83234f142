// White pages and E/M facts: queued per partner when they arise here, sent
// as one white-pages mail at a forward connection, and read from the mail
// and E/M messages that partners send. Facts change other users' home BBS,
// the box's routes and stored bulletins, so they are taken only from mail
// that a listed partner forwarded (or that the sysop imported), and a fact
// known by its BID is neither applied nor passed on again.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/users.h"
#include "forward/forward.h"
#include "forward/wp.h"
#include "session/alter.h"
#include "session/login.h"
#include "store/bidlist.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/storestate.h"

namespace qb {

namespace {

constexpr long WP_QUEUE_MAX = 200000;   // a larger queue is dropped unread
constexpr int WP_MAIL_LINES = 50;       // more waiting lines: a mail at once
constexpr int64_t WP_MAIL_PERIOD = 1800;
constexpr int64_t OWN_ROUTE_PERIOD = 18000;

int64_t last_own_route = 0;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool contains_call(const std::string& line, const std::string& call) {
  std::string l = upper(line), c = upper(call) + " ";
  return l.find(c) != std::string::npos;
}

bool file_holds_line(const std::string& path, const std::string& line) {
  FILE* f = s_fopen(path.c_str(), "srt");
  if (!f) return false;
  char buf[320];
  bool found = false;
  while (!found && std::fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    found = l == line;
  }
  s_fclose(f);
  return found;
}

// True when the queue already holds this line (a fact is queued once),
// also while the queue is taken away to be sent.
bool queued_already(const std::string& queue, const std::string& line) {
  return file_holds_line(queue, line) || file_holds_line(queue_work_name(queue), line);
}

// The white-pages stores of the user record: each only when none is set.
void store_personal(const WpFact& f) {
  user_t u;
  if (!loaduser(f.call.c_str(), u, 0)) return;
  bool changed = false;
  auto take = [&](const std::string& v, char* field, size_t size, uint8_t& set) {
    if (v.empty() || v == "?" || set || field[0]) return;
    std::snprintf(field, size, "%s", v.c_str());
    changed = true;
  };
  take(f.name, u.name, sizeof u.name, u.nameset);
  take(f.qth, u.qth, sizeof u.qth, u.qthset);
  take(f.zip, u.zip, sizeof u.zip, u.zipset);
  if (changed) (void)storeuser(u);   // traced; learnt again from the next entry
}

// The message a BID reference ("BOARD/FILENAME") names, made current.
bool select_by_reference(const std::string& ref) {
  size_t slash = ref.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string board = ref.substr(0, slash), file = ref.substr(slash + 1);
  if (!selectboard(board.c_str(), 1)) return false;
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  m = MailHeader{};
  std::snprintf(m.board, sizeof m.board, "%s", st.sel.name);
  std::snprintf(m.filename, sizeof m.filename, "%s", upper(file).c_str());
  set_board_paths(m, st.sel);
  FILE* f = s_fopen(m.filepath, "srb");
  if (!f) return false;
  char line[400] = {};
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  s_fclose(f);
  if (!ok) return false;
  char name[8];
  std::memcpy(name, m.filename, sizeof name);
  mbsend_parse_into(m, line, 0);
  std::memcpy(m.filename, name, sizeof name);
  return true;
}

// A remote erase may come from the sender of the message, or from the box
// whose BID the message carries. Anything else is a forged request.
bool erase_allowed(const MailHeader& m, const std::string& origin, const std::string& requester) {
  if (!requester.empty() && requester != "?" && upper(requester) == upper(m.from)) return true;
  if (!origin.empty() && upper(origin) == upper(m.from)) return true;
  return !origin.empty() && callsign_ok(origin.c_str()) && upper(m.bid).find(upper(origin)) != std::string::npos;
}

// The message in work and its board stay as they were while a fact about
// another message is carried out.
struct KeepCurrent {
  MailHeader mail = store_state().mail;
  BoardSelection sel = store_state().sel;
  ~KeepCurrent() {
    store_state().mail = mail;
    store_state().sel = sel;
  }
};

// The session's partner takes white-pages lines in this box's own format.
bool partner_speaks_wp(SessionContext* s) { return s && forward_service().partner_sid_has(s, 'W'); }

}  // namespace

void add_emfile(const char* line, const char* except, char kind, const char* to, const char* at) {
  note_function("add_emfile");
  StoreState& st = store_state();
  char saved_at[sizeof st.mail.at];
  std::memcpy(saved_at, st.mail.at, sizeof saved_at);
  char where[40];
  std::snprintf(where, sizeof where, "%s", at);
  std::string list;
  weiterleiten(0, to, where, list);
  std::memcpy(st.mail.at, saved_at, sizeof saved_at);
  list = list.substr(0, list.find('.'));
  auto tables = fwd_tables();
  size_t p = 0;
  while (p < list.size()) {
    while (p < list.size() && list[p] == ' ') p++;
    size_t e = list.find(' ', p);
    std::string call = list.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? list.size() : e;
    if (call.empty()) continue;
    call = upper(call.substr(0, 6));
    if (tables->partner_of(call.c_str()) < 0) continue;
    if (except && upper(except) == call) continue;
    if (contains_call(line, call)) continue;
    std::string queue = queue_name(static_cast<char>(std::tolower(static_cast<unsigned char>(kind))), call.c_str());
    if (queued_already(queue, line)) continue;
    fwd_queue_append(queue, std::string(line) + "\n");
    yield_wait(2);
  }
}

void wp_mybbs_entry(const char* call, const char* bid, int64_t time, const char* address, const char* setter,
                    int hops, const char* name, const char* zip, const char* qth) {
  const char* except = store_session() ? store_session()->call : "";
  add_emfile(em_line_m(call, bid, address, time).c_str(), except, 'M', "M", "$EM");
  WpFact f;
  f.call = call;
  f.address = address;
  f.bid = bid;
  f.time = time;
  f.setter = setter && *setter ? setter : "?";
  f.hops = hops;
  f.name = name && *name ? name : "?";
  f.zip = zip && *zip ? zip : "?";
  f.qth = qth && *qth ? qth : "?";
  add_emfile(wp_line_m(f).c_str(), except, 'W', "M", "$WP");
}

void wp_erase_entry(const char* area, const char* origin, const char* bid, const char* target,
                    const char* requester, int hops, const char* text, const char* except) {
  WpFact f;
  f.address = area;
  f.call = origin;
  f.bid = bid;
  f.target = target;
  f.setter = requester;
  f.hops = hops;
  f.text = text && *text ? text : "?";
  add_emfile(wp_line_e(f).c_str(), except, 'W', "E", "$WP");
}

bool wp_route_entry(const WpFact& route, const char* except) {
  WpFact r = route;
  r.quality = wp_route_quality(route.quality, route.hops);
  std::string box = callpart(r.call.c_str());
  if (upper(box) != upper(params.boxcall)) {
    RouteInfo ri;
    std::snprintf(ri.target, sizeof ri.target, "%s", box.c_str());
    ri.time = r.time;
    ri.hops = r.hops;
    ri.quality = static_cast<int32_t>(r.quality);
    ri.version = static_cast<int32_t>(r.version);
    SessionContext* s = store_session();
    if (!route_update_hadr(ri, s ? s->call : "")) return false;
  }
  add_emfile(wp_line_r(r).c_str(), except, 'W', "R", "$WP");
  return true;
}

void wp_own_route() {
  int64_t now = utcnow();
  if (last_own_route && now - last_own_route < OWN_ROUTE_PERIOD) return;
  last_own_route = now;
  WpFact r;
  r.call = params.boxaddress;
  r.version = 10;
  r.hops = 0;
  r.quality = 0;
  r.time = now % OWN_ROUTE_PERIOD == 0 ? now + 1 : now;
  wp_route_entry(r, "");
}

int gen_wpmail(const char* call, bool partner_has_w) {
  note_function("gen_wpmail");
  if (named_lock_test("purgereorg")) return 0;
  // The boards white-pages mail is stored in (for its partners' and ours).
  for (const char* board : {"WP", "W"}) {
    // Exact names: "W" must not be taken for the board "WP" it begins.
    int r = mkboard("/", board, 1);
    if (r != 0 && r != 3) emit_trace(2, "gen_wpmail", "board %s not created (%d)", board, r);
  }
  std::string queue = queue_name('w', call);
  if (fsize(queue.c_str()) > WP_QUEUE_MAX) {
    emit_trace(1, "gen_wpmail", "%s too large, deleted", queue.c_str());
    ::unlink(queue.c_str());
    return 0;
  }
  auto tables = fwd_tables();
  int pi = tables->partner_of(call);
  if (pi < 0) return 0;
  ForwardPartner& partner = tables->partners[size_t(pi)];
  // The queue is taken away while the mail is made: a fact queued
  // meanwhile (the box's own route below among them) goes next time.
  TakenQueue taken(queue);
  if (!taken.taken()) return 0;
  std::vector<std::string> lines;
  if (FILE* f = s_fopen(taken.file().c_str(), "srt")) {
    char buf[300];
    while (std::fgets(buf, sizeof buf, f)) {
      std::string l = buf;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.size() > 250) l.resize(250);
      if (!l.empty() && l[0] != ' ') lines.push_back(l);
    }
    s_fclose(f);
  } else {
    return 0;
  }
  int64_t now = utcnow();
  if (int(lines.size()) <= WP_MAIL_LINES && partner.lastwp && now - partner.lastwp <= WP_MAIL_PERIOD) return 0;
  if (!isforwardtime(call, 1)) return 0;
  // The E/M lines waiting now are facts of the same kind: they go with the
  // mail (or come back with the white-pages lines when it cannot be made).
  TakenQueue taken_em(queue_name('m', call));
  emit_trace(0, "gen_wpmail", "%s type %s", call, partner_has_w ? "w" : "fbb");
  std::string text = partner_has_w ? "WPROT Update\n" : "WP Update\n";
  int written = 0;
  if (partner_has_w) {
    text += wp_line_v() + "\n";
    WpFact b;
    b.call = params.boxaddress;
    b.version = 10;
    b.version_text = "0";
    b.sysop = params.sysopcall;
    b.link_type = "AX25";
    b.link_address = params.mycallcount > 1 ? params.mycall[1] : params.boxcall;
    b.time = now;
    b.hops = 1;
    text += wp_line_b(b) + "\n";
    wp_own_route();
  }
  for (const std::string& l : lines) {
    if (l.size() < 20) continue;
    if (partner_has_w) {
      text += l + "\n";
      written++;
    } else if (l.size() > 5 && l[3] == 'M') {
      WpFact f;
      if (!wp_parse_m(l.substr(5), now, &f)) continue;
      char addr[40];
      std::snprintf(addr, sizeof addr, "%s", f.address.c_str());
      expand_hadr(addr, 2);
      f.address = addr;
      if (f.address.find('.') == std::string::npos) continue;
      text += wp_fbb_line(f, format_date(f.time - localoffset(), 8)) + "\n";
      written++;
    }
    yield_wait(2);
  }
  // The taken lines go once they are in the mail; a mail that cannot be
  // made puts them back for the next session.
  auto queues_done = [&] {
    partner.lastwp = now;
    taken_em.finish();
    taken.finish();
  };
  if (!written) {
    queues_done();
    return 0;
  }
  // The box's own import: stored as if it had been typed here, then deleted.
  std::string name = std::string("temp/") + timecode(0);
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  FILE* mail = s_fopen(name.c_str(), "swt");
  if (!mail) {
    emit_trace(2, "gen_wpmail", "fopen %s", name.c_str());
    return 0;
  }
  // "SP WP@CALL" with blanks around "@": the send line reader takes a word
  // up to a blank, so "WP@CALL" would be one name.
  std::string cmd = partner_has_w ? strformat("SP W @ %s #4", call) : strformat("SP WP @ %s", call);
  bool ok = std::fprintf(mail, "%s\n%s\nnnnn\nimpdel\n", cmd.c_str(), text.c_str()) >= 0;
  ok = s_fclose(mail) == 0 && ok;
  if (!ok) {
    emit_trace(2, "gen_wpmail", "write %s errno=%d %s", name.c_str(), errno, std::strerror(errno));
    ::unlink(name.c_str());
    return 0;
  }
  if (create_task(TF_SESSION | TF_JOB, 0, mbimport, name.c_str()) <= 0 && !in_nowait_context()) {
    emit_trace(2, "gen_wpmail", "no task for the import of %s", name.c_str());
    ::unlink(name.c_str());
    return 0;
  }
  queues_done();
  return written;
}

void remerase(const char* area, const char* bid, const char* origin, const char* target, const char* except,
              const char* requester, int hops, const char* text) {
  note_function("remerase");
  KeepCurrent keep;
  std::string tgt = target ? target : "";
  if (tgt.empty()) return;
  if (tgt.size() > 12) tgt.resize(12);
  char request[13];
  std::snprintf(request, sizeof request, "%s", bid ? bid : "");
  if (!request[0] || bidfind(request).found || bidintmp(request)) return;   // known: done once
  char targetbid[13];
  std::snprintf(targetbid, sizeof targetbid, "%s", tgt.c_str());
  BidLookup where = bidfind(targetbid);
  std::string ref = where.found ? where.file : "";
  bool stored = !ref.empty() && ref != "E/M" && ref.find('/') != std::string::npos;
  std::string org = origin ? origin : "", req = requester ? requester : "";
  bool allowed;
  if (stored) {
    if (!select_by_reference(ref)) {
      emit_trace(0, "remerase", "not found %s", tgt.c_str());
      return;
    }
    allowed = erase_allowed(store_state().mail, org, req);
  } else {
    // Not here: passed on only when the requesting box made that BID.
    allowed = !org.empty() && callsign_ok(org.c_str()) && upper(tgt).find(upper(org)) != std::string::npos;
  }
  bidrein(request, "E/M");
  if (!allowed) {
    emit_trace(1, "remerase", "refused $%s for %s from %s", tgt.c_str(), req.c_str(), org.c_str());
    return;
  }
  add_emfile(em_line_e(area, org, request, tgt).c_str(), except, 'M', "E", "$EM");
  wp_erase_entry(area, org.c_str(), request, tgt.c_str(), req.empty() ? "?" : req.c_str(), hops + 1, text, except);
  if (!stored) {
    emit_trace(0, "remerase", "not found %s", tgt.c_str());
    return;
  }
  emit_trace(0, "remerase", "%s ($%s)", ref.c_str(), tgt.c_str());
  markerased('L', 0, 0);
}

void save_em(const char* to, const char* title_in, const std::string&) {
  note_function("save_em");
  MailHeader& m = store_state().mail;
  SessionContext* s = store_session();
  if (!m.bid[0] || bidfind(m.bid).found) return;
  std::string title = upper(title_in ? title_in : "");
  if (title.size() > 75) return;
  // Facts only from a listed partner's forward or the sysop's own import.
  bool trusted = s && ((s->forward == 1 && forward_service().is_partner(s->call)) || s->origin == Origin::Import);
  if (!trusted) {
    emit_trace(1, "save_em", "%s from %s not taken", to, s ? s->call : "?");
    return;
  }
  // The fact's BID was held for this session while it arrived; from here
  // on the BID database knows it, and the erase below must not take its
  // own reception for another session's.
  for (auto& held : store_state().tmpbid)
    if (!std::strcmp(held, m.bid)) held[0] = 0;
  if (!std::strcmp(to, "M")) {
    size_t blank = title.find(' ');
    if (blank == std::string::npos) {
      bidrein(m.bid, "E/M");
      return;
    }
    int64_t set_time = std::atoll(title.c_str() + blank + 1) + WP_TIME_OFFSET;
    bidrein(m.bid, "E/M");
    if (utcnow() - set_time > WP_MAX_AGE - 1) return;
    std::string address = title.substr(0, blank);
    set_mybbs(m.from, address.c_str(), set_time, m.bid, "?", 0, nullptr);
  } else if (!std::strcmp(to, "E")) {
    remerase("THEBOX", m.bid, m.from, title.c_str(), s->call, "?", 0, "?");
  }
}

void scan_wp() {
  note_function("scan_wp");
  MailHeader& m = store_state().mail;
  SessionContext* s = store_session();
  bool to_wp = !std::strcmp(m.to, "WP"), to_w = !std::strcmp(m.to, "W");
  if (!to_wp && !to_w) return;
  if (m.type != 'P' && m.at[0]) return;
  if (m.at[0] && upper(callpart(m.at)) != upper(params.boxcall)) return;
  // Facts only from a listed partner's forward or the sysop's own import;
  // a user's own "SP WP" is an ordinary mail.
  bool import = s && s->origin == Origin::Import;
  bool partner = s && s->forward == 1 && forward_service().is_partner(s->call);
  if (!import && !partner) {
    if (s) emit_trace(1, "scan_wp", "%s from %s not read", m.to, s->call);
    return;
  }
  bool wformat = partner ? partner_speaks_wp(s) : to_w;
  if ((wformat && !to_w) || (!wformat && !to_wp)) return;
  std::string path = m.filepath;
  markerased('W', 0, 0);
  emit_trace(0, "scan_wp", "scan %s", path.c_str());
  FILE* f = s_fopen(path.c_str(), "srt");
  if (!f) return;
  const char* except = s ? s->call : "";
  char buf[260];
  int lineno = 0;
  int64_t now = utcnow();
  while (std::fgets(buf, sizeof buf, f)) {
    if (++lineno <= 6) continue;
    yield_wait(2);
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.size() < 6) continue;
    WpFact fact;
    if (!wformat) {
      if (l.compare(0, 3, "On ") != 0) continue;
      if (!wp_parse_fbb(l, now, &fact)) {
        emit_trace(1, "scan_wp", "line dropped: %.60s", l.c_str());
        continue;
      }
      store_personal(fact);
      set_mybbs(fact.call.c_str(), fact.address.c_str(), fact.time - 86400, newbid(), "WP", 1,
                fact.name == "?" ? nullptr : fact.name.c_str());
      continue;
    }
    if (l[2] != ' ') continue;
    if (!wp_checksum_ok(l)) {
      emit_trace(1, "scan_wp", "checksum wrong, dropped: %.60s", l.c_str());
      continue;
    }
    char letter = l[3];
    std::string fields = l.size() > 5 ? l.substr(5) : "";
    bool ok = true;
    switch (letter) {
      case 'V': {
        long v = std::atol(fields.c_str());
        if (v == 0 || v > 10) {
          emit_trace(1, "scan_wp", "format %ld, rest of %s not read", v, path.c_str());
          s_fclose(f);
          return;
        }
        break;
      }
      case 'B':
        if ((ok = wp_parse_b(fields, &fact))) {
          WpInfo info;
          std::snprintf(info.address, sizeof info.address, "%s", fact.call.c_str());
          std::snprintf(info.sysop, sizeof info.sysop, "%s", fact.sysop.c_str());
          std::snprintf(info.hwtype, sizeof info.hwtype, "%s", fact.link_type.c_str());
          std::snprintf(info.hwaddress, sizeof info.hwaddress, "%s", fact.link_address.c_str());
          std::snprintf(info.versiontext, sizeof info.versiontext, "%s", fact.version_text.c_str());
          info.version = static_cast<int32_t>(fact.version);
          info.time = fact.time;
          info.hops = fact.hops;
          if (wpupdate_hadr(info) && fact.hops <= WP_MAX_ROUTE_HOPS) {
            fact.hops++;
            add_emfile(wp_line_b(fact).c_str(), except, 'W', "B", "$WP");
          }
        }
        break;
      case 'M':
        if ((ok = wp_parse_m(fields, now, &fact))) {
          store_personal(fact);
          set_mybbs(fact.call.c_str(), fact.address.c_str(), fact.time, fact.bid.c_str(), fact.setter.c_str(),
                    fact.hops, fact.name == "?" ? nullptr : fact.name.c_str());
        }
        break;
      case 'E':
        if ((ok = wp_parse_e(fields, &fact)))
          remerase(fact.address.c_str(), fact.bid.c_str(), fact.call.c_str(), fact.target.c_str(), except,
                   fact.setter.c_str(), fact.hops, fact.text.c_str());
        break;
      case 'R':
        if ((ok = wp_parse_r(fields, now, &fact)) && upper(callpart(fact.call.c_str())) != upper(params.boxcall))
          wp_route_entry(fact, except);
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) emit_trace(1, "scan_wp", "line dropped: %.60s", l.c_str());
  }
  s_fclose(f);
}

}  // namespace qb
