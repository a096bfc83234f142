// Reading, erasing and replying: READ, HEADER, KOPF and NEXT; the changing
// commands on a range of messages of one board (ERASE, UNERASE, FORWARD,
// TRANSFER, SETLIFETIME, REPLY, COMMENT, UNREAD, HOLD); and the in-place
// changes of a stored message that other modules use (erase and restore,
// lifetime, read mark, new address). A message is changed in its file, its
// index line and, for a bulletin, its check-list line; every patch keeps the
// length of what it replaces.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/session.h"
#include "store/storestate.h"

namespace qb {

enum ChangeAction : int {
  CH_ERASE = 0, CH_UNERASE = 1, CH_FORWARD = 2, CH_TRANSFER = 3, CH_SETLIFETIME = 4, CH_REPLY = 5,
  CH_COMMENT = 6, CH_UNREAD = 7, CH_HOLD = 8
};

// READ, NEXT (headers_only 0), HEADER, KOPF (1). 1 when something was shown.
int mbread(SessionContext& s, char* args, int headers_only);
// Shows the current message (file path of the task's MailHeader).
int read_file(int headers_only);
// The header line of a read message (and the BID and flag lines).
std::string readheader_text(const MailHeader& m, int64_t t, uint32_t opts, int dirformat);
void putreadheader(int64_t t);
// Shows the path of the R: lines; returns the position after the last one.
long putreadpath(FILE* f, std::string& line, int headers_only);
void sendbin(FILE* f, const char* path);

// The changing commands; returns the number of messages acted on.
int mbchange(SessionContext& s, char* args, int action, int verbose);

// In-place changes of the current message (the task's MailHeader and board).
bool markerased(char letter, int restore, int also_t);   // true done, false refused or failed
int marklifetime(int days);                             // 1 the file was changed
int markread(int unmark);
int change_address(const char* address);                // 1 changed, 0 not
int mbreply(int comment);
int toggle_hold();
int may_act();
void logerase(char letter, const char* eraser);
int rmemptydir(const char* directory);
// The erase log line.
std::string eraselog_line(const char* eraser, char logletter, const MailHeader& m);
// Subject of an answer to title.
std::string reply_subject(const char* title);

// Commands (the interpreter's handler shape).
void cmd_read(SessionContext& s, char* args);
void cmd_header(SessionContext& s, char* args);
void cmd_next(SessionContext& s, char* args);
void cmd_erase(SessionContext& s, char* args);
void cmd_unerase(SessionContext& s, char* args);
void cmd_forward(SessionContext& s, char* args);
void cmd_transfer(SessionContext& s, char* args);
void cmd_setlifetime(SessionContext& s, char* args);
void cmd_reply(SessionContext& s, char* args);
void cmd_comment(SessionContext& s, char* args);
void cmd_unread(SessionContext& s, char* args);
void cmd_hold(SessionContext& s, char* args);   // sysop


}  // namespace qb
