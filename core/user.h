// The record of one user as the user database keeps it (640 bytes on disk),
// and the session's copy of it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qb {

inline constexpr int USER_RECORD_SIZE = 640;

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

}  // namespace qb
