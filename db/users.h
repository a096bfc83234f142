// User database: one 640-byte record per callsign in "users4.qxf", found
// through the 65536 chain heads of "userh2.qxf". Record 0 is the placeholder
// "DUMMY"; record number 0 means "none" in the chains. Both files hold
// passwords and are created with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qb {

inline constexpr const char* USER_FILE = "users4.qxf";
inline constexpr const char* USER_HASH = "userh2.qxf";
inline constexpr const char* USER_FILE_OLD = "users.qxf";      // 512-byte records
inline constexpr const char* USER_HASH_OLD = "userhash.qxf";   // 16-bit heads
inline constexpr int USER_RECORD_SIZE = 640;
inline constexpr int USER_OLD_RECORD_SIZE = 512;
inline constexpr int USER_HEADS = 65536;
inline constexpr int USER_HASH_SIZE = USER_HEADS * 4;

// Password types of loginpwtype / sfpwtype.
inline constexpr uint8_t PWTYPE_VORKAN = 0, PWTYPE_MD2 = 1, PWTYPE_MD5 = 2, PWTYPE_INACTIVE = 100;

// Status bits.
inline constexpr uint16_t USTAT_NOQUOTA = 1, USTAT_REFUSED = 2, USTAT_NEWUSER = 4, USTAT_RESTRICTED = 8;

// Indices of the letter sets.
enum UserLetters { UL_IDIR = 0, UL_UDIR, UL_ILIST, UL_ULIST, UL_IREAD, UL_UREAD, UL_CHECK, UL_PS };

// One user. Text fields of width n hold at most n - 1 characters and a
// terminator. The order of the members is the order on disk; see
// user_pack / user_unpack.
struct user_t {
  char call[7] = {};
  char name[15] = {};
  char qth[31] = {};
  uint8_t qthset = 0;
  char zip[9] = {};
  uint8_t zipset = 0;
  char mybbs[40] = {};
  uint8_t mybbsset = 0;
  uint32_t mybbstime = 0;
  char via[10] = {};
  char newcall[7] = {};
  char prompt[21] = {};
  char speech[4] = {};
  char pw[40] = {};
  char reject[80] = {};
  char command[21] = {};
  uint16_t helplevel = 0;
  uint32_t logins = 0;
  uint16_t lf = 0;
  uint16_t lines = 0;
  uint8_t nopurge = 0;
  uint8_t nameset = 0;
  uint32_t lastlogin = 0;
  uint32_t newdate = 0;
  uint32_t lastquit = 0;
  uint32_t loadtime = 0;     // meaningful only in memory
  uint32_t reserved320[2] = {};
  uint32_t reads = 0;
  uint32_t sentbytes = 0;    // bytes of the day, compared with USERQUOTA
  uint32_t letters[8] = {};
  char ufwd[40] = {};        // connect path, "\x01" PASSIVE, empty OFF
  uint8_t loginpwtype = 0;
  uint8_t sfpwtype = 0;
  char ttypw[9] = {};
  uint16_t fdelay = 0;
  uint16_t fhold = 0;
  uint16_t status = 0;
  uint8_t readlock = 0;
  uint8_t rlimit = 0;
  uint8_t pwline = 0;
  uint8_t echo = 0;
  uint16_t paclen = 0;
  uint8_t dirformat = 0;
  uint8_t binmode = 0;
  uint8_t reserved433 = 0;
  uint8_t away = 0;
  uint32_t awayendtime = 0;
  char awaytext[80] = {};
  uint8_t reserved519[2] = {};
  uint8_t fbbcheckmode = 0;
  char notification[7] = {};
  char reserved529[9] = {};
  uint8_t reserved538 = 0;
  uint8_t reserved539[93] = {};
  uint32_t recno = 0;
  uint32_t next = 0;
};

// Calls f(member) for every member in disk order.
template <class U, class F>
constexpr void user_fields(U& u, F&& f) {
  f(u.call); f(u.name); f(u.qth); f(u.qthset); f(u.zip); f(u.zipset); f(u.mybbs); f(u.mybbsset);
  f(u.mybbstime); f(u.via); f(u.newcall); f(u.prompt); f(u.speech); f(u.pw); f(u.reject); f(u.command);
  f(u.helplevel); f(u.logins); f(u.lf); f(u.lines); f(u.nopurge); f(u.nameset); f(u.lastlogin);
  f(u.newdate); f(u.lastquit); f(u.loadtime); f(u.reserved320); f(u.reads); f(u.sentbytes); f(u.letters);
  f(u.ufwd); f(u.loginpwtype); f(u.sfpwtype); f(u.ttypw); f(u.fdelay); f(u.fhold); f(u.status);
  f(u.readlock); f(u.rlimit); f(u.pwline); f(u.echo); f(u.paclen); f(u.dirformat); f(u.binmode);
  f(u.reserved433); f(u.away); f(u.awayendtime); f(u.awaytext); f(u.reserved519); f(u.fbbcheckmode);
  f(u.notification); f(u.reserved529); f(u.reserved538); f(u.reserved539); f(u.recno); f(u.next);
}

namespace detail {
struct FieldBytes {
  size_t n = 0;
  template <class T> constexpr void operator()(const T&) { n += sizeof(T); }
};
constexpr size_t user_disk_size() {
  user_t u{};
  FieldBytes c;
  user_fields(u, c);
  return c.n;
}
}  // namespace detail
static_assert(detail::user_disk_size() == USER_RECORD_SIZE, "user_t must take 640 bytes on disk");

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
// before the last reorganisation). 1 written, 0 not.
int storeuser(user_t& u);
// Fills u with the box defaults for a new user (keeps loadtime, recno, next).
void newuser_defaults(const char* call, user_t& u);
// ALTER DEFAULT: the settings go back to the box defaults; the call, the
// status bits, the passwords and their types, the counters, the times and
// the record's place stay.
void user_reset_settings(user_t& u);
// Rebuilds both files (dropping unused records when del is set): new files,
// flush, previous ones kept as ".bak", renamed into place. 1 done, 0 not.
int reorguser(int del);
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
// defaults when it does not exist. 1 done, 0 failed.
int set_tty_password(const char* call, const char* password);

}  // namespace qb
