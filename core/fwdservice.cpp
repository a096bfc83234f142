// Default forward service: every message stays in this box.
#include "core/fwdservice.h"

#include "core/service.h"
#include "core/trace.h"

namespace qb {

namespace {
// Answers every forwarding request while no real forward module is installed, and holds the
// pointer through which callers reach the current service. forward_service returns whatever is
// installed, at first the default object, whose methods change no message and return neutral
// results. Many of them also report the missing configuration through not_configured, which shares
// one flag and so traces once per program run. install_forward_service swaps the pointer and keeps
// the registry entry in step with it.
bool said_not_configured = false;
ForwardService default_service;
// Never null, so forward_service can return a reference without a check.
ForwardService* installed = &default_service;

// The forward service's entry in the service registry, so that the
// start-up report names it like every other service.
class ForwardEntry : public ServiceBase {
 public:
  ForwardEntry() : ServiceBase("forwarding") {}
  // Sets the state kept in ServiceBase; install_forward_service calls it on each change.
  void set(bool on) { installed_ = on; }
};
ForwardEntry entry;
}  // namespace

// The flag covers all callers together: after route has traced "weiterleiten", a later add_hold
// stays silent.
void ForwardService::not_configured(const char* what) {
  if (said_not_configured) return;
  said_not_configured = true;
  emit_trace(1, what, "forwarding not configured");
}

// Returns 2, this box, with an empty partner list, and leaves the address in `at` as it was.
int ForwardService::route(int, const char*, char*, std::string& list) {
  not_configured("weiterleiten");
  list.clear();
  return 2;
}
void ForwardService::queue(const char*, int, int) { not_configured("add_fwdfile"); }
void ForwardService::add_hold(const char*, int) { not_configured("add_hold"); }
int ForwardService::is_partner(const char*) {
  not_configured("is_partner");
  return 0;
}
// An empty name marks the end of the list, so a caller counting up from index 0 stops at once.
std::string ForwardService::partner(int) { return ""; }
int ForwardService::partner_binary(SessionContext*) {
  not_configured("partner_binary");
  return 0;
}
int ForwardService::partner_option(SessionContext*, char) { return 0; }
int ForwardService::partner_sid_has(SessionContext*, char) { return 0; }
void ForwardService::user_fwdcheck(const char*) { not_configured("user_fwdcheck"); }
int ForwardService::user_fwddelay(const char*) { return 0; }
void ForwardService::table_counts(unsigned& p, unsigned& d, unsigned& n) { p = d = n = 0; }
void ForwardService::start() { not_configured("initfwdlist"); }
void ForwardService::reload() { not_configured("initfwdlist"); }
void ForwardService::list_path(const char*) { not_configured("printfwdlist"); }
void ForwardService::list_destinations(const char*) { not_configured("dirfwdlist"); }
void ForwardService::status(const char*) { not_configured("fwdstat"); }
void ForwardService::forward_session(SessionContext&) { not_configured("fwdmainloop"); }
// False tells the session that nothing was started or said, so the answer to the user is left to
// the caller.
bool ForwardService::start_command(SessionContext&, const char*) {
  not_configured("SF");
  return false;
}
void ForwardService::em_message(const char*, const char*, const std::string&) { not_configured("save_em"); }
// Does nothing and leaves no trace, unlike most of its neighbours.
void ForwardService::wp_scan() {}
void ForwardService::erase_notice(const char*, const char*, const char*, const char*, const char*) {
  not_configured("wp_erase_entry");
}
void ForwardService::mybbs_fact(const char*, const char*, int64_t, const char*, const char*, int, const char*,
                                const char*, const char*) {
  not_configured("wp_mybbs_entry");
}

ForwardService& forward_service() { return *installed; }

// Ownership stays with the caller: the old service is returned, not deleted, and the new one must
// live as long as it is installed.
ForwardService* install_forward_service(ForwardService* service) {
  ForwardService* prev = installed;
  installed = service ? service : &default_service;
  // Compares pointers, so passing the default object itself also counts as not installed, just
  // like null.
  entry.set(installed != &default_service);
  return prev;
}

}  // namespace qb
