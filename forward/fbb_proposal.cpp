// FBB proposals and answers on the wire: see fbb_proposal.h.
#include "forward/fbb_proposal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/helpers.h"

namespace qb {

namespace {

// Builds and reads the text lines in which two boxes propose messages and answer the proposals.
// Going out, an FbbProposal becomes a line, and the lines run through an FbbProposalSum whose
// checksum line closes the block. Coming in, FbbProposalReader keeps the same kind of sum over the
// received lines and stores them as text; fbb_parse_proposal_line splits such a line into fields.
// FbbVariant picks the command, the width of `to` and the kind of checksum, so both ends have to
// agree on it.
bool starts(const char* line, const char* prefix) { return std::strncmp(line, prefix, std::strlen(prefix)) == 0; }

// Decimal digits of at most max_digits; false when there are none, more,
// or other characters.
bool decimal(const std::string& text, size_t max_digits, int64_t& value) {
  // The digit limit also bounds the value: callers pass at most 10, and 9999999999 fits easily
  // into an int64_t.
  if (text.empty() || text.size() > max_digits) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Takes the next word through getarg and moves p on, so successive calls read successive fields; n
// must stay within the 64-byte buffer.
std::string word(char*& p, size_t n) {
  char out[64];
  p = getarg(p, out, n);
  return out;
}

}  // namespace

FbbVariant fbb_variant(uint32_t sid) {
  FbbVariant v;
  v.b = (sid & sid_letter('B')) != 0;
  // A B1 mark without B is dropped, and so is a D1 mark without D.
  v.b1 = v.b && (sid & SID_B1) != 0;
  v.d = (sid & sid_letter('D')) != 0;
  v.d1 = v.d && (sid & SID_D1) != 0;
  return v;
}

const char* fbb_proposal_command(const FbbVariant& v) { return v.d ? "FD" : v.b ? "FA" : "FB"; }

std::string fbb_proposal_line(const FbbVariant& v, const FbbProposal& p) {
  std::string to = v.d ? p.to.substr(0, 8) : p.to.substr(0, 6);
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s %c %s %s %s %s %lld", fbb_proposal_command(v), p.type, p.from.c_str(),
                p.at.c_str(), to.c_str(), p.bid.c_str(), static_cast<long long>(p.size));
  std::string line = buf;
  if (v.d && p.lifetime != 0) line += " " + std::to_string(p.lifetime);
  return line;
}

void FbbProposalSum::add_line(const std::string& line) {
  for (unsigned char c : line) {
    if (d_) {
      crc_.update(c);
    } else {
      sum_ = static_cast<uint8_t>(sum_ + c);
    }
  }
  if (!d_) sum_ = static_cast<uint8_t>(sum_ + 13);
}

std::string FbbProposalSum::checksum_line() const {
  char buf[16];
  if (d_) {
    std::snprintf(buf, sizeof buf, "F> %02X%02X", crc_.value() & 0xFF, crc_.value() >> 8);
  } else {
    // For a block of the single line "FB" the sum is 70 + 66 + 13 = 149, so 107 is sent as "F>
    // 6B"; matches() adds 107 to 149 and gets 256, whose low byte is 0. The mask turns 256 into 00
    // when the sum is 0.
    std::snprintf(buf, sizeof buf, "F> %02X", (256 - sum_) & 0xFF);
  }
  return buf;
}

bool FbbProposalSum::matches(uint32_t v) const {
  // The bytes are swapped as in checksum_line(): a CRC of 0x1234 travels as "3412", so the high
  // byte of v belongs to the low byte of the CRC.
  if (d_) return ((v >> 8) & 0xFF) == (crc_.value() & 0xFFu) && (v & 0xFF) == (crc_.value() >> 8);
  return ((v + sum_) & 0xFF) == 0;
}

bool fbb_parse_proposal_line(const char* line, FbbProposal& out) {
  out = FbbProposal{};
  if (line[0] != 'F' || !line[1] || !std::strchr("ABD", line[1]) || line[2] != ' ') return false;
  out.command = line[1];
  out.type = line[3] == ' ' ? 0 : line[3];
  if (!out.type) return false;
  std::string copy(line + 4);
  char* p = copy.data();
  out.from = word(p, 6);
  out.at = word(p, 39);
  out.to = word(p, 8);
  out.bid = word(p, 12);
  int64_t n = 0;
  // A missing or malformed size stays 0 and makes the final test fail, while a bad lifetime merely
  // stays 0.
  if (decimal(word(p, 10), 10, n)) out.size = n;
  std::string life = word(p, 3);
  if (decimal(life, 3, n)) out.lifetime = static_cast<int>(n);
  return !out.from.empty() && !out.to.empty() && !out.bid.empty() && out.size != 0;
}

FbbProposalReader::Step FbbProposalReader::feed(const char* line) {
  // An error sticks: later lines are not looked at, and error() keeps the first text.
  if (error_) return FAILED;
  bool first = lines_.empty();
  if (starts(line, "F>")) {
    if (first) {
      error_ = FBB_ERR_EMPTY_PROPOSAL;
      return FAILED;
    }
    // A bare "F>" closes the block unchecked, except with D1, where the checksum is required.
    if (line[2] == ' ') {
      const char* p = line + 3;
      while (*p == ' ') p++;
      uint32_t v = 0;
      // Eight hex digits fill the 32 bits of v; without digits v stays 0.
      for (int i = 0; i < 8 && std::isxdigit(static_cast<unsigned char>(*p)); i++, p++) {
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(*p))
                                               ? *p - '0'
                                               : std::toupper(static_cast<unsigned char>(*p)) - 'A' + 10);
      }
      if (!sum_.matches(v)) {
        error_ = v_.d ? FBB_ERR_PROPOSAL_CRC : FBB_ERR_PROPOSAL_SUM;
        return FAILED;
      }
    } else if (v_.d1) {
      error_ = FBB_ERR_CRC_MISSING;
      return FAILED;
    }
    return END;
  }
  // FF and FQ count only in place of a block; after a proposal they are taken as ordinary lines.
  if (first && starts(line, "FF")) return GOT_FF;
  if (first && starts(line, "FQ")) return GOT_FQ;
  // Tested after "F>", so five proposals and their closing line pass and a sixth proposal fails.
  if (lines_.size() >= static_cast<size_t>(FBB_MAX_PROPOSALS)) {
    error_ = FBB_ERR_TOO_MANY;
    return FAILED;
  }
  // The line is cut before it is summed, so characters beyond the limit are neither checked nor
  // stored.
  std::string text(line, strnlen(line, FBB_PROPOSAL_LINE_MAX));
  sum_.add_line(text);
  lines_.push_back(text);
  return MORE;
}

std::string fbb_answer_line(const std::vector<FbbAnswer>& answers) {
  std::string line = "FS ";
  for (const auto& a : answers) {
    line += a.letter;
    if (a.letter == '!') line += std::to_string(a.offset);
  }
  return line;
}

FbbAnswerAction fbb_answer_action(char letter) {
  // strchr also finds the terminating null, so a letter of 0 has to be ruled out first.
  if (letter && std::strchr("+HY!A", letter)) return FbbAnswerAction::SEND;
  if (letter && std::strchr("-NRE=L", letter)) return FbbAnswerAction::SKIP;
  return FbbAnswerAction::INVALID;
}

bool fbb_parse_answer_line(const char* line, int count, std::vector<FbbAnswer>& out, const char*& error) {
  out.clear();
  error = nullptr;
  if (!starts(line, "FS ")) {
    error = FBB_ERR_STATUS_PROMPT;
    return false;
  }
  const char* p = line + 3;
  for (int i = 0; i < count; i++) {
    if (!*p) {
      error = FBB_ERR_STATUS_SHORT;
      return false;
    }
    FbbAnswer a;
    a.letter = *p++;
    if (fbb_answer_action(a.letter) == FbbAnswerAction::INVALID) {
      error = FBB_ERR_STATUS_CHAR;
      return false;
    }
    if (a.letter == '!' || a.letter == 'A') {
      std::string digits;
      while (*p >= '0' && *p <= '9') digits += *p++;
      int64_t v = 0;
      // No digits mean offset 0. Ten digits can reach 9999999999, beyond the 32-bit limit of
      // 4294967295, hence the second test.
      if (!digits.empty() && (!decimal(digits, 10, v) || v > 0xFFFFFFFFll)) {
        error = FBB_ERR_STATUS_CHAR;
        return false;
      }
      a.offset = static_cast<uint32_t>(v);
    }
    out.push_back(a);
  }
  return true;
}

}  // namespace qb
