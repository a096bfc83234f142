// The forward service: everything the store, the sessions and the listings
// ask of the forward module (routing, queueing, partner facts, hold log,
// forward listings). The forward module installs the real service at
// start-up; until then the default answers "forwarding not configured"
// (traced once) and keeps every message here.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

struct SessionContext;

class ForwardService {
 public:
  virtual ~ForwardService() = default;

  // Routing decision for the current message (the task's MailHeader):
  // 0 no route, 1 forward, 2 this box, 4 learned route. `at` (40 bytes) is
  // the distribution address and may be rewritten; `list` receives the
  // partner callsigns, each followed by one blank. Mode 1 may record a home
  // BBS in the user database, mode 0 changes nothing.
  virtual int route(int mode, const char* to, char* at, std::string& list);
  // Queues the current message for every partner of its forward list.
  virtual void queue(const char* fromcall, int holdminutes, int requeueonly);
  // Logs a hold of the current message; notify: the sender may be told.
  virtual void add_hold(const char* reason, int notify);
  // A forward partner listed in the forward file.
  virtual int is_partner(const char* call);
  // Partner callsigns in table order; empty after the last.
  virtual std::string partner(int index);
  // The session's partner takes binary parts.
  virtual int partner_binary(SessionContext* s);
  // The session's partner has the forward option letter.
  virtual int partner_option(SessionContext* s, char letter);
  // The session's partner's system identifier holds the letter.
  virtual int partner_sid_has(SessionContext* s, char letter);
  // After a personal mail for a user was stored: starts the user forward
  // when the user has one and a marked message waits.
  virtual void user_fwdcheck(const char* call);
  // Minutes a message of this sender waits before it is forwarded.
  virtual int user_fwddelay(const char* call);
  // Sizes of the forward tables: partners, destinations, characters of
  // the destination names (each with one blank).
  virtual void table_counts(unsigned& partners, unsigned& destinations, unsigned& namechars);
  // Start-up: read the forward file.
  virtual void start();
  // Sysop command NEW: read the forward file again.
  virtual void reload();
  // DIR PATH, DIR DESTINATIONS, STATUS FORWARD.
  virtual void list_path(const char* args);
  virtual void list_destinations(const char* args);
  virtual void status(const char* args);
  // A forward session on the current connection (a partner that logged in).
  virtual void forward_session(SessionContext& s);
  // The command SF typed in a session: start a forward to the partner named,
  // to all partners, or the user's own forward. False when there is no
  // forward module to start it (nothing was started or said).
  virtual bool start_command(SessionContext& s, const char* args);
  // White pages and E/M: a received E/M message ("E" or "M", never stored);
  // a stored message that may be a white-pages mail; a bulletin erased by
  // its sender (request BID, the erased message's BID and area); a home BBS
  // stored with a BID.
  virtual void em_message(const char* to, const char* title, const std::string& text);
  virtual void wp_scan();
  virtual void erase_notice(const char* area, const char* request_bid, const char* target, const char* requester,
                            const char* text);
  virtual void mybbs_fact(const char* call, const char* bid, int64_t time, const char* address, const char* setter,
                          int hops, const char* name, const char* zip, const char* qth);

 protected:
  // Traces "forwarding not configured" the first time it is called.
  void not_configured(const char* what);
};

// The installed service (the default until the forward module installs its own).
ForwardService& forward_service();
// Installs a service; null puts the default back. Returns the previous one.
ForwardService* install_forward_service(ForwardService* service);

}  // namespace qb
