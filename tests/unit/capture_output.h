// Captures what the core's helpers write (text and language messages) in
// place of the session output, between begin() and end().
#pragma once
#include <string>
#include <vector>

#include "core/helpers.h"

namespace qbtest {

struct CaptureOutput : qb::HelperOutput {
  std::string& text;
  std::vector<qb::Msg>& messages;
  bool stop = false;   // what interrupted() answers
  qb::HelperOutput* previous = nullptr;

  CaptureOutput(std::string& t, std::vector<qb::Msg>& m) : text(t), messages(m) {}
  void begin() { previous = qb::helper_output.replace(this); }
  void end() { qb::helper_output.replace(previous); }

  void put(const char* t) override { text += t; }
  void message(qb::Msg m, const char*) override { messages.push_back(m); }
  bool interrupted() override { return stop; }
};

}  // namespace qbtest
