// Services a lower layer calls on a higher one (the kernel on the desktop,
// a session on the link layer, ...). Each service is one named interface
// with a default that works without the higher module: the program's
// composition root installs the real implementation at start-up, and until
// then the default runs and says "<name> not configured" in the trace the
// first time it is used.
#pragma once
#include <vector>

namespace qb {

class ServiceBase {
 public:
  explicit ServiceBase(const char* name);
  ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;
  const char* name() const { return name_; }
  bool installed() const { return installed_; }

 protected:
  void note_default();   // the default is used: traced once per run
  bool installed_ = false;

 private:
  const char* name_;
  bool told_ = false;
};

template <class Interface>
class Service : public ServiceBase {
 public:
  Service(const char* name, Interface& fallback) : ServiceBase(name), fallback_(fallback) {}
  // Null puts the default back.
  void install(Interface* impl) {
    impl_ = impl;
    installed_ = impl != nullptr;
  }
  // Installs impl (null: the default) and returns the one it replaces.
  Interface* replace(Interface* impl) {
    Interface* previous = impl_;
    install(impl);
    return previous;
  }
  Interface& get() {
    if (impl_) return *impl_;
    note_default();
    return fallback_;
  }
  Interface* operator->() { return &get(); }

 private:
  Interface& fallback_;
  Interface* impl_ = nullptr;
};

// Every service of the program, in the order they were defined.
const std::vector<ServiceBase*>& all_services();
// One level-1 trace line per service, "<name> not configured" for one
// still at its default and "<name> installed" for the others, then
// "<n> of <total> installed" (the start-up calls it once
// the modules are connected).
void report_unconfigured_services();

}  // namespace qb
