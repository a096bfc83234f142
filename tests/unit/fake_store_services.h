// Store services for tests of the store alone: records the notices and the
// generated mail; imports, tell and ping answers and transfers do nothing.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "store/storeservices.h"

namespace qbtest {

struct FakeStoreServices : qb::StoreServices {
  std::vector<std::pair<std::string, std::string>> notices;   // addressee, text
  std::vector<std::pair<std::string, std::string>> mails;     // send line, text

  FakeStoreServices() { qb::store_services.install(this); }
  ~FakeStoreServices() override { qb::store_services.install(nullptr); }
  FakeStoreServices(const FakeStoreServices&) = delete;
  FakeStoreServices& operator=(const FakeStoreServices&) = delete;

  void mail_notice(const char* to, const char* text) override { notices.emplace_back(to, text); }
  int generate_mail(const char* sendline, const char* text) override {
    mails.emplace_back(sendline, text);
    return 1;
  }
  int start_import(const char*) override { return 0; }
  int tell_response(const qb::MailHeader&) override { return 0; }
  int ping_response(const qb::MailHeader&) override { return 0; }
  int send_autobin(const char*) override { return 0; }
  void mail_beacon_list(qb::SessionContext&) override {}
};

}  // namespace qbtest
