// User database: one 640-byte record per callsign in "users4.qxf", found
// through the 65536 chain heads of "userh2.qxf". Record 0 is the placeholder
// "DUMMY"; record number 0 means "none" in the chains. Both files hold
// passwords and are created with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/user.h"

namespace qb {

inline constexpr const char* USER_FILE = "users4.qxf";
inline constexpr const char* USER_HASH = "userh2.qxf";
inline constexpr const char* USER_FILE_OLD = "users.qxf";      // 512-byte records
inline constexpr const char* USER_HASH_OLD = "userhash.qxf";   // 16-bit heads
inline constexpr int USER_OLD_RECORD_SIZE = 512;
inline constexpr int USER_HEADS = 65536;
inline constexpr int USER_HASH_SIZE = USER_HEADS * 4;

// Password types of loginpwtype / sfpwtype.
inline constexpr uint8_t PWTYPE_VORKAN = 0, PWTYPE_MD2 = 1, PWTYPE_MD5 = 2, PWTYPE_INACTIVE = 100;

// Status bits.
inline constexpr uint16_t USTAT_NOQUOTA = 1, USTAT_REFUSED = 2, USTAT_NEWUSER = 4, USTAT_RESTRICTED = 8;

// Indices of the letter sets.
enum UserLetters { UL_IDIR = 0, UL_UDIR, UL_ILIST, UL_ULIST, UL_IREAD, UL_UREAD, UL_CHECK, UL_PS };

// Field by field, little-endian.
void user_pack(const user_t& u, uint8_t out[USER_RECORD_SIZE]);
void user_unpack(const uint8_t in[USER_RECORD_SIZE], user_t& u);

// At start-up: conversions of the older files, both files opened (created
// when missing), the head file brought to full size or rebuilt from the
// records when it does not match them.
void userinit();
// 1 found (or created with create set), 0 otherwise (u.recno is then 0).
int loaduser(const char* call, user_t& u, int create);
// Writes a loaded record back (nothing for recno 0 or a record loaded
// before the last reorganisation); true when written. A failure is traced.
[[nodiscard]] bool storeuser(user_t& u);
// Fills u with the box defaults for a new user (keeps loadtime, recno, next).
void newuser_defaults(const char* call, user_t& u);
// ALTER DEFAULT: the settings go back to the box defaults; the call, the
// status bits, the passwords and their types, the counters, the times and
// the record's place stay.
void user_reset_settings(user_t& u);
// Rebuilds both files (dropping unused records when del is set): new files,
// flush, previous ones kept as ".bak", renamed into place; true when done.
[[nodiscard]] bool reorguser(int del);
// The sysop's user search ("USERS <text>"); the option letters C (no list)
// and F (first match only) are taken from opts.
void user_search(const char* text, uint32_t opts);
// The list of known calls containing text; locally: only those who logged in here.
void callsign_list(const char* text, int locally);

// Time of the last reorganisation (box time), 0 none in this run.
extern int64_t user_reorg_time;
// Lookups that stopped on a broken chain.
extern long user_chain_failures;
// Forgets the one-record cache (tests; done by every reorganisation).
void user_cache_clear();
// Name of a user for the process list ("" when unknown); never waits.
const char* user_name_of(const char* call);

// Sets the console (TTY) password of call, creating the record with the
// defaults when it does not exist; true when stored.
[[nodiscard]] bool set_tty_password(const char* call, const char* password);

}  // namespace qb
