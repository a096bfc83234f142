// Session input and output: output with line ends, paging and framing; input
// of characters and lines from window, link and file; captures and scripts.
#include "config/sessionio.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "core/files.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

namespace {

// Per-channel state of the link device: the registered device, one byte of
// look-ahead, and the frame counter of a task without a session.
struct ChannelIo {
  LinkDevice* device = nullptr;
  int lookahead = -1;
  uint16_t frame_count = 0;
  uint8_t output_pending = 0;
};
ChannelIo channels[LINK_CHANNELS];

ChannelIo* channel_of(TaskSlot* t) {
  if (!t || t->channel <= 0 || t->channel >= LINK_CHANNELS) return nullptr;
  return &channels[t->channel];
}

LinkDevice* device_of(TaskSlot* t) {
  ChannelIo* ch = channel_of(t);
  return ch ? ch->device : nullptr;
}

// The packet length that ends a link frame: the user's, else the box's;
// 0 = frames are only sent on flush. Never above MAX_PACLEN.
int effective_paclen(TaskSlot* t) {
  int len = 0;
  SessionContext* s = t->session;
  if (s && s->user_loaded && s->user_paclen) len = s->user_paclen;
  else len = params.paclen;
  if (len < 0) len = 0;
  if (len > MAX_PACLEN) len = MAX_PACLEN;
  return len;
}

uint16_t& frame_count_of(TaskSlot* t, ChannelIo* ch) {
  return t->session ? t->session->frame_count : ch->frame_count;
}
uint8_t& pending_of(TaskSlot* t, ChannelIo* ch) {
  return t->session ? t->session->output_pending : ch->output_pending;
}

// Link output of one byte: waits while the send credit is used up (the link
// layer asks the driver for more), drops it when the link is gone.
void link_put_byte(TaskSlot* t, uint8_t b) {
  ChannelIo* ch = channel_of(t);
  if (!ch || !ch->device) return;
  LinkDevice* d = ch->device;
  while (d->credit() <= 0) {
    if (!d->connected() || in_nowait_context()) return;
    sleep_ms(167);
    if (ch->device != d) return;   // unregistered while waiting
  }
  if (d->send_bytes(&b, 1) != 1) return;
  pending_of(t, ch) = 1;
  int paclen = effective_paclen(t);
  if (paclen) {
    uint16_t& fc = frame_count_of(t, ch);
    ++fc;
    if (fc >= paclen) flush_output();
  }
}

// Link output of a block: the same as byte by byte (credit waits, a frame
// ends at the packet length), in as few calls to the link as the credit and
// the frame ends allow.
void link_put_block(TaskSlot* t, const uint8_t* p, size_t n) {
  while (n > 0) {
    ChannelIo* ch = channel_of(t);
    if (!ch || !ch->device) return;
    LinkDevice* d = ch->device;
    int credit;
    while ((credit = d->credit()) <= 0) {
      if (!d->connected() || in_nowait_context()) return;
      sleep_ms(167);
      if (ch->device != d) return;   // unregistered while waiting
    }
    int paclen = effective_paclen(t);
    uint16_t& fc = frame_count_of(t, ch);
    size_t chunk = std::min(n, static_cast<size_t>(credit));
    if (paclen && fc < paclen) chunk = std::min(chunk, static_cast<size_t>(paclen - fc));
    int sent = d->send_bytes(p, static_cast<int>(chunk));
    if (sent <= 0) return;
    pending_of(t, ch) = 1;
    p += sent;
    n -= static_cast<size_t>(sent);
    if (paclen) {
      fc = static_cast<uint16_t>(fc + sent);
      if (fc >= paclen) flush_output();
    }
  }
}

// A run of plain characters (no line end) to the output device.
void putc_dev_block(const char* p, size_t n) {
  TaskSlot* t = current;
  if (!t || n == 0) return;
  if (t->monitor)
    for (size_t i = 0; i < n; ++i) monitor_copy(t, p[i], false);
  switch (t->output_device) {
    case DEV_WINDOW:
      for (size_t i = 0; i < n; ++i) kernel_desktop->window_put(static_cast<unsigned char>(p[i]));
      break;
    case DEV_LINK:
      link_put_block(t, reinterpret_cast<const uint8_t*>(p), n);
      break;
    case DEV_FILE:
      if (t->session && t->session->output_file) std::fwrite(p, 1, n, t->session->output_file);
      break;
    default:
      break;
  }
  if (t->session) t->session->bytes_tx += static_cast<uint32_t>(n);
}

// Text to the output: runs without a line end go out as blocks, every line
// end takes the paging path of put_char.
void put_text(const char* p, size_t n) {
  while (n > 0) {
    size_t run = 0;
    while (run < n && p[run] != '\n' && p[run] != '\r') ++run;
    putc_dev_block(p, run);
    p += run;
    n -= run;
    if (n > 0) {
      put_char(static_cast<unsigned char>(*p));
      ++p;
      --n;
    }
  }
}

// 0 nothing waiting, 13 a carriage return is next, 1 another byte.
int link_kbhit(TaskSlot* t) {
  ChannelIo* ch = channel_of(t);
  if (!ch || !ch->device) return 0;
  if (ch->lookahead < 0) {
    int b = ch->device->receive_byte();
    if (b < 0) return 0;
    ch->lookahead = b & 0xFF;
  }
  return ch->lookahead == '\r' ? 13 : 1;
}

// The next received byte; waits, polling every 242 ms. Without a device or
// with the link gone: a carriage return after 341 ms.
int link_getc(TaskSlot* t) {
  ChannelIo* ch = channel_of(t);
  for (;;) {
    if (ch && ch->lookahead >= 0) {
      int b = ch->lookahead;
      ch->lookahead = -1;
      return b;
    }
    LinkDevice* d = ch ? ch->device : nullptr;
    if (d) {
      int b = d->receive_byte();
      if (b >= 0) return b & 0xFF;
    }
    if (!d || !d->connected() || in_nowait_context()) {
      sleep_ms(341);
      return '\r';
    }
    sleep_ms(242);
  }
}

// The link's line reader.
void link_getline(TaskSlot* t, char* buffer, int maxlen, int strip) {
  int limit = std::abs(maxlen);
  bool semicolon = maxlen < 0 && strip;
  ChannelIo* ch = channel_of(t);
  int n = 0;
  for (;;) {
    if (n >= limit) {
      // A carriage return right behind a full line ends that line instead of
      // giving an empty one.
      if (link_kbhit(t) == 13) link_getc(t);
      break;
    }
    if (ch && pending_of(t, ch) && !link_kbhit(t)) flush_output();
    int c = link_getc(t);
    if (c == '\n' || c == 0) continue;
    if (c == '\r') {
      if (!strip) buffer[n++] = '\n';
      break;
    }
    if (semicolon && c == ';') break;
    buffer[n++] = static_cast<char>(c);
  }
  buffer[n] = 0;
}

// Lines of an input file. Empty lines are skipped where commands are read
// (strip); a text read without strip keeps them, as "\n". Returns false at
// the end.
bool file_getline(SessionContext* s, char* buffer, int maxlen, int strip) {
  int size = std::abs(maxlen);
  if (size < 2) size = 2;
  for (;;) {
    if (!s->input_file) return false;
    if (!std::fgets(buffer, size, s->input_file)) return false;
    yield_wait(1);
    size_t len = std::strlen(buffer);
    bool had_end = len && buffer[len - 1] == '\n';
    if (had_end) --len;
    if (len && buffer[len - 1] == '\r') --len;
    buffer[len] = 0;
    if (!len && (strip || !had_end)) continue;   // an empty command line
    if (had_end && !strip) {
      buffer[len++] = '\n';
      buffer[len] = 0;
    }
    return true;
  }
}

// A saved device to return to; a file device whose file is closed is none.
uint16_t restored(uint16_t device, std::FILE* file) {
  if (device == DEV_FILE && !file) return DEV_NONE;
  return device;
}

void end_file_input(SessionContext* s) {
  if (s->input_file) {
    s_fclose(s->input_file);
    s->input_file = nullptr;
  }
  s->input_device = restored(s->saved_input_device, s->input_file);
}

void end_output_capture(SessionContext* s) {
  if (s->output_file) {
    s_fclose(s->output_file);
    s->output_file = nullptr;
  }
  s->input_device = restored(s->saved_input_device, s->input_file);
  s->output_device = restored(s->saved_output_device, s->output_file);
}

void monitor_text(TaskSlot* t, const char* text, bool input) {
  for (; *text; ++text) monitor_copy(t, *text, input);
}

// The answer letter of the page prompt and the yes/no question.
int first_upper(const char* line) {
  return std::toupper(static_cast<unsigned char>(line[0]));
}

}  // namespace

namespace {

// Without a link layer nothing can be connected.
class NoLinkService : public LinkService {
 public:
  int connect(const char*, const char* target) override {
    emit_trace(0, "makeconn", "fail %s: no link layer", target);
    return 0;
  }
  void disconnect(int) override {}
  int connect_onward(const char*, const char* target) override {
    emit_trace(0, "makeconn", "fail %s: no link layer", target);
    return 0;
  }
  void close_onward(int) override {}
  void echo(int) override {}
  void transparent(int) override {}
  std::string version() override { return "-"; }
};
NoLinkService no_link_service;

}  // namespace

Service<LinkService> link_service("link layer", no_link_service);

namespace {

class SessionHelperOutput : public HelperOutput {
 public:
  void put(const char* text) override { puts_text(text); }
  void message(Msg message, const char* arg) override {
    int number = static_cast<int>(message);
    if (number < 0 || number >= MSG_COUNT) return;
    if (std::strcmp(message_info[number].signature, "s") == 0)
      putf(ms(message), arg ? arg : "");
    else if (message_info[number].signature[0] == 0)
      puts_text(ms(message));
  }
  bool interrupted() override { return current && check_abort(); }
};
SessionHelperOutput session_helper_output_impl;

}  // namespace

HelperOutput& session_helper_output() { return session_helper_output_impl; }

TransparentLink::TransparentLink() {
  if (current && current->output_device == DEV_LINK && current->input_device == DEV_LINK) {
    flush_output();
    link_service->transparent(1);
    on_ = true;
  }
}

TransparentLink::~TransparentLink() {
  if (on_) {
    flush_output();
    link_service->transparent(0);
  }
}


int register_link_device(int channel, LinkDevice* device) {
  if (channel <= 0 || channel >= LINK_CHANNELS) return 0;
  channels[channel] = ChannelIo{};
  channels[channel].device = device;
  return 1;
}

LinkDevice* link_device(int channel) {
  if (channel <= 0 || channel >= LINK_CHANNELS) return nullptr;
  return channels[channel].device;
}

// ---------------------------------------------------------------------------
// Output

namespace {

void vputf(const char* format, va_list ap) {
  char buf[PUTF_LIMIT + 1];
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  if (n < 0) return;
  if (n > PUTF_LIMIT) {
    // Callers split long output; a longer line is cut, never fatal.
    emit_trace(2, "putf", "long %.79s", buf);
  }
  put_text(buf, std::strlen(buf));
}

// Output of a language text whose conversions were checked against the
// arguments passed here.
void put_checked(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vputf(format, ap);
  va_end(ap);
}

}  // namespace

void putf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vputf(format, ap);
  va_end(ap);
}

void puts_text(const char* text) {
  if (!text) return;
  put_text(text, std::strlen(text));
}

void put_char(int ch) {
  TaskSlot* t = current;
  if (!t) return;
  ch &= 0xFF;
  if (ch == '\r') return;
  SessionContext* s = t->session;
  if (ch == '\n' && s && s->user_loaded) {
    // Only a window or a link user can answer the page prompt; output into
    // a file or nowhere, or with input from a script, is never paged (the
    // prompt would eat a line of the script).
    bool answerable = (t->input_device == DEV_WINDOW || t->input_device == DEV_LINK) &&
                      (t->output_device == DEV_WINDOW || t->output_device == DEV_LINK);
    // Once the user stopped the output, the page prompt is not asked again
    // while the rest of the current item goes out.
    if (!answerable || s->page_length == 0 || s->continuous || s->abort_state ||
        ++s->page_lines < s->page_length) {
      if (input_waiting() == 13 && s->abort_state == 0) s->abort_state = 1;
    } else {
      const char* prompt = "+?>";
      for (const char* p = prompt; *p; ++p) putc_dev(*p);
      char answer[8];
      read_line(answer, 3, 1);
      s->page_lines = 0;
      switch (first_upper(answer)) {
        case 0:
        case ' ':
          break;
        case 'B':
        case 'Q':
          ++s->abort_state;
          s->quit_code = 1;
          break;
        case 'C':
          s->continuous = 1;
          break;
        default:
          ++s->abort_state;
          break;
      }
    }
  }
  if (ch == '\n' && t->output_device == DEV_LINK) ch = '\r';
  putc_dev(ch);
}

void putc_dev(int ch) {
  TaskSlot* t = current;
  if (!t) return;
  char c = static_cast<char>(ch & 0xFF);
  if (t->monitor) monitor_copy(t, c, false);
  switch (t->output_device) {
    case DEV_WINDOW:
      kernel_desktop->window_put(static_cast<unsigned char>(c));
      break;
    case DEV_LINK:
      link_put_byte(t, static_cast<uint8_t>(c));
      break;
    case DEV_FILE:
      if (t->session && t->session->output_file) std::fputc(static_cast<unsigned char>(c), t->session->output_file);
      break;
    default:
      break;
  }
  if (t->session) ++t->session->bytes_tx;
}

void flush_output() {
  TaskSlot* t = current;
  if (!t) return;
  switch (t->output_device) {
    case DEV_WINDOW:
      kernel_desktop->window_flush();
      break;
    case DEV_LINK: {
      ChannelIo* ch = channel_of(t);
      if (!ch) break;
      if (ch->device) ch->device->push();
      frame_count_of(t, ch) = 0;
      pending_of(t, ch) = 0;
      break;
    }
    default:
      break;
  }
}

int output_ready() {
  TaskSlot* t = current;
  if (!t) return 0;
  switch (t->output_device) {
    case DEV_WINDOW:
    case DEV_FILE:
      return 1;
    case DEV_LINK: {
      LinkDevice* d = device_of(t);
      return d && d->connected() && d->credit() > 0 ? 1 : 0;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Input

int input_waiting() {
  TaskSlot* t = current;
  if (!t) return 0;
  switch (t->input_device) {
    case DEV_WINDOW:
      return key_waiting();
    case DEV_LINK:
      return link_kbhit(t);
    default:
      return 1;   // none and file: a read never waits
  }
}

int get_char() {
  TaskSlot* t = current;
  if (!t) return 0;
  int c = 0;
  switch (t->input_device) {
    case DEV_WINDOW:
      c = wait_key() & 0xFF;
      break;
    case DEV_LINK:
      c = link_getc(t);
      break;
    case DEV_FILE: {
      SessionContext* s = t->session;
      c = s && s->input_file ? std::fgetc(s->input_file) : EOF;
      if (c == EOF) return -1;
      break;
    }
    default:
      return 0;
  }
  if (t->session) ++t->session->bytes_rx;
  if (t->monitor) monitor_copy(t, static_cast<char>(c), true);
  return c;
}

void flush_input() {
  TaskSlot* t = current;
  if (!t || t->input_device != DEV_LINK) return;
  while (link_kbhit(t)) link_getc(t);
}

int read_line(char* buffer, int maxlen, int strip) {
  buffer[0] = 0;
  TaskSlot* t = current;
  if (!t) return 1;
  SessionContext* s = t->session;
  if (s) {
    s->page_lines = 0;
    s->abort_state = 0;
  }
  if (maxlen == 0) maxlen = 1;
  switch (t->input_device) {
    case DEV_WINDOW:
      kernel_desktop->window_input_line(buffer, maxlen, strip);
      break;
    case DEV_LINK:
      link_getline(t, buffer, maxlen, strip);
      break;
    case DEV_FILE:
      if (!s || !file_getline(s, buffer, maxlen, strip)) {
        buffer[0] = 0;
        if (s) end_file_input(s);
        else t->input_device = DEV_NONE;
      }
      break;
    default:
      if (s && t->output_device == DEV_FILE) end_output_capture(s);
      break;
  }
  if (s) s->bytes_rx += static_cast<uint32_t>(std::strlen(buffer) + 1);
  t->last_input = utcnow();
  if (t->monitor) {
    monitor_text(t, buffer, true);
    monitor_copy(t, '\n', true);
  }
  return 1;
}

int check_abort() {
  yield_wait(1);
  TaskSlot* t = current;
  if (!t || !t->session) return 0;
  SessionContext* s = t->session;
  if (s->abort_state == 0 && input_waiting() == 13) s->abort_state = 1;
  if (s->abort_state == 1) {
    puts_text(ms(Msg::OutputAborted));   // holds no conversions
    s->abort_state = 2;
  }
  return s->abort_state;
}

int ask_yes_no(const char* question) {
  MsgText q = ms(Msg::YesNo);   // kept across the wait below
  const char* text = q.c_str();
  put_checked(text, question ? question : "");
  char answer[8];
  read_line(answer, 4, 1);
  put_char('\n');
  int c = first_upper(answer);
  if (c == 'Y' || c == 'J' || c == 'O') return 1;
  const char* paren = std::strchr(text, '(');
  if (c && paren && c == std::toupper(static_cast<unsigned char>(paren[1]))) return 1;
  if (c == 'N') return 0;
  return -1;
}

// ---------------------------------------------------------------------------
// File input and output capture

int start_output_capture(std::FILE* file) {
  TaskSlot* t = current;
  if (!t || !t->session || !file) return 0;
  SessionContext* s = t->session;
  s->output_file = file;
  s->saved_input_device = t->input_device;
  s->saved_output_device = t->output_device;
  t->input_device = DEV_NONE;
  t->output_device = DEV_FILE;
  s->continuous = 1;
  return 1;
}

int start_file_input(std::FILE* file, int saved_input, int output) {
  TaskSlot* t = current;
  if (!t || !t->session || !file) return 0;
  SessionContext* s = t->session;
  s->input_file = file;
  s->saved_input_device = static_cast<uint16_t>(saved_input < 0 ? t->input_device : saved_input);
  t->input_device = DEV_FILE;
  if (output >= 0) t->output_device = static_cast<uint16_t>(output);
  return 1;
}

}  // namespace qb
