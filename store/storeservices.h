// What the store asks of the modules above it: the sessions (notices to a
// logged-in addressee, mail the box generates, import jobs, the box's answers
// to "T" and "PING" mail) and the file transfers. The program installs the
// real services at start-up; until then the default says "store services not
// configured" once in the trace and does nothing (generated mail and
// transfers fail).
#pragma once
#include "core/service.h"

namespace qb {

struct MailHeader;
struct SessionContext;

class StoreServices {
 public:
  virtual ~StoreServices() = default;
  // A new personal mail for `to`: the text ("<from> <number>") goes to the
  // addressee's sessions as a notice.
  virtual void mail_notice(const char* to, const char* text) = 0;
  // A mail of the box: send line ("SP call < from ..."), then the text.
  // 1 when it was stored.
  virtual int generate_mail(const char* sendline, const char* text) = 0;
  // Starts a job task that reads the import file as the box's own session:
  // the task number, or a value below 1 when it could not start.
  virtual int start_import(const char* file) = 0;
  // The box's answers to a stored mail for "T" (a tell) and "PING".
  virtual int tell_response(const MailHeader& m) = 0;
  virtual int ping_response(const MailHeader& m) = 0;
  // Sends the file to the session's output by AutoBIN: 1 when sent.
  virtual int send_autobin(const char* path) = 0;
  // DIR USERS: the users with mail, as the mail beacon finds them.
  virtual void mail_beacon_list(SessionContext& s) = 0;
};
extern Service<StoreServices> store_services;

}  // namespace qb
