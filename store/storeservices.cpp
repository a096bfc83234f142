/*
 * Provides the stand-by services the store falls back on: notices vanish, and calls with a result
 * return 0, meaning nothing was stored, started or sent.
 */
#include "store/storeservices.h"

namespace qb {

namespace {

class NoStoreServices : public StoreServices {
 public:
  void mail_notice(const char*, const char*) override {}
  int generate_mail(const char*, const char*) override { return 0; }
  int start_import(const char*) override { return 0; }
  int tell_response(const MailHeader&) override { return 0; }
  int ping_response(const MailHeader&) override { return 0; }
  int send_autobin(const char*) override { return 0; }
  void mail_beacon_list(SessionContext&) override {}
};
// Defined before store_services, which takes it as its default.
NoStoreServices no_store_services;

}  // namespace

Service<StoreServices> store_services("store services", no_store_services);

}  // namespace qb
