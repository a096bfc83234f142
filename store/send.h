// Message submission: the road of one message from a SEND line (a user's
// SEND, SB, SP or SA, a REPLY, a forward "S" line or an import script) to the
// stored file, its index line, the check list and the BID database, with the
// acceptance test, the lifetime, the answers to the sender and the automatic
// notices (new callsign, away, notification, acknowledgement, unknown route).
//
// A message file is written under a temporary name next to its final place
// and moved there only when its text is complete; a task that is killed
// while receiving leaves neither a file nor an index line behind.
#pragma once
#include <string>

#include "core/session.h"

namespace qb {

struct MailHeader;

inline constexpr int REASON_MAX = 39;
// Free space a personal mail (below userpath) and a bulletin (below infopath) need.
inline constexpr unsigned DISK_MIN_USER_KB = 500;
inline constexpr unsigned DISK_MIN_INFO_KB = 1000;
// Longest run of the external mail filter.
inline constexpr int M_FILTER_TIME_LIMIT_S = 60;

// What became of a message given to mbsend.
enum class SendOutcome {
  Refused,     // not taken (answered NO, LATER or REJ), or abandoned before its text
  Taken,       // stored, handed on (an E/M fact), or not kept by a rule (see savemail)
  NotStored,   // taken with its text, but the store could not keep it
};
// The whole road for one message. remember_board makes the chosen board the
// session's board. A user has been told the outcome; a forward session must
// not acknowledge a message that was NotStored.
SendOutcome mbsend(char* line, int remember_board);
// REPLY and COMMENT: mbsend with the type of the current message.
SendOutcome reply_send(char* line, int remember_board);
// The acceptance test of the current message: "+" take, "-" refuse, "="
// later (being received), "R" reject, "L" later for a local reason. reason
// holds REASON_MAX + 1 bytes; without it only the board checks run.
char wantmail(char* reason);
// savemail's answer when the store could not keep a message: no board
// directory, a full disk, a file, text line or index line that could not be
// written.
inline constexpr long SAVE_FAILED = -1;
// Stores the accepted message: its number in the board; 0 when a rule did
// not keep it (the mail filter deleted it, its text ended early, was too
// long or a broken 7PLUS file, its binary part failed its check);
// SAVE_FAILED when the store failed.
long savemail();
int testmaildirectory();
void update_mail(const char* name);
// The effective lifetime from the selected board, reqlife and an extra limit (0 none).
int mail_lifetime(int extra);
// 1 when the drive of the message's board has too little room (sets `disable`).
int diskfull();
// Automatic notices are allowed for the current message.
int autoreply_ok();
void generate_ack(const char* from, const char* to, const char* title);
void add_unknown();
void rejlog(const char* reason);
void putno(const char* reason);
void putrej(const char* reason);
void putlater(const char* reason);
// The external mail filter on a stored file: its exit code, -1 when it did
// not run (off, missing, killed by its time limit).
int run_m_filter(const char* path);
// The monthly information mail to the sysop.
void sysop_sysinfomail();
// Starts it in a job task of its own (the scheduler's monthly job).
void start_sysinfo();

}  // namespace qb
