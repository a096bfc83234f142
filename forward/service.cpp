// The forward service the store and the sessions call, built on the forward
// file, the routing and the queues of this module.
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/session.h"
#include "core/trace.h"
#include "db/users.h"
#include "forward/forward.h"
#include "forward/wp.h"
#include "forward/fwdsession.h"
#include "radio/tcppart.h"
#include "store/send.h"
#include "store/storestate.h"

namespace qb {

namespace {

// An unlisted call gives a negative index, so the sign is tested before the table is read. No
// session and no such partner both answer false.
bool partner_has_option(SessionContext* s, char letter) {
  if (!s) return false;
  auto t = fwd_tables();
  int i = t->partner_of(s->call);
  return i >= 0 && t->partners[size_t(i)].has_option(letter);
}

bool sid_has(SessionContext* s, char letter) {
  FwdLink* l = fwd_link_of(s);
  return l && l->has(letter);
}

// Holds no data of its own: each method hands its arguments on or reads the tables and the store
// state at the time of the call.
class BoxForward : public ForwardService {
 public:
  int route(int mode, const char* to, char* at, std::string& list) override { return weiterleiten(mode, to, at, list); }
  void queue(const char* fromcall, int holdminutes, int requeueonly) override {
    add_fwdfile(fromcall, holdminutes, requeueonly);
  }
  // The qb:: is needed: a plain add_hold would find this method first and call itself without end.
  void add_hold(const char* reason, int notify) override { qb::add_hold(reason, notify); }
  int is_partner(const char* call) override { return fwd_tables()->partner_of(call) >= 0; }
  std::string partner(int index) override {
    auto t = fwd_tables();
    // An index outside the table, negative ones included, gives an empty string.
    return index >= 0 && size_t(index) < t->partners.size() ? t->partners[size_t(index)].call : "";
  }
  // Outside a forward session the answer is 1. Within one the link decides, and while there is no
  // link yet, option 'I' of the partner's table entry does.
  int partner_binary(SessionContext* s) override {
    if (!s || !s->forward) return 1;
    FwdLink* l = fwd_link_of(s);
    return l ? fwd_takes_binary(*l) : partner_has_option(s, 'I');
  }
  int partner_sid_has(SessionContext* s, char letter) override { return sid_has(s, letter); }
  int partner_option(SessionContext* s, char letter) override { return partner_has_option(s, letter); }
  void user_fwdcheck(const char* call) override {
    user_t u;
    // A user without a record, or whose ufwd is empty or starts with byte 1, ends here before the
    // forward list is asked.
    if (!loaduser(call, u, 0) || !u.ufwd[0] || u.ufwd[0] == '\x01') return;
    std::vector<std::string> none;
    if (getfwdlistentry(call, 'c', 1, none)) {
      emit_trace(0, "user_fwdcheck", "%s due", call);
      // Not started (traced): the next mail for the user or SF tries again.
      (void)fwd_start(call);
    }
  }
  // Adds two independent delays for the store's current mail: 60 for a bulletin when fhold is set
  // and the sysop is not at work, and fdelay, capped at 60, in a session that is not a forward.
  // With fhold set and fdelay 90, a user's bulletin gets 60 + 60 = 120.
  int user_fwddelay(const char* call) override {
    user_t u;
    if (!loaduser(call, u, 0)) return 0;
    const MailHeader& m = store_state().mail;
    int delay = 0;
    if (m.type == 'B' && !store_is_sysop() && u.fhold) delay += 60;
    if (store_session() && !store_is_forward()) delay += u.fdelay > 60 ? 60 : u.fdelay;
    return delay;
  }
  void table_counts(unsigned& p, unsigned& d, unsigned& n) override {
    auto t = fwd_tables();
    p = unsigned(t->partners.size());
    d = unsigned(t->destinations.size());
    n = 0;
    // Each name counts one more than its length: names of 2 and 5 characters give 3 + 6 = 9.
    for (const auto& x : t->destinations) n += unsigned(x.name.size() + 1);
  }
  void start() override {
    initfwdlist(0);   // an error is traced; the box starts without partners
    tcppart_load();
  }
  void reload() override {
    initfwdlist(1);
    tcppart_load();
  }
  void list_path(const char* args) override { printfwdlist(args); }
  void list_destinations(const char* args) override { dirfwdlist(args); }
  void status(const char* args) override { fwdstat(args); }
  void em_message(const char* to, const char* title, const std::string& text) override { save_em(to, title, text); }
  void wp_scan() override { scan_wp(); }
  void erase_notice(const char* area, const char* request_bid, const char* target, const char* requester,
                    const char* text) override {
    // One erase is queued in both formats, as an E/M line and as a white-pages line. Only the
    // second carries the area and the text. The requester is also the partner left out, and the
    // hop count starts at 1, the lowest wp_parse_e accepts.
    add_emfile(em_line_e("THEBOX", params.boxcall, request_bid, target).c_str(), requester, 'M', "E", "$EM");
    wp_erase_entry(area, params.boxcall, request_bid, target, requester, 1, text, requester);
  }
  void mybbs_fact(const char* call, const char* bid, int64_t time, const char* address, const char* setter, int hops,
                  const char* name, const char* zip, const char* qth) override {
    wp_mybbs_entry(call, bid, time, address, setter, hops, name, zip, qth);
  }
  void forward_session(SessionContext& s) override { fwdmainloop(s); }
  bool start_command(SessionContext& s, const char* args) override {
    sf_command(s, args);
    return true;
  }
};

// Static, so the pointer handed over in forward_install holds until the program ends.
BoxForward box_forward;

}  // namespace

void forward_install() {
  install_forward_service(&box_forward);
}

}  // namespace qb
