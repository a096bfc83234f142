// White-pages and E/M line formats.
#include "forward/wp.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/helpers.h"
#include "core/timefmt.h"

namespace qb {

namespace {

// Hop counts beyond this cannot come from a real network.
constexpr int MAX_HOPS = 255;

// Words of a line read one after the other, quoted words holding blanks.
class Words {
 public:
  // getarg works on a C string, so the text is copied and closed with a 0. p_ points into buf_,
  // which therefore must not change or be copied elsewhere while words are read.
  explicit Words(const std::string& text) : buf_(text.begin(), text.end()) {
    buf_.push_back(0);
    p_ = buf_.data();
  }
  // The next word, at most n characters.
  std::string next(size_t n) {
    // Room for n characters and the closing 0. The pointer getarg returns is where the next call
    // goes on.
    std::vector<char> out(n + 1, 0);
    p_ = getarg(p_, out.data(), n);
    return out.data();
  }
  // The next word as a whole number; false when it is none.
  bool number(long* out) {
    std::string w = next(20);
    if (w.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old value would refuse a good
    // number. With the test of *end, "12x" is refused as well, and *out then stays as it was.
    errno = 0;
    long v = std::strtol(w.c_str(), &end, 10);
    if (*end || errno) return false;
    *out = v;
    return true;
  }
  std::string rest() const { return p_; }
  bool at_end() const { return *p_ == 0; }

 private:
  std::vector<char> buf_;
  char* p_;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut to 511 characters. The checksum is taken after this step, so it still fits
  // a cut line.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The caller's string is written only on success, with the form callsign_ok put into up.
bool is_call(const std::string& w, std::string* upper) {
  char up[8] = {};
  if (w.empty() || w.size() > 6 || !callsign_ok(w.c_str(), up)) return false;
  *upper = up;
  return true;
}

bool is_box_address(const std::string& w) { return !w.empty() && boxaddress_ok(w.c_str()) == 1; }

bool hops_ok(long h) { return h >= 1 && h <= MAX_HOPS; }

// A line time: the number plus the offset; the number that gives 0 is refused.
bool line_time(long number, int64_t* out) {
  // The writers subtract the same offset, so a time comes back unchanged after writing and
  // reading.
  if (number == -WP_TIME_OFFSET) return false;
  *out = number + WP_TIME_OFFSET;
  return true;
}

// An empty field would vanish between its blanks and move the following ones one place forward:
// without a zip, the qth would be read as the zip. The "?" keeps the place.
std::string or_unknown(const std::string& s) { return s.empty() ? "?" : s; }

std::string upper_of(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Sums the bytes from the letter on and keeps the low eight bits. "V 10" is 86 + 32 + 49 + 48 =
// 215, so the finished line is "D7 V 10".
uint8_t wp_checksum(const std::string& from_letter) {
  unsigned sum = 0;
  for (unsigned char c : from_letter) sum += c;
  return static_cast<uint8_t>(sum & 0xFF);
}

std::string wp_with_checksum(const std::string& from_letter) {
  return format("%02X ", wp_checksum(from_letter)) + from_letter;
}

bool wp_checksum_ok(const std::string& line) {
  if (line.size() < 4 || line[2] != ' ') return false;
  char* end = nullptr;
  std::string hex = line.substr(0, 2);
  long v = std::strtol(hex.c_str(), &end, 16);
  // strtol would also take a leading blank or sign, so the first character must be a hex digit
  // itself; *end covers the second.
  if (*end || !std::isxdigit(static_cast<unsigned char>(hex[0]))) return false;
  return v == wp_checksum(line.substr(3));
}

// scan_wp stops reading a mail whose V number is 0 or above 10, so this number has to stay within
// its limit.
std::string wp_line_v() { return wp_with_checksum("V 10"); }

// The order of fields is the one wp_parse_m reads. Name and qth are quoted because they may hold
// blanks; the other fields must not.
std::string wp_line_m(const WpFact& f) {
  return wp_with_checksum(format("M %s %s %s %lld %s %d \"%s\" %s \"%s\"", f.call.c_str(), f.address.c_str(),
                                 f.bid.c_str(), static_cast<long long>(f.time - WP_TIME_OFFSET),
                                 f.setter.c_str(), f.hops, f.name.c_str(), or_unknown(f.zip).c_str(),
                                 f.qth.c_str()));
}

std::string wp_line_b(const WpFact& f) {
  return wp_with_checksum(format("B %s %ld %s %s %s %s %lld %d", f.call.c_str(), f.version,
                                 f.version_text.c_str(), f.sysop.c_str(), f.link_type.c_str(),
                                 f.link_address.c_str(), static_cast<long long>(f.time - WP_TIME_OFFSET), f.hops));
}

// For an erase, address holds the area, call the box the request comes from, and setter the
// requester, as wp_erase_entry fills them.
std::string wp_line_e(const WpFact& f) {
  return wp_with_checksum(format("E %s %s %s %s %s %d \"%s\"", f.address.c_str(), f.call.c_str(), f.bid.c_str(),
                                 f.target.c_str(), f.setter.c_str(), f.hops, f.text.c_str()));
}

std::string wp_line_r(const WpFact& f) {
  return wp_with_checksum(format("R %s %ld %lld %d %ld", f.call.c_str(), f.version,
                                 static_cast<long long>(f.time - WP_TIME_OFFSET), f.hops, f.quality));
}

std::string wp_fbb_line(const WpFact& f, const std::string& date_text) {
  // This format has no quotes, so blanks inside a name or qth become dashes: "New York" is sent as
  // "New-York". The reader does not turn them back.
  auto dashed = [](std::string s) {
    for (char& c : s)
      if (c == ' ') c = '-';
    return or_unknown(s);
  };
  return format("On %s %s/U @ %s zip %s %s %s", date_text.c_str(), f.call.c_str(), f.address.c_str(),
                or_unknown(f.zip).c_str(), dashed(f.name).c_str(), dashed(f.qth).c_str());
}

std::string em_line_m(const std::string& call, const std::string& bid, const std::string& address,
                      int64_t set_time) {
  // No checksum here. save_em splits the title at its first blank into address and number and adds
  // the offset again.
  return format("M @ THEBOX < %s $%s %s %lld", call.c_str(), bid.c_str(), address.c_str(),
                static_cast<long long>(set_time - WP_TIME_OFFSET));
}

std::string em_line_e(const std::string& area, const std::string& requester, const std::string& bid,
                      const std::string& target) {
  return format("E @ %s < %s $%s %s", area.c_str(), requester.c_str(), bid.c_str(), target.c_str());
}

// Takes the text after checksum and letter. The fact is built in a local copy and handed over at
// the end, so a refused line leaves *out untouched; the other parsers do the same.
bool wp_parse_m(const std::string& fields, int64_t now, WpFact* out) {
  Words w(fields);
  WpFact f;
  f.letter = 'M';
  long n = 0;
  if (!is_call(w.next(6), &f.call)) return false;
  f.address = upper_of(w.next(39));
  if (!is_box_address(f.address)) return false;
  f.bid = w.next(12);
  if (f.bid.size() <= 4) return false;
  if (!w.number(&n) || !line_time(n, &f.time) || now - f.time > WP_MAX_AGE) return false;
  f.setter = w.next(6);
  if (!w.number(&n) || !hops_ok(n)) return false;
  f.hops = static_cast<int>(n);
  f.name = w.next(14);
  // "?" is the mark for unknown that store_personal and scan_wp test before they use a name.
  if (f.name.empty() || f.name[0] == '"') f.name = "?";
  f.zip = or_unknown(w.next(8));
  f.qth = or_unknown(w.next(30));
  *out = f;
  return true;
}

bool wp_parse_b(const std::string& fields, WpFact* out) {
  Words w(fields);
  WpFact f;
  f.letter = 'B';
  long n = 0;
  f.call = upper_of(w.next(39));
  if (!is_box_address(f.call)) return false;
  // Version 0 is refused even though it is a valid number.
  if (!w.number(&f.version) || f.version == 0) return false;
  f.version_text = w.next(20);
  if (!is_call(w.next(6), &f.sysop)) return false;
  f.link_type = w.next(10);
  f.link_address = w.next(49);
  if (!w.number(&n) || !line_time(n, &f.time)) return false;
  if (!w.number(&n) || !hops_ok(n)) return false;
  f.hops = static_cast<int>(n);
  *out = f;
  return true;
}

bool wp_parse_e(const std::string& fields, WpFact* out) {
  Words w(fields);
  WpFact f;
  f.letter = 'E';
  long n = 0;
  f.address = upper_of(w.next(39));
  if (f.address.empty()) return false;
  if (!is_call(w.next(6), &f.call)) return false;
  f.bid = w.next(12);
  f.target = w.next(12);
  if (f.bid.size() <= 4 || f.target.size() <= 4) return false;
  if (!is_call(w.next(6), &f.setter)) return false;
  if (!w.number(&n) || !hops_ok(n)) return false;
  f.hops = static_cast<int>(n);
  // Taken from the unread rest and not as a word, so unquoted text keeps its blanks. The limit of
  // 99 counts the quotes, which are removed only as a pair.
  f.text = w.rest().substr(0, 99);
  if (f.text.size() >= 2 && f.text.front() == '"' && f.text.back() == '"') f.text = f.text.substr(1, f.text.size() - 2);
  *out = f;
  return true;
}

bool wp_parse_r(const std::string& fields, int64_t now, WpFact* out) {
  Words w(fields);
  WpFact f;
  f.letter = 'R';
  long n = 0;
  f.call = upper_of(w.next(39));
  if (!is_box_address(f.call)) return false;
  if (!w.number(&f.version) || f.version == 0) return false;
  // A route dated later than now is refused.
  if (!w.number(&n) || !line_time(n, &f.time) || f.time > now) return false;
  // Routes have their own hop limit in place of the one in hops_ok.
  if (!w.number(&n) || n < 1 || n > WP_MAX_ROUTE_HOPS) return false;
  f.hops = static_cast<int>(n);
  if (!w.number(&f.quality) || f.quality < 0 || f.quality >= 32768) return false;
  // A sent quality of 0 counts as 100. At three hops wp_route_quality then makes it 100 + 10 + 100
  // = 210.
  if (f.quality == 0) f.quality = 100;
  // Nothing may follow the quality: one extra word refuses the whole line.
  if (!w.at_end()) return false;
  *out = f;
  return true;
}

bool wp_parse_fbb(const std::string& line, int64_t now, WpFact* out) {
  Words w(line);
  WpFact f;
  f.letter = 'F';
  if (w.next(2) != "On") return false;
  std::string date = w.next(6);
  if (date.size() != 6) return false;
  // Six digits are made sure of before yymmddtime sees the date; a result of 0 is refused after
  // it.
  for (char c : date)
    if (c < '0' || c > '9') return false;
  f.time = yymmddtime(date.c_str());
  if (f.time == 0 || now - f.time > WP_MAX_AGE) return false;
  std::string who = w.next(20);
  size_t slash = who.find("/U");
  if (slash == std::string::npos) slash = who.find("/u");
  if (slash == std::string::npos) return false;
  // The /U must be there, but the call ends at the first slash: "CALL/U" gives "CALL".
  who = who.substr(0, who.find('/'));
  if (!is_call(who, &f.call)) return false;
  std::string rest = w.rest();
  if (rest.size() < 5 || rest[0] != '@') return false;
  // Skips the "@" and the blank after it; the length test above keeps this cut inside the text.
  Words after(rest.substr(2));
  f.address = upper_of(after.next(39));
  if (!is_box_address(f.address)) return false;
  // Without the word zip the line still counts for its address, and zip, name and qth keep their
  // starting values.
  if (after.next(3) == "zip") {
    f.zip = or_unknown(after.next(8));
    f.name = or_unknown(after.next(14));
    f.qth = or_unknown(after.next(30));
  }
  // The line names neither setter nor hops, so fixed values stand in.
  f.setter = "WP";
  f.hops = 1;
  *out = f;
  return true;
}

// From the second hop on, a tenth and 100 are added, in whole numbers: 105 becomes 105 + 10 + 100
// = 215. At one hop or none the value stays.
long wp_route_quality(long quality, int hops) { return hops > 1 ? quality + quality / 10 + 100 : quality; }

}  // namespace qb
