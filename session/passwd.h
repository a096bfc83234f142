// Passwords: the VORKAN position challenge, the MD2 and MD5
// challenge-responses, the sysop password file "passwd.qxf", the code list
// "pwlist.qxf", file digests, and the sysop's downlink connect with the
// automatic answer of the other station's challenges.
//
// The box never asks for a password in clear: it asks for proof of knowing
// it. Nothing typed as an answer and no password is ever written to a trace,
// a log or the console echo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qb {

struct SessionContext;

// Password types (user_t::loginpwtype and sfpwtype).
enum PasswordType : int { PW_VORKAN = 0, PW_MD2 = 1, PW_MD5 = 2, PW_INACTIVE = 100, PW_INVALID = 101 };

// Type of a name (ignoring case): "" 101, "OFF"/"INACTIVE" 100,
// "VORKAN" 0, "MD2" 1, "MD5" 2, anything else 101.
int parse_pwtype(const char* word);
// "Vorkan", "MD2", "MD5" or "inactive" (any other value).
const char* pwtype_name(int type);

inline constexpr const char* PWTYPE_SYNTAX = "Syntax: ALTER LOGINPWTYPE VORKAN | MD2 | MD5 | INACTIVE\n";
inline constexpr const char* PASSWD_FILE = "passwd.qxf";
inline constexpr const char* PWLIST_FILE = "pwlist.qxf";

// ---------------------------------------------------------------------------
// Digests (MD2 of RFC 1319, MD5 of RFC 1321). Slot order: finish, add bytes,
// add text.
struct Digest {
  virtual ~Digest() = default;
  virtual void finish(uint8_t out[16]) = 0;
  virtual void add(const void* data, size_t length) = 0;
  virtual void add_text(const char* text);
};

struct Md2Digest : Digest {
  Md2Digest();
  void finish(uint8_t out[16]) override;
  void add(const void* data, size_t length) override;
 private:
  void block();
  uint8_t state_[48];
  uint8_t checksum_[16];
  uint8_t buffer_[16];
  size_t count_ = 0;   // bytes in buffer_
};

struct Md5Digest : Digest {
  Md5Digest();
  void finish(uint8_t out[16]) override;
  void add(const void* data, size_t length) override;
 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t bytes_ = 0;
  uint8_t buffer_[64];
};

// 32 lower-case hexadecimal digits of a 16-byte digest.
std::string digest_hex(const uint8_t digest[16]);
// Digest of a text, kind 2 (MD2) or 5 (MD5); "" for another kind.
std::string md_hex(int kind, const std::string& data);
// Digest of a file from a byte offset, fed in 1024-byte blocks with a yield
// after each; a file that cannot be opened adds nothing. "" for a bad kind.
std::string file_digest(int kind, const char* file, long offset);

// ---------------------------------------------------------------------------
// Random numbers from the operating system (getrandom).
uint32_t os_random();
// Uniform in 0 .. n-1 (n > 0).
uint32_t os_random_below(uint32_t n);

// ---------------------------------------------------------------------------
// Challenges.

// A position challenge for pw: challenge " %d" five times (at least 16
// bytes), answer the 5 expected characters (6 bytes). With more than 4
// characters the five positions are distinct. An empty pw gives an empty
// answer.
void vorkan_make(const char* pw, char* challenge, char* answer);
// true when the 5-character answer occurs consecutively in line; an empty
// answer never matches.
[[nodiscard]] bool vorkan_match(const char* answer, const char* line);
// The MD challenge "[" + 10 random digits + "]" (13 bytes) and the expected
// 32-digit answer (33 bytes) for kind 2 or 5; other kinds trace
// "MD%d not implemented" and give an empty answer.
void genMDstring(int kind, const char* pw, char* challenge, char* answer);
// true when line equals the expected answer ignoring case; never for an empty
// expected answer.
[[nodiscard]] bool md_match(const char* answer, const char* line);

// The dialogues: write "%s> %s\n" (boxcall, challenge), read the answer
// (at most 80 characters for VORKAN, 32 for MD) and check it; true when
// the answer was right.
[[nodiscard]] bool vorkan_challenge(const char* pw);
[[nodiscard]] bool md_challenge(int kind, const char* pw);
// The check of a user password of the given type (0 VORKAN, 1 MD2, 2 MD5);
// any other type asks nothing and fails.
[[nodiscard]] bool password_check(int type, const char* pw);

// ---------------------------------------------------------------------------
// "passwd.qxf": line n (1 based) without its line end, at most 80 characters
// (a longer sysop line traces "sysop pw %d chars" under "getpw"); "" when
// the file or the line is missing.
std::string passwd_line(int n);

// Sysop privilege by VORKAN with line 1 (getpw) or by MD2 (kind 2, line 2)
// or MD5 (kind 5, line 3). Success sets the session's sysop mark. Both
// return true on success.
[[nodiscard]] bool getpw();
[[nodiscard]] bool md_sysop(int kind);

// Code list: the 4 characters at ((minute + day) mod 60) * 27 + hour of
// time t (UTC fields) in file; true when code has exactly 4 characters and
// equals them.
long pwlist_offset(int64_t t);
[[nodiscard]] bool pwlist_ok(const char* code, const char* file, int64_t t);

// ---------------------------------------------------------------------------
// Downlink connect and its automatic answer.

// The password the box uses towards target: the callsign/password pairs
// after the three sysop lines of "passwd.qxf" (empty lines skipped), the
// first pair whose call is a prefix of target ignoring case; "" when none
// matches. The result is padded with "0" to 85 characters and cut to 80.
std::string downlink_password(const char* target);
// The answer to a received challenge line with password pw (already padded),
// with its line end; "" when the line fits neither challenge shape.
std::string challenge_answer(const char* pw, const char* line);

// Arming of the automatic answer: "pw", "sy" or "//j" typed by the sysop arm
// it for the next received line; any other typed line disarms it.
struct DownlinkState {
  bool armed = false;
  std::string rx;   // received line being collected (at most 80 characters)
  // A line typed by the sysop (not a local ":" command).
  void typed(const char* line);
  // One received character; returns the answer to send when a line ended
  // while armed ("" otherwise).
  std::string received(char c, const char* target);
};

// Display name of a downlink argument (upper case, after the first blank
// when it holds ":" and a blank, cut at a blank and "-", at most 19).
std::string downlink_name(const char* argument);
// The sysop command CONNECT.
void downlink(char* argument);

// ---------------------------------------------------------------------------
// Commands called by the command interpreter. Each works on the current
// session (current->session). A failed check counts as a refused command
// (bad_count + 5); three failed checks in a row end the session.
void cmd_sysop(char* args);   // SYSOP [OFF]
void cmd_priv(char* args);    // PRIV <code>
void cmd_md2(char* args);     // MD2
void cmd_md5(char* args);     // MD5
void cmd_pw(char* args);      // PW
void cmd_md2sum(char* args);  // sysop: MD2SUM <file>
void cmd_md5sum(char* args);  // sysop: MD5SUM <file>
void cmd_connect(char* args); // sysop: CONNECT <path>

// Records the result of a check in the session (reset on success; on
// failure bad_count + 5 and, at the third failure in a row, the session
// ends).
void note_check_result(SessionContext* s, bool ok);

}  // namespace qb
