// Forward sessions: the state of one connection with a partner box, the
// system identifiers, the forward passwords, the forward trace and the
// ASCII protocol.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "forward/forward.h"

namespace qb {

struct SessionContext;

// SID letter bits (bit n for "A" + n) and the two marks.
inline constexpr uint32_t SID_B1 = 1u << 26;
inline constexpr uint32_t SID_D1 = 1u << 27;
// Line bounds of what a partner sends.
inline constexpr int FWD_LINE = 118;
inline constexpr int FWD_NODE_LINE = 80;
inline constexpr int FWD_ANSWER_LINE = 39;

// How a partner proves itself.
enum class FwdPwScheme { None, File, Vorkan, Md2, Md5 };

struct FwdLink {
  SessionContext* s = nullptr;
  std::string call;           // partner callsign (upper case)
  bool listed = false;        // a partner of the forward file
  bool outgoing = false;      // this box called
  bool trace = false;         // forward trace file on
  uint32_t sid = 0;           // partner's SID letters and marks
  bool thebox = false;
  int version = 0;
  FwdPwScheme scheme = FwdPwScheme::None;
  std::string pw;             // the shared password (never traced)
  std::string pw_expect;      // incoming: the answer this box's challenge asks for
  std::string pw_challenge;   // incoming: the challenge this box sends
  std::string pw_answer;      // outgoing: the answer to the partner's challenge
  long pw_offset = -1;        // password file: offset of the code
  int prompts = 0;            // ">" lines in a row
  bool bin_failed = false;    // the last received binary part failed its check
  bool has(char letter) const { return sid >> (letter - 'A') & 1; }
};

// The link of a session while its forward runs (null otherwise).
FwdLink* fwd_link_of(const SessionContext* s);

// Line I/O with the forward trace. Reads cut a line to max characters.
void fwd_send(FwdLink& l, const std::string& a, const std::string& b = "");
std::string fwd_read(FwdLink& l, int max);
void fwd_remark(FwdLink& l, const std::string& text);
// The text a trace shows of a line: an identifier without what follows "]".
std::string fwd_trace_text(const std::string& line);

// Identifiers and passwords.
FwdPwScheme fwd_scheme_of(const char* call, std::string* pw);
std::string own_sid_letters(const FwdLink& l);
// Sends this box's identifier with its password part; false when the
// password part cannot be made (the partner was told).
[[nodiscard]] bool putsid(FwdLink& l);
// Parses one identifier line into l (letters, kind, version); false when the
// line is none. pwpart receives what follows "] " (has_pw: there was one).
[[nodiscard]] bool parse_sid(const std::string& line, FwdLink& l, std::string* pwpart, bool* has_pw);
// The partner's password part: false when it does not pass (the partner was told).
[[nodiscard]] bool check_pw(FwdLink& l, const std::string& text, bool has_pw);
// Reads the partner's identifier and checks its password part.
[[nodiscard]] bool sidauswert(FwdLink& l);
// 1 the partner's prompt, 2 its prompt asking for the last message again
// ("|>"), 0 a failure line or the link lost.
int waitfwdprompt(FwdLink& l);

// The ASCII protocol; initiator: this box called.
void ascii_fwdmachine(FwdLink& l, bool initiator);
// The bookkeeping of the current message after the partner's answer
// ("+" sent, "-" refused, "R" rejected): marked as sent or erased here.
void fwdproc_reply(FwdLink& l, char letter);
// Sends the rest of an open message file as stored, from its current
// position: each line with its line end (CR LF with crlf), and at the
// binary offset (0: none) the binary part by AutoBIN, after which the
// sending stops. True when a binary part went out.
bool readmail(std::FILE* f, int32_t binoffset, bool crlf);

// One line of a file, of any length, without its line end (CRs before the
// LF dropped); false at the end of the file.
bool fwd_read_line(std::FILE* f, std::string& line);
// The partner takes messages with a binary part: its identifier has B, or
// it is listed with option -I.
bool fwd_takes_binary(const FwdLink& l);
// The FBB protocol (only when fbb_available()).
void fbb_fwdmachine(FwdLink& l, bool initiator);
bool fbb_available();

// Outgoing forward: the task body (parameter: the partner's callsign), the
// start of such a task, the scheduled run over all partners and its test.
void fwdsend(char* parameter);
// Starts the forward task for the partner (or a user's forward); false when
// no task could be had for it (traced). Outside a running task the request
// is queued and taken as started.
[[nodiscard]] bool fwd_start(const char* call);
void startfwd(char* parameter);
// Starts a forward to the partner when messages of the kind wait in its
// hours (0 personal, 1 bulletins, 2 E/M, 3 polling, 4 white pages); true
// when one was started.
[[nodiscard]] bool testfwd(const char* call, int kind);
// The answer of a node to a connect: true connected, false failed or lost.
[[nodiscard]] bool waitconnect(FwdLink& l, bool nodeflag);
std::string next_source_call(ForwardPartner& p);
// The command SF: starts the forward to a partner, to all, or the user's own.
void sf_command(SessionContext& s, const char* args);

// Incoming forward on the current session.
void fwdmainloop(SessionContext& s);
// Link quality after a sent message.
void lq_update(ForwardPartner& p, const char* session_call, long bytes, long seconds);

}  // namespace qb
