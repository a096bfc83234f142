// Receiving one compressed FBB message to disk: see fbb_receive.h.
#include "forward/fbb_receive.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "forward/fbb_fragment.h"
#include "forward/lzhuf.h"

namespace qb {

namespace {

// Collects the compressed stream of one message in a fragment file and unpacks it at the end.
// begin() opens the file, new or resumed, write() appends each block, and finish() checks and
// decodes the whole; fail() and discard() are the exits for a broken transfer. The handle is the
// state they share: once close() has set it to -1, write() refuses data and the destructor leaves
// the file alone.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FbbIncoming::~FbbIncoming() {
  if (handle_ >= 0) {
    close();
    if (!v_.b1) fdelete(name_.c_str());
  }
}

void FbbIncoming::close() {
  if (handle_ >= 0) {
    s_close(handle_);
    handle_ = -1;
  }
}

bool FbbIncoming::begin(FbbTransfer& t, const FbbVariant& v, const char* call, const char* bid,
                       uint32_t header_offset, uint32_t asked_offset, int fragment_number) {
  note_function("fbb:rx_onemail");
  v_ = v;
  error_ = nullptr;
  if (header_offset != 0) {
    // The partner may start earlier than asked but not later, which would leave a gap: with 5000
    // asked, 4000 passes and 6000 is refused. A fragment number out of range gets the same text.
    if (header_offset > asked_offset || fragment_number < FBB_FRAGMENT_FIRST ||
        fragment_number > FBB_FRAGMENT_LAST) {
      error_ = FBB_ERR_OFFSET_SIZE;
      return false;
    }
    number_ = fragment_number;
  } else {
    number_ = fbb_free_fragment_number(call);
    if (!number_) return false;
  }
  name_ = fbb_fragment_name(call, number_);
  handle_ = s_open(name_.c_str(), "lw+b");
  if (handle_ < 0) {
    emit_trace(2, "fbb:rx_onemail", "fopen %s errno=%d %s", name_.c_str(), errno, std::strerror(errno));
    return false;
  }
  // Without B1 nothing can be resumed: a fragment of a task that is killed
  // goes with it.
  if (!v.b1) s_setopt(handle_, 1);
  if (header_offset == 0) {
    std::string rec = fbb_fragment_header(bid);
    if (::ftruncate(handle_, 0) != 0 || !write_all(handle_, rec.data(), rec.size())) {
      emit_trace(2, "fbb:rx_onemail", "write %s errno=%d %s", name_.c_str(), errno, std::strerror(errno));
      fail();
      return false;
    }
    return true;
  }
  // A fragment that cannot be read back is deleted even with B1.
  if (!fbb_fragment_replay(handle_, header_offset, t, v)) {
    close();
    fdelete(name_.c_str());
    return false;
  }
  return true;
}

bool FbbIncoming::write(const std::string& payload) {
  if (handle_ < 0) return false;
  // A failed write leaves the fragment open; fail(), discard() or the destructor then decides its
  // fate.
  if (!write_all(handle_, payload.data(), payload.size())) {
    emit_trace(2, "fbb:rx_onemail", "write %s errno=%d %s", name_.c_str(), errno, std::strerror(errno));
    return false;
  }
  return true;
}

void FbbIncoming::fail() {
  close();
  // The name is still empty when begin() gave up before choosing a fragment.
  if (!v_.b1 && !name_.empty()) fdelete(name_.c_str());
}

void FbbIncoming::discard() {
  close();
  if (!name_.empty()) fdelete(name_.c_str());
}

bool FbbIncoming::finish(const FbbTransfer& t, const FbbReceive& rx, const char* plain_name) {
  note_function("fbb:rx_onemail");
  // Closed first because decode() opens the fragment by name, and so that the destructor has
  // nothing left to do.
  close();
  if (v_.b1 && !fbb_stream_crc_ok(t, rx)) {
    error_ = FBB_ERR_STREAM_CRC;
    emit_trace(1, "fbb:rx_onemail", "fcrc 0x%04X != rx 0x%04X", t.streamcrc.value(), rx.rx_streamcrc);
    fdelete(name_.c_str());
    return false;
  }
  HuffCoder coder(nullptr);
  if (!coder.ok()) emit_trace(3, "fbb:rx_onemail", "huffman error");
  bool decoded = decode(coder.get(), name_.c_str(), plain_name, static_cast<long>(FBB_FRAGMENT_HEADER));
  // Deleted whether or not decoding worked, so a stream that does not decode is not kept for a
  // resume.
  fdelete(name_.c_str());
  if (!decoded) {
    emit_trace(2, "fbb:rx_onemail", "huff.decode error %s", name_.c_str());
    return false;
  }
  return true;
}

}  // namespace qb
