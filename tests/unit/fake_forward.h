// A forward service for tests of the store and the sessions: each answer is
// a function the test sets; unset answers are those of the default service.
#pragma once
#include <functional>
#include <string>

#include "core/fwdservice.h"

namespace qbtest {

struct FakeForward : qb::ForwardService {
  std::function<int(int, const char*, char*, std::string&)> on_route;
  std::function<void(const char*, int, int)> on_queue;
  std::function<void(const char*, int)> on_hold;
  std::function<int(const char*)> on_partner;
  std::function<void(qb::SessionContext&)> on_session;
  qb::ForwardService* previous = nullptr;

  FakeForward() { previous = qb::install_forward_service(this); }
  ~FakeForward() override { qb::install_forward_service(previous); }
  FakeForward(const FakeForward&) = delete;
  FakeForward& operator=(const FakeForward&) = delete;

  int route(int mode, const char* to, char* at, std::string& list) override {
    return on_route ? on_route(mode, to, at, list) : ForwardService::route(mode, to, at, list);
  }
  void queue(const char* from, int hold, int requeue) override {
    if (on_queue) on_queue(from, hold, requeue);
  }
  void add_hold(const char* reason, int notify) override {
    if (on_hold) on_hold(reason, notify);
  }
  int is_partner(const char* call) override { return on_partner ? on_partner(call) : 0; }
  void forward_session(qb::SessionContext& s) override {
    if (on_session) on_session(s);
  }
};

}  // namespace qbtest
