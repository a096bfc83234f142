// A link device for session tests whose input is a list of lines; it goes
// down when they are used up. What the box sends is kept with CR as LF.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/sessionio.h"

namespace qbtest {

struct LineLink : qb::LinkDevice {
  std::string sent, input;
  size_t pos = 0;
  std::vector<std::string> lines;
  bool up = true;
  int send_bytes(const uint8_t* d, int n) override {
    for (int i = 0; i < n; i++) sent += d[i] == '\r' ? '\n' : static_cast<char>(d[i]);
    return n;
  }
  void push() override {}
  int receive_byte() override {
    if (pos >= input.size()) {
      if (lines.empty()) {
        up = false;
        return -1;
      }
      input += lines.front() + "\r";
      lines.erase(lines.begin());
    }
    return static_cast<unsigned char>(input[pos++]);
  }
  int credit() override { return 1 << 20; }
  bool connected() override { return up; }
};

}  // namespace qbtest
