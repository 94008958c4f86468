// The words hosts use for the actions' enums: each name next to its
// inverse, so that the CLI, the web API and the C API say the same.
#include "actions.h"

namespace zandle_actions {
namespace {

// Gives "" and not null for a value the table lacks; keep_name() relies on this when it tests the
// first character.
template <typename E, size_t N>
const char* name_in(const std::pair<E, const char*> (&table)[N], E e) {
  for (const auto& [value, name] : table) {
    if (value == e) return name;
  }
  return "";
}

// The match is exact, case included; an unknown word gives nullopt.
template <typename E, size_t N>
std::optional<E> value_in(const std::pair<E, const char*> (&table)[N], const std::string& name) {
  for (const auto& [value, n] : table) {
    if (name == n) return value;
  }
  return std::nullopt;
}

// The order of the rows is the order in which keep_names_listed() prints them.
const std::pair<Keep, const char*> kKeepNames[] = {
    {Keep::kFirst, "first"},
    {Keep::kNewest, "newest"},
    {Keep::kOldest, "oldest"},
    {Keep::kShortest, "shortest"},
    {Keep::kOriginal, "original"},
};

// Orders beyond the keep words; "time" is the order of "oldest".
const std::pair<Keep, const char*> kOrderNames[] = {
    {Keep::kName, "name"},
    {Keep::kOldest, "time"},
    {Keep::kCtime, "ctime"},
    {Keep::kDepth, "depth"},
};

// change_line() writes these words into the log as the "action" value, so renaming one changes
// what new log lines say.
const std::pair<Action, const char*> kActionNames[] = {
    {Action::kRemove, "remove"},
    {Action::kHardLink, "hard"},
    {Action::kSymlink, "symbolic"},
    {Action::kReflink, "reflink"},
    {Action::kTrash, "trash"},
};

const std::pair<Step, const char*> kStepNames[] = {
    {Step::kKeep, "keep"},
    {Step::kAct, "act"},
    {Step::kSameFile, "same"},
    {Step::kProtected, "protect"},
    {Step::kSkip, "skip"},
};

}  // namespace

// kOldest stands in both tables; asking the keep table first makes it "oldest" here, never "time".
// kDepth is only in the second table and comes out as "depth".
const char* keep_name(Keep k) {
  const char* name = name_in(kKeepNames, k);
  return *name ? name : name_in(kOrderNames, k);
}
// The two parsers stay apart: "time" is an order but no keep word, and "oldest" the reverse.
std::optional<Keep> keep_from_name(const std::string& name) { return value_in(kKeepNames, name); }
std::optional<Keep> order_from_name(const std::string& name) { return value_in(kOrderNames, name); }

const char* action_name(Action a) { return name_in(kActionNames, a); }
std::optional<Action> action_from_name(const std::string& name) {
  return value_in(kActionNames, name);
}

const char* step_name(Step s) { return name_in(kStepNames, s); }
std::optional<Step> step_from_name(const std::string& name) { return value_in(kStepNames, name); }

std::string keep_names_listed() {
  std::string out;
  const size_t n = sizeof kKeepNames / sizeof kKeepNames[0];
  for (size_t i = 0; i < n; ++i) {
    // The last word gets " or " before it: "first, newest, oldest, shortest or original".
    if (i) out += i + 1 == n ? " or " : ", ";
    out += kKeepNames[i].second;
  }
  return out;
}

}  // namespace zandle_actions
