/*
 * Keeps one status line on stderr and drives it from the callbacks of an action run. The line
 * remembers the text now on screen, which lets it skip equal text, blank out a longer one and wipe
 * itself before another message is written.
 */
#include "progress.h"

#include <cstdio>
#include <memory>

#include "report.h"

namespace zandle_cli {

void StatusLine::show(const std::string& text) {
  if (!enabled_ || text == shown_) return;
  std::string line = "\r" + text;
  // pad over the end of a longer previous line
  if (shown_.size() > text.size()) line.append(shown_.size() - text.size(), ' ');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = text;
}

void StatusLine::clear() {
  if (shown_.empty()) return;
  // With 30 bytes shown this prints 30 spaces, then returns the cursor to the line's start.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_.size()), "");
  std::fflush(stderr);
  shown_.clear();
}

// The watch refers to line, which must outlive it.
ActWatch action_progress(StatusLine& line, zandle_actions::Action action) {
  using Clock = std::chrono::steady_clock;
  const char* doing = action == zandle_actions::Action::kRemove ? "removing" : "linking";
  // Shared, so that copies of the callback keep one time of last drawing.
  auto last = std::make_shared<Clock::time_point>();
  ActWatch w;
  w.before_line = [&line] { line.clear(); };
  w.after_step = [&line, doing, last](int64_t steps, int64_t total, const ActOutcome& so_far) {
    const Clock::time_point now = Clock::now();
    // Step 1 is drawn whatever the clock says; later ones wait 100 ms since the last drawing.
    if (steps > 1 && now - *last < std::chrono::milliseconds(100)) return;
    *last = now;
    char text[128];
    // The percentage rounds down: 3 of 8 gives 37%. A total of 0 counts as 100%, which avoids
    // dividing by zero.
    std::snprintf(text, sizeof text, "zandle: %s %lld/%lld  %d%%  %s freed", doing,
                  static_cast<long long>(steps), static_cast<long long>(total),
                  total > 0 ? static_cast<int>(steps * 100 / total) : 100,
                  human_size(so_far.freed).c_str());
    line.show(text);
  };
  return w;
}

}  // namespace zandle_cli
