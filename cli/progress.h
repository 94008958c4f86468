// The progress line of the actions: how many of the planned changes are
// done, on a terminal's stderr.
#pragma once

#include <chrono>
#include <string>

#include "plan.h"

namespace zandle_cli {

// One line of status on stderr, redrawn in place; nothing when disabled.
class StatusLine {
 public:
  explicit StatusLine(bool enabled) : enabled_(enabled) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  ~StatusLine() { clear(); }

  void show(const std::string& text);
  void clear();

 private:
  bool enabled_;
  std::string shown_;
};

// A watch of carry_out that shows "zandle: removing 120/5000  2%  1.2 MiB
// freed" on line: at the first change, then at most ten times a second; it
// clears the line before carry_out writes one of its own.
ActWatch action_progress(StatusLine& line, zandle_actions::Action action);

}  // namespace zandle_cli
