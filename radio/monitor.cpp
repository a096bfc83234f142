// The frame monitor "l2sim", its frame format and the TNC command.
#include <cstdlib>
#include <cstring>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "desktop/window.h"
#include "radio/logind.h"

namespace qb {

namespace {

// Turns the frames seen by the driver layer into text and shows them, under control of the TNC
// command. tnc_command only sets port_mask and mode; the task l2sim compares them in each round
// with what it has running and starts, restarts or stops the driver's monitor to match. Each frame
// passes through monitor_frame_text to the current output, which set_monitor_output can replace.
uint16_t port_mask = 0;
int mode = 0;

struct MonitorWindowOutput : MonitorOutput {
  void frame(const char* text) override {
    Window* w = monitor_window();
    if (!w) return;   // no desktop: the frame is not shown anywhere
    for (const char* p = text; *p; ++p) win_putc_to(w, static_cast<unsigned char>(*p));
  }
};
MonitorWindowOutput window_output;
MonitorOutput* output = &window_output;

// Judges by the first 40 bytes; data of 40 bytes or fewer always counts as text. Line ends count
// as outside the range too: 10 such bytes still make text, 11 make binary.
bool is_binary(const std::string& data) {
  if (data.size() <= 40) return false;
  int outside = 0;
  for (int i = 0; i < 40; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b < 32 || b > 122) ++outside;
  }
  return outside > 10;
}

void append_data(std::string* s, const std::string& data, size_t from) {
  // Returns before the line break is added, so a frame without data shows its header line alone.
  if (from >= data.size()) return;
  *s += '\n';
  for (size_t i = from; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') c = '\n';
    else if (c == 7) c = '#';
    *s += c;
  }
}

}  // namespace

MonitorOutput& monitor_window_output() { return window_output; }
MonitorOutput& monitor_output() { return *output; }
void set_monitor_output(MonitorOutput& o) { output = &o; }

uint16_t monitor_port_mask() { return port_mask; }
int monitor_mode() { return mode; }

std::string monitor_frame_text(const FrameDescriptor& f) {
  std::string s = strformat("\n%c%d %s", f.transmitted ? 'T' : 'R', f.port, ax_text(f.source).c_str());
  for (size_t i = 0; i < f.digis.size(); ++i) {
    s += "/" + ax_text(f.digis[i]);
    if (i < f.repeated) s += "*";
  }
  s += ">" + ax_text(f.dest) + ">";
  switch (f.kind) {
    // The receive number comes first: nr 2 and ns 5 give "I25".
    case FK_I: s += strformat("I%d%d", f.nr, f.ns); break;
    case FK_RR: s += strformat("RR%d", f.nr); break;
    case FK_RNR: s += strformat("RNR%d", f.nr); break;
    case FK_REJ: s += strformat("REJ%d", f.nr); break;
    case FK_SABM: s += "SABM"; break;
    case FK_DISC: s += "DISC"; break;
    case FK_DM: s += "DM"; break;
    case FK_UA: s += "UA"; break;
    case FK_FRMR: s += "FRMR"; break;
    case FK_UI: s += "UI"; break;
    default: s += "??"; break;
  }
  if (f.command) s += f.poll ? ",P" : ",C";
  else s += f.poll ? ",F" : ",R";
  bool info = f.kind == FK_I || f.kind == FK_UI;
  if (info) s += strformat(",%02X", f.pid);
  if (f.dama) s += ",DAMA";
  if (info && (f.pid == 0xCC || f.pid == 0xCD)) {
    s += " <TCP/IP>";
    // Skips the first 40 bytes, so a packet no longer than that shows just the tag.
    append_data(&s, f.data, 40);
  } else if (is_binary(f.data)) {
    s += strformat("\n<BIN %d Bytes>", static_cast<int>(f.data.size()));
  } else {
    append_data(&s, f.data, 0);
  }
  s += '\n';
  return s;
}

void l2sim(char*) {
  note_function("l2sim");
  bool active = false;
  uint16_t active_mask = 0;
  while (!shutdown_flag) {
    if (link_driver_count() == 0) {
      sleep_ms(299);
      continue;
    }
    // A new mask needs a stop and a fresh start. Clearing active lets the next test start the
    // monitor again in the same round.
    if (mode && active && active_mask != port_mask) {
      drv_monitor_stop();
      active = false;
    }
    if (mode && !active) {
      // A backend busy with another monitor is tried again later.
      if (drv_monitor_start(port_mask)) {
        active = true;
        active_mask = port_mask;
      }
    } else if (!mode && active) {
      drv_monitor_stop();
      active = false;
    }
    FrameDescriptor f;
    // One frame per round; the long sleep comes only when none is waiting, so a backlog is worked
    // off without pauses of 279 ms.
    if (active && drv_monitor_next(&f)) {
      output->frame(monitor_frame_text(f).c_str());
      yield_wait(1);
    } else {
      // Without a monitor asked for, only the mode is looked at.
      sleep_ms(active ? 279 : mode ? 299 : 1000);
    }
  }
  if (active) drv_monitor_stop();
  emit_trace(1, "l2sim", "stop V%s %s (%s)", QB_VERSION, platform_name(), shutdown_reason ? shutdown_reason : "");
}

void tnc_command(const char* arguments) {
  static const char* const words[] = {"TRACE", "TXDELAY", "MODE", ""};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s", arguments ? arguments : "");
  char* p = buf;
  while (*p == ' ') ++p;
  if (param_key_lookup(words, &p) != 1) {
    putf("Syntax: tnc trace <value>\n");
    return;
  }
  // Cuts the value at the next blank; words after it are ignored.
  char* end = p;
  while (*end && *end != ' ') ++end;
  *end = 0;
  char* stop = nullptr;
  long n = std::strtol(p, &stop, 10);
  // The test of *p is needed because strtol turns an empty value into 0, which would select port
  // 0. A value of 3 gives the mask 0x0008.
  if (*p && stop && *stop == 0 && n >= 0 && n <= 15) {
    port_mask = static_cast<uint16_t>(1u << n);
    mode = 3;
    putf("TRACE 0x%04X\n", port_mask);
  } else if (std::strcmp(p, "-") == 0) {
    port_mask = 0xFFFF;
    mode = 3;
    putf("TRACE 0x%04X\n", port_mask);
  } else {
    // Reached by an empty value, by text and by numbers outside 0 to 15. The mask keeps its old
    // value, as l2sim looks at the mode first.
    mode = 0;
    putf("TRACE off\n");
  }
}

}  // namespace qb
