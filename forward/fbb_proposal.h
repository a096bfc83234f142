// FBB forward, the batch dialogue on the wire: the protocol variant taken
// from the partner's SID letters, proposal lines (FA/FB/FD) and the checksum
// line that closes a block, the reading of a partner's proposal block with
// its bounds, the answer line (FS and one letter per proposal, "!" with a
// resume offset) and its reading on the proposing side. Pure functions: the
// state machine sends and reads the lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "forward/fwdsession.h"
#include "store/crc.h"

namespace qb {

// SID letter set: bit n for the letter "A" + n, and the marks SID_B1 and
// SID_D1 of the forward session.
constexpr uint32_t sid_letter(char c) { return 1u << (c - 'A'); }

struct FbbVariant {
  bool b = false;    // compressed transfers
  bool b1 = false;   // stream CRC in front, resume at an offset
  bool d = false;    // FD proposals with CRCthp, lifetime, 8-character `to`
  bool d1 = false;   // a CRCfbb after every data block
};
FbbVariant fbb_variant(uint32_t sid_letters);
// "FD" with D, else "FA" with B, else "FB".
const char* fbb_proposal_command(const FbbVariant& v);

// Texts sent to the partner when the dialogue fails.
inline constexpr const char* FBB_ERR_FORWARDING = "*** FBB forwarding error";
inline constexpr const char* FBB_ERR_STATUS_PROMPT = "*** received status prompt invalid";
inline constexpr const char* FBB_ERR_STATUS_CHAR = "*** invalid fbbstatus character";
inline constexpr const char* FBB_ERR_STATUS_SHORT = "*** fbbstatus too short";
inline constexpr const char* FBB_ERR_MSG_ERASED = "*** msg is erased";
inline constexpr const char* FBB_ERR_INTERNAL = "*** internal error sending mail";
inline constexpr const char* FBB_ERR_EMPTY_PROPOSAL = "*** empty proposal";
inline constexpr const char* FBB_ERR_TOO_MANY = "*** too many lines in proposal";
inline constexpr const char* FBB_ERR_PROPOSAL_CRC = "*** proposal CRCthp error";
inline constexpr const char* FBB_ERR_PROPOSAL_SUM = "*** proposal checksum error";
inline constexpr const char* FBB_ERR_CRC_MISSING = "*** CRC missing";

inline constexpr int FBB_MAX_PROPOSALS = 5;
inline constexpr size_t FBB_PROPOSAL_LINE_MAX = 100;   // a received proposal line
inline constexpr size_t FBB_ANSWER_LINE_MAX = 53;      // the answer to our proposals

// One proposal as it travels.
struct FbbProposal {
  char command = 0;   // 'A', 'B' or 'D'
  char type = 0;      // 'P', 'B', 'T', ...
  std::string from;   // at most 6 characters kept
  std::string at;     // 39
  std::string to;     // 8
  std::string bid;    // 12
  int64_t size = 0;   // at most 10 digits
  int lifetime = 0;   // at most 3 digits, 0 when missing
};

// The proposal line for the variant: `to` cut to 6 characters without D,
// the lifetime only with D and when not 0.
std::string fbb_proposal_line(const FbbVariant& v, const FbbProposal& p);

// The checksum of a proposal block: a CRCthp of the line characters with D,
// otherwise an 8-bit sum of the characters plus 13 for each line end.
class FbbProposalSum {
 public:
  explicit FbbProposalSum(bool with_d) : d_(with_d) {}
  void add_line(const std::string& line);
  // "F> XX" (two's complement of the sum) or, with D, "F> LLHH" (the
  // CRCthp's low byte, then its high byte).
  std::string checksum_line() const;
  // The checksum text of a received "F> " line matches.
  bool matches(uint32_t value) const;
  uint16_t crc() const { return crc_.value(); }
  uint8_t sum() const { return sum_; }
 private:
  bool d_;
  CrcFeed crc_;
  uint8_t sum_ = 0;
};

// Reads one proposal line: "F" then "A", "B" or "D", a blank, the type and
// the words, each cut to its width. True when type, from, to and bid are
// there and the size is a number other than 0.
[[nodiscard]] bool fbb_parse_proposal_line(const char* line, FbbProposal& out);

// The partner's block of proposal lines, fed one received line at a time.
class FbbProposalReader {
 public:
  enum Step {
    MORE,    // a proposal line was taken; feed the next line
    END,     // the "F>" line closed the block and its check holds
    GOT_FF,  // the partner has nothing to propose
    GOT_FQ,  // the partner ends the session
    FAILED,  // error() holds the text to send
  };
  explicit FbbProposalReader(const FbbVariant& v) : v_(v), sum_(v.d) {}
  Step feed(const char* line);
  // The proposal lines in order (their letters are chosen by the caller).
  const std::vector<std::string>& lines() const { return lines_; }
  const char* error() const { return error_; }
 private:
  FbbVariant v_;
  FbbProposalSum sum_;
  std::vector<std::string> lines_;
  const char* error_ = nullptr;
};

// One answer letter, with the resume offset for "!" (and "A").
struct FbbAnswer {
  char letter = 0;
  uint32_t offset = 0;
};

// "FS " followed by the letters; "!" carries its offset in decimal.
std::string fbb_answer_line(const std::vector<FbbAnswer>& answers);

// What the proposing side does with a letter.
enum class FbbAnswerAction { SEND, SKIP, INVALID };
FbbAnswerAction fbb_answer_action(char letter);

// Reads the partner's answer to `count` proposals. True when every proposal
// got a valid letter (and "!"/"A" a number of at most 10 digits that fits 32
// bits); otherwise false and error names the text to send.
[[nodiscard]] bool fbb_parse_answer_line(const char* line, int count, std::vector<FbbAnswer>& out, const char*& error);

}  // namespace qb
