// Passwords: digests, challenges, the sysop password file, the code list and
// the downlink connect with its automatic answer.
#include "session/passwd.h"

#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "session/login.h"
#include "session/sysop.h"

namespace qb {

namespace {

}  // namespace


// ---------------------------------------------------------------------------
// Types

int parse_pwtype(const char* word) {
  // Null and the empty word come out as PW_INVALID, just like an unknown word. PW_INACTIVE is
  // returned only for an explicit OFF or INACTIVE, so a caller can tell a mistyped word from a
  // check that was switched off on purpose.
  if (!word || !*word) return PW_INVALID;
  if (!strcasecmp(word, "OFF") || !strcasecmp(word, "INACTIVE")) return PW_INACTIVE;
  if (!strcasecmp(word, "VORKAN")) return PW_VORKAN;
  if (!strcasecmp(word, "MD2")) return PW_MD2;
  if (!strcasecmp(word, "MD5")) return PW_MD5;
  return PW_INVALID;
}

// The names read back through parse_pwtype, which ignores case. PW_INVALID also lands in the
// default branch and shows as "inactive", so the text alone does not tell the two apart.
const char* pwtype_name(int type) {
  switch (type) {
    case PW_VORKAN: return "Vorkan";
    case PW_MD2: return "MD2";
    case PW_MD5: return "MD5";
    default: return "inactive";
  }
}

// ---------------------------------------------------------------------------
// Digests

void Digest::add_text(const char* text) { add(text, std::strlen(text)); }

namespace {

// The MD2 substitution table (a permutation of 0..255 built from the digits
// of pi).
const uint8_t MD2_S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

}  // namespace

Md2Digest::Md2Digest() {
  std::memset(state_, 0, sizeof state_);
  std::memset(checksum_, 0, sizeof checksum_);
  std::memset(buffer_, 0, sizeof buffer_);
}

// Mixes one full 16-byte buffer into the 48-byte state: bytes 0 to 15 are the running digest, 16
// to 31 the new block, 32 to 47 the XOR of both. Only the first 16 bytes matter afterwards, since
// the other two thirds are rebuilt on the next call.
void Md2Digest::block() {
  for (int i = 0; i < 16; ++i) {
    state_[16 + i] = buffer_[i];
    state_[32 + i] = static_cast<uint8_t>(state_[16 + i] ^ state_[i]);
  }
  unsigned t = 0;
  for (int j = 0; j < 18; ++j) {
    // t carries over from byte to byte and from round to round, so each byte depends on those
    // before it. The mask on the next line keeps t within the 256 entries of the table.
    for (int k = 0; k < 48; ++k) t = state_[k] ^= MD2_S[t];
    t = (t + static_cast<unsigned>(j)) & 0xff;
  }
  // The checksum is chained: it starts from the last byte the previous block left and reads the
  // buffer as it came in. Setting count_ to 0 afterwards makes room for the next block.
  uint8_t l = checksum_[15];
  for (int i = 0; i < 16; ++i) l = checksum_[i] ^= MD2_S[buffer_[i] ^ l];
  count_ = 0;
}

// Bytes collect in buffer_ until there are 16, so text may arrive in pieces of any length with the
// same result. Between calls count_ stays between 0 and 15.
void Md2Digest::add(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length--) {
    buffer_[count_++] = *p++;
    if (count_ == 16) block();
  }
}

// Pads with 1 to 16 bytes that each hold the pad length: 13 buffered bytes get three bytes of
// value 3, and an empty buffer gets a whole block of value 16. The checksum must follow the
// padding, because it has to cover the padding and then form a block of its own. The object is
// used up afterwards; further add calls would not continue the text.
void Md2Digest::finish(uint8_t out[16]) {
  uint8_t pad = static_cast<uint8_t>(16 - count_);
  uint8_t padding[16];
  std::memset(padding, pad, sizeof padding);
  add(padding, pad);
  uint8_t sum[16];
  // Copied first because block() rewrites checksum_ while this block is being processed.
  std::memcpy(sum, checksum_, 16);
  add(sum, 16);
  std::memcpy(out, state_, 16);
}

namespace {

// c must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The entries of
// MD5_R run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

const uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation of each of the 64 steps: four amounts repeat within a group of 16 steps, and each group
// has its own four.
const int MD5_R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                       14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

Md5Digest::Md5Digest() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  std::memset(buffer_, 0, sizeof buffer_);
}

// p must point to 64 bytes. The words are put together byte by byte, lowest byte first, so the
// result does not depend on the byte order or alignment rules of the machine.
void Md5Digest::block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
           static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and its own order of reading the message
    // words. Step 16 takes word (5*16+1)%16 = 1, step 32 word (3*32+5)%16 = 5 and step 48 word 0.
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    // The four values move round by one place. When the new b is computed, a and b still hold
    // their old values and f was taken before the move; another order would change the digest.
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + f + MD5_K[i] + m[g], MD5_R[i]);
    a = tmp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5Digest::add(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Must be taken before bytes_ grows: it is the number of bytes left in buffer_ from earlier
  // calls, 0 to 63. A block is hashed as soon as it is full, so a full buffer is never left
  // waiting.
  size_t have = bytes_ % 64;
  bytes_ += length;
  while (length) {
    size_t n = std::min(length, 64 - have);
    std::memcpy(buffer_ + have, p, n);
    have += n;
    p += n;
    length -= n;
    if (have == 64) {
      block(buffer_);
      have = 0;
    }
  }
}

void Md5Digest::finish(uint8_t out[16]) {
  // Taken before the padding is added, because add() counts the padding bytes too and the length
  // field must cover only the real data.
  uint64_t bits = bytes_ * 8;
  uint8_t pad[72] = {0x80};
  size_t have = bytes_ % 64;
  // Fills up to 56 bytes modulo 64, leaving room for the 8 length bytes, with at least the 0x80
  // byte in any case. With 10 bytes buffered it adds 46; with 60 there is no room left in this
  // block, so it adds 60 and the length closes the next one. The largest case is 64 bytes, at 56
  // buffered, which fits pad.
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  add(pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
  add(len, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
}

// Gives 32 lower-case hex digits. Each snprintf also writes a terminator, which the next pair
// overwrites; the last one takes the 33rd byte of buf.
std::string digest_hex(const uint8_t digest[16]) {
  char buf[33];
  for (int i = 0; i < 16; ++i) std::snprintf(buf + 2 * i, 3, "%02x", digest[i]);
  return std::string(buf, 32);
}

namespace {

// Kinds other than 2 and 5 give null, which md_hex and file_digest turn into an empty string.
std::unique_ptr<Digest> make_digest(int kind) {
  if (kind == 2) return std::make_unique<Md2Digest>();
  if (kind == 5) return std::make_unique<Md5Digest>();
  return nullptr;
}

}  // namespace

std::string md_hex(int kind, const std::string& data) {
  auto d = make_digest(kind);
  if (!d) return "";
  d->add(data.data(), data.size());
  uint8_t out[16];
  d->finish(out);
  return digest_hex(out);
}

// An empty result means an unknown kind. A file that cannot be opened gives the digest of no data
// instead, the same as an empty file, so a caller that must tell these apart has to test the file
// itself, as digest_command does.
std::string file_digest(int kind, const char* file, long offset) {
  note_function("file_digest");
  auto d = make_digest(kind);
  if (!d) return "";
  GuardedFile f(file, "srb");
  if (f) {
    std::fseek(f.get(), offset, SEEK_SET);
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      d->add(buf, n);
      yield_wait(1);
    }
  }
  uint8_t out[16];
  d->finish(out);
  return digest_hex(out);
}

// ---------------------------------------------------------------------------
// Random numbers

uint32_t os_random() {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all four bytes are filled. Other errors are traced and tried again; a partly filled
  // value is never returned.
  uint32_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) emit_trace(4, "os_random", "getrandom errno=%d", errno);
  }
  return v;
}

// Even distribution over 0 to n-1. A plain remainder would favour small results, so draws from the
// incomplete last run of n are thrown away: for n = 10 the limit is 4294967290, and the six values
// from there up are drawn again. For n of 0 or 1 the result is 0 without a division.
uint32_t os_random_below(uint32_t n) {
  if (n <= 1) return 0;
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;   // reject the uneven tail
  uint32_t v;
  do v = os_random();
  while (v >= limit);
  return v % n;
}

// ---------------------------------------------------------------------------
// Challenges

void vorkan_make(const char* pw, char* challenge, char* answer) {
  // Both texts are emptied first, so an empty answer tells the caller that there was no password
  // to ask for.
  challenge[0] = 0;
  answer[0] = 0;
  size_t n = std::strlen(pw);
  if (n == 0) return;
  size_t pos[5];
  for (int i = 0; i < 5; ++i) {
    bool again;
    do {
      pos[i] = 1 + os_random_below(static_cast<uint32_t>(n));
      again = false;
      // Positions are kept distinct only from five characters on. A shorter password has no five
      // different positions, and the search would not end.
      if (n > 4)
        for (int j = 0; j < i; ++j) again = again || pos[j] == pos[i];
    } while (again);
  }
  char* c = challenge;
  for (int i = 0; i < 5; ++i) {
    // Positions count from 1. For the password "ABCDEF" and the draws 3, 1, 6, 2, 5 the challenge
    // is " 3 1 6 2 5" and the answer "CAFBE". answer must hold 6 bytes.
    c += std::sprintf(c, " %zu", pos[i]);
    answer[i] = pw[pos[i] - 1];
  }
  answer[5] = 0;
}

bool vorkan_match(const char* answer, const char* line) {
  // The answer may stand anywhere in the line, so a user can hide it among other characters, as
  // challenge_answer does with its groups. Upper and lower case count. The length test matters
  // because strstr finds an empty answer in any line.
  if (!answer || std::strlen(answer) != 5) return false;
  return std::strstr(line, answer) != nullptr;
}

// challenge must hold 13 bytes (ten digits, two brackets, terminator) and answer 33. The digest
// runs over the digits without the brackets, followed directly by the password. An unknown kind
// still fills the challenge but leaves the answer empty, which md_match refuses.
void genMDstring(int kind, const char* pw, char* challenge, char* answer) {
  char digits[11];
  for (int i = 0; i < 10; ++i) digits[i] = static_cast<char>('0' + os_random_below(10));
  digits[10] = 0;
  std::snprintf(challenge, 13, "[%s]", digits);
  answer[0] = 0;
  if (kind != 2 && kind != 5) {
    emit_trace(2, "genMDstring", "MD%d not implemented", kind);
    return;
  }
  std::string h = md_hex(kind, std::string(digits) + pw);
  std::memcpy(answer, h.c_str(), 33);
}

// Unlike vorkan_match the whole line must be the digest, with nothing around it, but hex digits
// may come in either case. An empty answer is refused, or an empty line would match it.
bool md_match(const char* answer, const char* line) {
  if (!answer || !*answer) return false;
  return strcasecmp(answer, line) == 0;
}

namespace {

// Secrets leave no copies behind.
void wipe(void* p, size_t n) {
  // Written through a volatile pointer because the compiler may drop an ordinary memset on a
  // buffer that is not read again.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

SessionContext* me() { return current ? current->session : nullptr; }

}  // namespace

// Returns false without a prompt when the password is empty. Otherwise it sends the positions,
// reads one line and clears both the line and the expected answer before returning.
bool vorkan_challenge(const char* pw) {
  char challenge[40], answer[6];
  vorkan_make(pw, challenge, answer);
  if (!answer[0]) return false;
  putf("%s> %s\n", params.boxcall, challenge);
  char line[81];
  read_line(line, 80, 1);
  bool ok = vorkan_match(answer, line);
  wipe(line, sizeof line);
  wipe(answer, sizeof answer);
  return ok;
}

bool md_challenge(int kind, const char* pw) {
  char challenge[13], answer[33];
  genMDstring(kind, pw, challenge, answer);
  putf("%s> %s\n", params.boxcall, challenge);
  char line[33];
  read_line(line, 32, 1);
  bool ok = md_match(answer, line);
  wipe(line, sizeof line);
  wipe(answer, sizeof answer);
  return ok;
}

// A type without a method counts as a failed check and asks nothing, so an inactive type never
// passes.
bool password_check(int type, const char* pw) {
  switch (type) {
    case PW_VORKAN: return vorkan_challenge(pw);
    case PW_MD2: return md_challenge(2, pw);
    case PW_MD5: return md_challenge(5, pw);
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// "passwd.qxf"

namespace {

// Every line of the file without its line end.
std::vector<std::string> passwd_lines() {
  // Blank lines are kept, since passwd_line finds the sysop passwords by line number. A last line
  // without a line end counts too. A file that cannot be opened gives an empty list.
  std::vector<std::string> lines;
  GuardedFile f(PASSWD_FILE, "srt");
  if (!f) return lines;
  std::string cur;
  int c;
  while ((c = std::fgetc(f.get())) != EOF) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::string passwd_line(int n) {
  auto lines = passwd_lines();
  if (n < 1 || static_cast<size_t>(n) > lines.size()) return "";
  std::string s = lines[static_cast<size_t>(n) - 1];
  if (s.size() > 80) {
    if (n <= 3) emit_trace(2, "getpw", "sysop pw %d chars", static_cast<int>(s.size()));
    s.resize(80);
  }
  return s;
}

namespace {

// s must not be null; getpw and md_sysop test it before they come here or to refuse_sysop.
void grant_sysop(SessionContext* s, const char* cmdlog_text) {
  s->sysop = 1;
  log_command(cmdlog_text);
  log_login_event(s->call, s->uplink, "sysop ok");
  check_disk_space();
}

void refuse_sysop(SessionContext* s, const char* cmdlog_text) {
  log_command(cmdlog_text);
  log_login_event(s->call, s->uplink, "sysop failure");
}

}  // namespace

bool getpw() {
  note_function("getpw");
  SessionContext* s = me();
  if (!s) return false;
  std::string pw = passwd_line(1);
  if (pw.empty()) return false;
  bool ok = vorkan_challenge(pw.c_str());
  wipe(pw.data(), pw.size());
  if (ok) grant_sysop(s, "*** PW ok");
  else refuse_sysop(s, "*** PW FAILURE ***");
  return ok;
}

bool md_sysop(int kind) {
  note_function("md_sysop");
  SessionContext* s = me();
  if (!s || (kind != 2 && kind != 5)) return false;
  std::string pw = passwd_line(kind == 2 ? 2 : 3);
  bool have = !pw.empty();
  // Without a password the challenge still looks the same, but cannot be met.
  std::string used = have ? pw : std::string(format_date(utcnow(), 11));
  // md_challenge stands on the left so that the prompt goes out and a line is read in both cases.
  // Without a stored password, have then rejects even the right digest of the date text.
  bool ok = md_challenge(kind, used.c_str()) && have;
  wipe(pw.data(), pw.size());
  wipe(used.data(), used.size());
  if (ok) grant_sysop(s, kind == 2 ? "*** MD2 ok" : "*** MD5 ok");
  else refuse_sysop(s, kind == 2 ? "*** MD2 FAILURE ***" : "*** MD5 FAILURE ***");
  return ok;
}

// ---------------------------------------------------------------------------
// Code list

long pwlist_offset(int64_t t) {
  // Finds the place in a list of 60 rows of 27 characters: minute plus day of the month, modulo
  // 60, picks the row, and the hour picks the column, in UTC. For the 15th at 13:50 the row is 65
  // % 60 = 5 and the offset 5*27+13 = 148. The largest offset is 1616, so the four characters of a
  // code need a file of at least 1620 bytes.
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return 0;
  return static_cast<long>(((tm.tm_min + tm.tm_mday) % 60) * 27 + tm.tm_hour);
}

// A code of another length, a file that cannot be opened and a list too short for the offset are
// all refused.
bool pwlist_ok(const char* code, const char* file, int64_t t) {
  if (!code || std::strlen(code) != 4) return false;
  GuardedFile f(file, "srt");
  if (!f) return false;
  if (std::fseek(f.get(), pwlist_offset(t), SEEK_SET) != 0) return false;
  char buf[5] = {};
  if (std::fread(buf, 1, 4, f.get()) != 4) return false;
  bool ok = std::memcmp(buf, code, 4) == 0;
  wipe(buf, sizeof buf);
  return ok;
}

// ---------------------------------------------------------------------------
// Downlink

std::string downlink_password(const char* target) {
  auto lines = passwd_lines();
  std::string pw;
  bool found = false;
  // Pairs of callsign and password follow the three sysop lines.
  std::vector<std::string> pairs;
  // Trailing characters that are no letters or digits are cut off, and lines left empty are
  // skipped, so blank lines between the entries do not shift the pairing of callsign and password.
  for (size_t i = 3; i < lines.size(); ++i) {
    std::string l = lines[i];
    while (!l.empty() && !std::isalnum(static_cast<unsigned char>(l.back()))) l.pop_back();
    if (!l.empty()) pairs.push_back(l);
  }
  for (size_t i = 0; i + 1 < pairs.size() && !found; i += 2) {
    const std::string& call = pairs[i];
    // The listed callsign needs only to be the start of target, in either case, so an SSID or a
    // "via" part behind it does no harm. It also means that "XX0Y" matches "XX0YZ"; the first
    // match in the file wins, so longer callsigns must stand before shorter ones.
    if (std::strlen(target) >= call.size() && strncasecmp(call.c_str(), target, call.size()) == 0) {
      pw = pairs[i + 1];
      found = true;
    }
  }
  for (auto& l : lines) wipe(l.data(), l.size());
  for (auto& l : pairs) wipe(l.data(), l.size());
  if (!found || pw.empty()) return "";
  // The result always has 80 characters: a short password is filled up with '0', a longer one is
  // cut. Thus challenge_answer can serve positions up to 80, with '0' for those beyond the real
  // password.
  pw.resize(85, '0');
  pw.resize(80);
  return pw;
}

std::string challenge_answer(const char* pw, const char* line) {
  size_t len = std::strlen(line);
  size_t pwlen = std::strlen(pw);
  if (!pwlen) return "";
  // Numeric challenge "nn) ddddd".
  if (len < 12) {
    // Multiplies up to five digits by the password digits in the same places and adds the
    // products. "12) 34567" with a password starting "12345" gives 3*1+4*2+5*3+6*4+7*5 = 85. A
    // line without this form goes on to the position challenge.
    for (size_t k = 2; k <= 4 && k + 1 < len; ++k) {
      if (line[k] == ')' && line[k + 1] == ' ') {
        long sum = 0;
        size_t i = 0;
        for (const char* p = line + k + 2; *p && i < 5 && std::isdigit(static_cast<unsigned char>(*p)); ++p, ++i)
          sum += static_cast<long>(*p - '0') * (i < pwlen ? pw[i] - '0' : 0);
        if (i == 0) return "";
        return strformat("%ld\n", sum);
      }
    }
  }
  // Position challenge: "... > n n n n n" at the end of the line.
  std::string l(line);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\r' || l.back() == '\n')) l.pop_back();
  if (l.size() < 6) return "";
  long gt = -1;
  // Searches backwards for '>' and gives up at the first character that is neither digit nor
  // blank, so ordinary text containing '>' is not taken for a challenge. The last four characters
  // are left out, because five numbers with blanks need more room than that.
  for (long i = static_cast<long>(l.size()) - 5; i >= 0; --i) {
    char c = l[static_cast<size_t>(i)];
    if (c == '>') {
      gt = i;
      break;
    }
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ') break;
  }
  if (gt < 5 || gt > 59) return "";
  int pos[5];
  int count = 0;
  const char* p = l.c_str() + gt + 1;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (!std::isdigit(static_cast<unsigned char>(*p)) || count == 5) return "";
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + (*p++ - '0');
      // Stops long numbers before they can overflow; positions that large are refused in any case.
      if (v > 1000) return "";
    }
    pos[count++] = static_cast<int>(v);
  }
  // Exactly five positions, each within the password, are needed. The range test also protects the
  // index pos[i] - 1 below.
  if (count != 5) return "";
  for (int v : pos)
    if (v < 1 || static_cast<size_t>(v) > pwlen) return "";
  emit_trace(0, "pw", "%s", l.c_str());
  // Real characters come from the whole (padded) password; decoys only from
  // its own characters.
  size_t real = pwlen;
  while (real > 1 && pw[real - 1] == '0') --real;
  // Sends six groups of five characters, with the real answer in a randomly chosen one and random
  // password characters in the others. A partner that searches the line for the answer, as
  // vorkan_match does, still finds it.
  uint32_t g = os_random_below(6);
  std::string out;
  for (uint32_t grp = 0; grp < 6; ++grp) {
    if (grp) out += ' ';
    for (int i = 0; i < 5; ++i)
      out += grp == g ? pw[pos[i] - 1] : pw[os_random_below(static_cast<uint32_t>(real))];
  }
  out += '\n';
  return out;
}

void DownlinkState::typed(const char* line) {
  // Only the exact lower-case commands arm the automatic answer. While it is armed, the next typed
  // line disarms it whatever it says, even a second "pw".
  if (armed) armed = false;
  else if (!std::strcmp(line, "pw") || !std::strcmp(line, "sy") || !std::strcmp(line, "//j")) armed = true;
}

// Collects the partner's characters into a line and returns an answer only at a line end while
// armed. That first line end uses up the arming, whether or not the line was a challenge, so one
// typed command yields at most one answer.
std::string DownlinkState::received(char c, const char* target) {
  if (c == '\r' || c == '\n') {
    std::string answer;
    if (armed) {
      armed = false;
      std::string pw = downlink_password(target);
      if (!pw.empty()) answer = challenge_answer(pw.c_str(), rx.c_str());
      wipe(pw.data(), pw.size());
    }
    rx.clear();
    return answer;
  }
  // Characters past the 80th are dropped, so a long line is judged by its beginning.
  if (rx.size() < 80) rx += c;
  return "";
}

// Short name for the messages; the connect itself gets the full argument. With a colon present,
// the part up to the first blank is dropped, then the rest is cut at a blank or '-': "p1: xx0yyy-8
// via zz" becomes "XX0YYY".
std::string downlink_name(const char* argument) {
  std::string a(argument);
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t blank = a.find(' ');
  if (a.find(':') != std::string::npos && blank != std::string::npos) a = a.substr(blank + 1);
  size_t cut = a.find_first_of(" -");
  if (cut != std::string::npos) a.resize(cut);
  if (a.size() > 19) a.resize(19);
  return a;
}

namespace {

// Hands text to the onward link as its send credit allows.
void send_to_link(LinkDevice* link, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Without credit it waits and tries again, but gives up when the link is down or the task may
    // not wait. The rest of the text is then dropped without notice to the caller.
    if (link->credit() <= 0) {
      if (!link->connected() || in_nowait_context()) return;
      sleep_ms(167);
      continue;
    }
    int n = link->send_bytes(reinterpret_cast<const uint8_t*>(text.data() + done), static_cast<int>(text.size() - done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void downlink(char* argument) {
  note_function("downlink");
  SessionContext* s = me();
  if (!s) return;
  char* arg = skip_blanks(argument);
  if (!*arg) {
    putf("Syntax: CONNECT <call> [via <digipeater>]\n");
    return;
  }
  std::string name = downlink_name(arg);
  putf("Downlink to %s setup...\n\n", name.c_str());
  // From a session that has a link of its own the onward link is a second
  // channel of the task.
  int ch = 0;
  // ch stays 0 when no connection came about. With a link of its own the session keeps
  // current->channel for the user and ch is a different channel; otherwise connect makes the new
  // link the task's own and both are the same.
  if (current->channel) ch = link_service->connect_onward(s->call, arg);
  else if (link_service->connect(s->call, arg)) ch = current->channel;
  LinkDevice* link = ch ? link_device(ch) : nullptr;
  if (!link) {
    putf(">>> Failure with %s\n", name.c_str());
    return;
  }
  putf(">>> Connected to %s\n", name.c_str());
  DownlinkState st;
  while (link->connected()) {
    while (input_waiting()) {
      char line[80];
      read_line(line, 79, 1);
      // Lines starting with ':' are for the box itself and are not passed on; ":d" ends the
      // connection and others are ignored.
      if (line[0] == ':') {
        if (line[1] == 'd' || line[1] == 'D') {
          // The two kinds of link are closed in different ways. The break leaves only the input
          // loop: bytes that have already arrived are still shown below before the outer loop sees
          // the link down.
          if (ch == current->channel) link_service->disconnect(1);
          else link_service->close_onward(ch);
          break;
        }
        continue;
      }
      // Must come before the line is sent, so that the automatic answer is armed by the time the
      // partner's challenge arrives.
      st.typed(line);
      std::string out = std::string(line) + "\r";
      send_to_link(link, out);
      link->push();
      if (!link->connected()) break;
    }
    int c;
    while ((c = link->receive_byte()) >= 0) {
      put_char(c == '\r' ? '\n' : c);
      std::string answer = st.received(static_cast<char>(c), arg);
      if (!answer.empty()) {
        std::string out = answer;
        // The link uses a carriage return as line end, while challenge_answer ends its text with a
        // newline. The answer is not shown to the user and is cleared after sending.
        if (!out.empty() && out.back() == '\n') out.back() = '\r';
        send_to_link(link, out);
        link->push();
        wipe(out.data(), out.size());
        wipe(answer.data(), answer.size());
      }
    }
    flush_output();
    sleep_ms(53);
  }
  putf(">>> Disconnected from %s\n", name.c_str());
}

void cmd_connect(char* args) { downlink(args); }

// ---------------------------------------------------------------------------
// Commands

void note_check_result(SessionContext* s, bool ok) {
  // Shared by the sysop, code list, user password and digest commands, so failures of different
  // commands add up. A passed check resets check_failures but leaves bad_count as it is; the third
  // failure in a row sets quit_code.
  if (!s) return;
  if (ok) {
    s->check_failures = 0;
    return;
  }
  s->bad_count += 5;   // counts as a refused command
  if (++s->check_failures >= 3) {
    emit_trace(1, "password", "%s: three failed checks, session ended", s->call);
    s->quit_code = 1;
  }
}

void cmd_sysop(char* args) {
  SessionContext* s = me();
  if (!s) return;
  char* a = skip_blanks(args);
  // Any word beginning with "o" gives up sysop rights, without a password and without counting as
  // a check.
  if (*a == 'o' || *a == 'O') {
    s->sysop = 0;
    return;
  }
  note_check_result(s, getpw());
}

void cmd_priv(char* args) {
  SessionContext* s = me();
  if (!s) return;
  char code[8];
  // Reads up to 7 characters although a code has 4, so that an overlong word fails the length test
  // instead of being cut to a matching one.
  getword(skip_blanks(args), code, 7);
  int64_t t = s ? s->logintime : 0;
  // The place in the list follows from the login time, not the present time, so the code stays the
  // same for the whole session. A failure prints that time, from which the user can look up the
  // code. A session without a login time is refused.
  bool ok = t > 0 && pwlist_ok(code, PWLIST_FILE, t);
  wipe(code, sizeof code);
  if (ok) {
    s->sysop = 1;
    log_command("******** PRIV ok");
    log_login_event(s->call, s->uplink, "sysop priv ok");
    check_disk_space();
  } else {
    putf("Login: %s\n", format_date(t, 10));
  }
  note_check_result(s, ok);
}

void cmd_pw(char* args) {
  SessionContext* s = me();
  if (!s) return;
  // Only with userpw 3 does this command check the user's own password; with other settings it is
  // the sysop command, including its "o" argument.
  if (params.userpw != 3) {
    cmd_sysop(args);
    return;
  }
  // A first byte of 0 or 1 counts as no password. The cast keeps characters above 127 from turning
  // negative where char is signed, which would make them fail the comparison.
  if (static_cast<unsigned char>(s->user.pw[0]) > 1 && s->user.loginpwtype <= PW_MD5) {
    putf("\n");
    bool ok = password_check(s->user.loginpwtype, s->user.pw);
    // A failed check also takes away a privilege gained earlier, while password_login is only ever
    // set here and stays set.
    s->privileged = ok;
    if (ok) s->password_login = 1;
    if (!ok) log_login_event(s->call, s->uplink, "userpw failure");
    note_check_result(s, ok);
  } else if (!s->sysop) {
    readtext("pwonly");
    putf("\n");
  }
}

void cmd_md2(char*) { note_check_result(me(), md_sysop(2)); }
void cmd_md5(char*) { note_check_result(me(), md_sysop(5)); }

namespace {

void digest_command(int kind, char* args) {
  char name[81];
  getword(skip_blanks(args), name, 80);
  if (!name[0]) {
    putf(kind == 2 ? "Syntax: MD2SUM <filename>\n" : "Syntax: MD5SUM <filename>\n");
    return;
  }
  // file_digest does not report a missing file, so size 0 is looked into by opening it. A file
  // that exists but is empty passes and gets the digest of no data.
  if (!isdir(name) && fsize(name) == 0) {
    GuardedFile probe(name, "srb");
    if (!probe) {
      putf(ms(Msg::FileNotFound), name);
      return;
    }
  }
  putf("%s  %s\n", file_digest(kind, name, 0).c_str(), name);
}

}  // namespace

void cmd_md2sum(char* args) { digest_command(2, args); }
void cmd_md5sum(char* args) { digest_command(5, args); }

}  // namespace qb
