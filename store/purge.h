// Purge: removes the messages whose lifetime has run out, the erased ones and
// personal mails held for too long; rewrites the board indexes without them,
// marks them in the check list and compacts it, and removes board
// directories that became empty. Senders of personal mails that expired
// unread may be told so. Also the post-forward job, which hands the mail of
// users whose home box moved on to that box, and the registration of the
// purge, post-forward and reorganisation jobs with the scheduler.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qb {

struct MailHeader;

// Counters of one purge run (wide: large stores do not wrap them).
struct PurgeCounts {
  unsigned long erased = 0;    // removed lines with a remaining lifetime of 1 or more
  unsigned long expired = 0;   // removed lines with a remaining lifetime below 1
  unsigned long all = 0;       // lines examined
};

// Default of the box parameter `purgelimit`: the purge task stops after the
// board at which more than this many messages expired by lifetime (0: never).
inline constexpr uint32_t PURGE_LIMIT_DEFAULT = 10000;
// Age in seconds after which a held personal mail or acknowledgement goes.
inline constexpr int64_t PURGE_HOLD_AGE = 2529000;

// Remaining lifetime of an index line at time now (999: never expires).
int purge_remaining_life(const uint8_t* line, int64_t now);
// 1 when the purge removes the line (box parameters nopurge and remerase).
int purge_line_goes(const uint8_t* line, int64_t now);

// Purges one board ("TECH", "RADIO/TECH" or a callsign for a user board).
// 0 done or skipped; 1 done and a temporary board was removed from the tree;
// 2 not purged because the owner of the user board has nopurge set.
int purgeboard(const char* path, PurgeCounts& counts);

// The user directories below the user path (names cut to 6 characters,
// upper case, sorted); no upper bound on their number.
std::vector<std::string> purge_user_dirs();

// Body of the purge task "Purge" (all bulletin boards, all user boards,
// then the check list).
void mbpurge(char* parameter);
// The command PURGE (the argument only in sysop sessions).
void purgecmd(char* argument);
// Body of the post-forward task "Postfwd".
void postfwd(char* parameter);

// Expired-unread notices go out as mail of the box (the store services'
// generated mail) to the sender of the expired mail. The text never holds a
// line that could end the message early.
// Whether an automatic notice about m may be sent: title not "UNKNOWN",
// "HOLD", "CP ", "New cal"; sender a callsign other than the addressee; a
// personal mail; sender not a known box.
int purge_autoreply_ok(const MailHeader& m);

// One expired-unread notice, from the fields of its index line and the
// message time: the subject ("Not read: " and the title), the text (lines
// ending with "\n") and the line logged to "oldumail.qxf". Control
// characters of the title become ".".
std::string purge_notice_subject(const MailHeader& m);
std::string purge_notice_text(const MailHeader& m, int64_t msgtime);
std::string purge_notice_logline(const MailHeader& m);

// Connects the reorganisation starter of the databases.
void purge_register();

}  // namespace qb
