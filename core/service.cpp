/*
 * Keeps the list of services: each one enters itself when constructed and leaves when destroyed,
 * and the start-up report walks that list.
 */
#include "core/service.h"

#include "core/trace.h"

namespace qb {

namespace {

// Built on first use, so services defined as globals in any file can register whatever their
// construction order, and it outlives them.
std::vector<ServiceBase*>& registry() {
  static std::vector<ServiceBase*> services;
  return services;
}

}  // namespace

ServiceBase::ServiceBase(const char* name) : name_(name) { registry().push_back(this); }

ServiceBase::~ServiceBase() { std::erase(registry(), this); }

void ServiceBase::note_default() {
  if (told_) return;
  told_ = true;
  emit_trace(1, name_, "%s not configured", name_);
}

const std::vector<ServiceBase*>& all_services() { return registry(); }

void report_unconfigured_services() {
  int installed = 0;
  for (ServiceBase* s : registry()) {
    if (s->installed()) installed++;
    emit_trace(1, "services", "%s %s", s->name(), s->installed() ? "installed" : "not configured");
  }
  emit_trace(1, "services", "%d of %d installed", installed, static_cast<int>(registry().size()));
}

}  // namespace qb
