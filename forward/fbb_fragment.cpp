// FBB fragment files: see fbb_fragment.h.
#include "forward/fbb_fragment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/lang.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/helpers.h"
#include "core/trace.h"

namespace qb {

namespace {

// Names, marks, finds and reloads the files that hold partly received messages, so that a broken
// transfer can resume. check_fragment walks the numbered files of a call, clears out unusable ones
// and returns the resume offset of the first whose header matches the bid. fbb_fragment_replay
// then feeds the kept bytes into the sums of FbbTransfer and cuts the file at that offset, ready
// for new data. It has to run after the header block was read and before the first data block, as
// the CRCs depend on that order.
constexpr char SIGN[] = "RODIZOZO";
constexpr size_t SIGN_AT_START = 0;
constexpr size_t SIGN_AT_END = 116;
constexpr size_t VERSION_AT = 11;
constexpr size_t BID_AT = 15;
constexpr size_t BID_MAX = 12;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string fbb_fragment_name(const char* call, int number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s/%.12s%02d.lhb", FBB_WORK_DIR, call, number);
  // The whole path is lowered, directory included, so a call finds the same files in either case.
  return lower(buf);
}

std::string fbb_fragment_header(const char* bid) {
  // The zero fill ends each text field, which fbb_fragment_header_check relies on.
  std::string rec(FBB_FRAGMENT_HEADER, '\0');
  rec.replace(SIGN_AT_START, 8, SIGN);
  rec.replace(VERSION_AT, 3, "001");
  size_t n = strnlen(bid, BID_MAX);
  rec.replace(BID_AT, n, bid, n);
  rec.replace(SIGN_AT_END, 8, SIGN);
  return rec;
}

FbbFragmentCheck fbb_fragment_header_check(const uint8_t* rec, const char* bid) {
  auto text_at = [rec](size_t at, size_t max) {
    return std::string(reinterpret_cast<const char*>(rec + at), strnlen(reinterpret_cast<const char*>(rec + at), max));
  };
  // Each field is read one character beyond its length, so a longer text that merely starts with
  // the right one does not match. The bid is cut to 12 characters on both sides before comparing.
  if (text_at(SIGN_AT_START, 9) != SIGN || text_at(SIGN_AT_END, 9) != SIGN) return FbbFragmentCheck::SIGN_BROKEN;
  if (text_at(VERSION_AT, 4) != "001") return FbbFragmentCheck::OTHER_VERSION;
  if (text_at(BID_AT, BID_MAX + 1) != std::string(bid, strnlen(bid, BID_MAX))) return FbbFragmentCheck::OTHER_BID;
  return FbbFragmentCheck::USABLE;
}

uint32_t fbb_resume_offset(int64_t size) {
  if (size < FBB_FRAGMENT_MIN_SIZE) return 0;
  return static_cast<uint32_t>(size - FBB_FRAGMENT_BACK);
}

int fbb_free_fragment_number(const char* call) {
  for (int n = FBB_FRAGMENT_FIRST; n <= FBB_FRAGMENT_LAST; n++) {
    // The first number whose file cannot be found is taken; 0 means that all are in use.
    if (::access(fbb_fragment_name(call, n).c_str(), F_OK) != 0) return n;
  }
  emit_trace(2, "fbb:rx_onemail", "no fn");
  return 0;
}

uint32_t check_fragment(const char* call, const char* bid, int& number) {
  note_function("fbb:check_fragment");
  number = 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int n = FBB_FRAGMENT_FIRST; n <= FBB_FRAGMENT_LAST; n++) {
    std::string name = fbb_fragment_name(call, n);
    int64_t mtime = fmtime_regular(name.c_str());
    if (mtime == 0) continue;
    if (now - mtime > FBB_FRAGMENT_MAX_AGE) {
      fdelete(name.c_str());
      continue;
    }
    // A file in use is passed over, neither resumed nor deleted.
    if (sema_usage(name.c_str()) != 0) continue;
    FILE* f = s_fopen(name.c_str(), "lrb");
    if (!f) {
      char text[200];
      MsgText m = ms(Msg::CannotOpen);
      std::snprintf(text, sizeof text, m, name.c_str());
      strip_crlf(text);
      emit_trace(2, "fbb:check_fragment", "%s", text);
      continue;
    }
    int64_t size = fsize(name.c_str());
    if (size < FBB_FRAGMENT_MIN_SIZE) {
      s_fclose(f);
      fdelete(name.c_str());
      continue;
    }
    uint8_t rec[FBB_FRAGMENT_HEADER];
    size_t got = std::fread(rec, 1, sizeof rec, f);
    s_fclose(f);
    // A header that cannot be read in full counts as a broken sign, so the file is deleted below.
    FbbFragmentCheck check = got == sizeof rec ? fbb_fragment_header_check(rec, bid) : FbbFragmentCheck::SIGN_BROKEN;
    if (check == FbbFragmentCheck::SIGN_BROKEN) {
      emit_trace(2, "fbb:check_fragment", "sign broken %s", name.c_str());
      fdelete(name.c_str());
      continue;
    }
    if (check == FbbFragmentCheck::OTHER_VERSION) {
      fdelete(name.c_str());
      continue;
    }
    // This file belongs to another message that may still be resumed, so it is kept.
    if (check == FbbFragmentCheck::OTHER_BID) continue;
    number = n;
    return fbb_resume_offset(size);
  }
  return 0;
}

bool fbb_fragment_replay(int handle, uint32_t offset, FbbTransfer& t, const FbbVariant& v) {
  if (offset == 0) return true;
  if (::lseek(handle, FBB_FRAGMENT_STREAM_AT, SEEK_SET) < 0) return false;
  uint8_t buf[1024];
  uint32_t done = 0;
  while (done < offset) {
    // Limits the last read to the offset: 1500 bytes are read as 1024 and then 476. Short reads
    // are fine, since done advances by what really came.
    size_t want = std::min<size_t>(sizeof buf, offset - done);
    ssize_t got = ::read(handle, buf, want);
    if (got <= 0) {
      emit_trace(2, "fbb:rx_onemail", "fragment corrupted");
      return false;
    }
    for (ssize_t i = 0; i < got; i++) {
      uint32_t pos = done + static_cast<uint32_t>(i);
      if (v.b1) {
        // Positions 0 and 1 are the stream CRC itself, which does not cover its own bytes. The
        // length field at 2 to 5 is counted here, and fbb_read_data_block therefore skips its
        // repetition in the resume prefix.
        if (pos >= 2) t.streamcrc.update(buf[i]);
      } else if (v.d) {
        t.filecrc.update(buf[i]);
      }
    }
    done += static_cast<uint32_t>(got);
  }
  // Bytes past the offset will be sent again, so they are dropped. The file position already
  // stands at the new end, where the next write continues.
  if (::ftruncate(handle, FBB_FRAGMENT_STREAM_AT + offset) != 0) return false;
  return true;
}

}  // namespace qb
