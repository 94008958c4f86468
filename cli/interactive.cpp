/*
 * Runs a question-and-answer loop at the terminal over duplicate groups, changing files between
 * one question and the next. A first plan only picks which groups to ask about; each of them is
 * planned again just before its question, and once more around the answer, and that last plan is
 * what gets carried out. The outcome of each group is added to one running total, which is
 * returned on every way out, so work already done is still reported after a quit or a Ctrl-C. The
 * stop flag is read while waiting for input and again when input ends.
 */
#include "interactive.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace zandle_cli {
namespace {

using zandle_actions::Action;
using zandle_actions::Step;

// One line typed at the terminal, without its line break; empty when the
// input ended or stop was set.
std::optional<std::string> read_line(int tty, const std::string& prompt,
                                     const std::atomic<int>& stop) {
  int shown = isatty(STDERR_FILENO) ? STDERR_FILENO : tty;
  if (write(shown, prompt.data(), prompt.size()) < 0) return std::nullopt;
  std::string line;
  while (true) {
    // A Ctrl-C that comes just before the read would not end it: wait in
    // short steps and look at the flag between them.
    if (stop.load()) return std::nullopt;
    struct pollfd pfd = {tty, POLLIN, 0};
    int ready = poll(&pfd, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c;
    // One byte at a time and unbuffered, so input typed ahead past the line break stays for the
    // next question.
    ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A last line without a line break still counts as an answer; the call after it then finds the
    // end of input.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Also drops a carriage return, so "2\r" is read as "2"; a line of blanks becomes empty and counts
// as Enter.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// No word is longer than seven letters, which the %-7s column of the listing relies on.
const char* word_of(Step step, Action action) {
  switch (step) {
    case Step::kKeep: return "keep";
    case Step::kAct:
      switch (action) {
        case Action::kRemove: return "delete";
        case Action::kHardLink: return "link";
        case Action::kSymlink: return "symlink";
        case Action::kReflink: return "reflink";
        case Action::kTrash: return "trash";
      }
      return "";
    case Step::kSameFile: return "same";
    case Step::kProtected: return "protect";
    case Step::kSkip: return "skip";
  }
  return "";
}

void add(ActOutcome& total, const ActOutcome& part) {
  total.done += part.done;
  total.freed += part.freed;
  for (const auto& [why, n] : part.left_alone) total.left_alone[why] += n;
  total.left_total += part.left_total;
  total.log_failures += part.log_failures;
  // Once set, the flag stays set whatever later parts say.
  total.interrupted = total.interrupted || part.interrupted;
}

}  // namespace

ActOutcome act_per_group(zandle_actions::Session& s, const zandle_actions::Policy& policy,
                         Action action, const zandle_actions::ActOptions& options, int tty,
                         const std::atomic<int>& stop, std::FILE* out, std::FILE* err) {
  ActOutcome total;
  std::vector<size_t> asked;
  const zandle_actions::Plan first = s.plan(policy, action);
  for (const auto& pg : first.groups) {
    if (pg.keep && pg.acts > 0) asked.push_back(pg.group);
  }
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t g = asked[k];
    const Group& group = s.results().groups[g];
    // Planned again: the answers to earlier groups changed files.
    const zandle_actions::PlannedGroup planned = s.plan_group(policy, action, g);
    // Nothing is left to do here after the earlier answers. The group's number is still used up,
    // so "Group 3 of 5" can follow "Group 1 of 5".
    if (!planned.keep || planned.acts == 0) continue;
    std::fprintf(out, "Group %zu of %zu: ", k + 1, asked.size());
    print_group_header(out, group);
    // Numbered in the byte order of the paths, which a person can follow.
    std::vector<size_t> order;  // number - 1 -> index into planned.members
    for (size_t i = 0; i < planned.members.size(); ++i) order.push_back(i);
    // With members c, a, b the order becomes 1, 2, 0: typing 1 then picks members[1], which is a.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return group.files[planned.members[a].index] < group.files[planned.members[b].index];
    });
    std::vector<bool> choosable(order.size(), false);
    size_t planned_number = 0;
    for (size_t k2 = 0; k2 < order.size(); ++k2) {
      const auto& m = planned.members[order[k2]];
      // A member without an identity cannot be the one that stays. It is listed with "-" and its
      // reason but still takes up a number, so the rows may read 1, -, 3 and the answer 2 is
      // refused.
      choosable[k2] = s.identity(g, m.index).has_value();
      if (m.index == *planned.keep) planned_number = k2 + 1;
      const std::string shown = shown_path(group.files[m.index]);
      if (choosable[k2]) {
        std::fprintf(out, "  %3zu  %-7s %s\n", k2 + 1, word_of(m.step, action), shown.c_str());
      } else {
        std::fprintf(out, "    -  %-7s %s: %s\n", word_of(m.step, action), shown.c_str(),
                     m.why.c_str());
      }
    }
    // The prompt goes out through write(), past stdio's buffer; without the flush it could appear
    // before the list.
    std::fflush(out);
    const std::string prompt = "Keep which? [1-" + std::to_string(group.files.size()) +
                               ", Enter: " + std::to_string(planned_number) +
                               ", s: skip, q: quit] ";
    std::optional<size_t> keep;
    bool skip = false;
    while (!keep && !skip) {
      std::optional<std::string> line = read_line(tty, prompt, stop);
      if (!line) {
        // Ctrl-C or the end of input: nothing more is changed.
        total.interrupted = stop.load();
        if (!total.interrupted) std::fputc('\n', err);
        return total;
      }
      const std::string a = trimmed(*line);
      if (a.empty()) {
        keep = *planned.keep;
      } else if (a == "s" || a == "S") {
        skip = true;
      } else if (a == "q" || a == "Q") {
        return total;
      } else if (a.find_first_not_of("0123456789") == std::string::npos && a.size() < 10 &&
                 std::stoul(a) >= 1 && std::stoul(a) <= group.files.size() &&
                 choosable[std::stoul(a) - 1]) {
        keep = planned.members[order[std::stoul(a) - 1]].index;
      } else {
        std::fprintf(err, "zandle: answer with one of the numbers shown, Enter, s or q\n");
      }
    }
    if (skip) {
      std::fputc('\n', out);
      continue;
    }
    // The choice is set in a copy, so the caller's policy stays as it was for the groups that
    // follow.
    zandle_actions::Policy chosen = policy;
    chosen.keep_override[g] = *keep;
    zandle_actions::Plan one;
    one.groups.push_back(s.plan_group(chosen, action, g));
    one.acts = one.groups.back().acts;
    if (!one.groups.back().keep) {
      std::fprintf(out, "  (left alone: %s)\n", one.groups.back().why_alone.c_str());
    }
    add(total, carry_out(s, one, action, options, stop, err));
    std::fputc('\n', out);
    if (total.interrupted) return total;
  }
  return total;
}

}  // namespace zandle_cli
