/*
 * Writes a plan as JSON straight to the stream, building the text of one group at a time. The plan
 * supplies the steps, reasons and byte counts, the results supply hash, size and paths; groups and
 * members are looked up by the plan's indexes, so both must come from the same list in the same
 * order. The line form prints the bare group objects, the document form wraps them and adds the
 * plan's totals.
 */
#include "plan_json.h"

#include <string>

namespace zandle_cli {
namespace {

std::string num(int64_t n) { return std::to_string(n); }

std::string group_object(const Results& shown, const zandle_actions::PlannedGroup& pg) {
  const Group& g = shown.groups[pg.group];
  std::string out = "{\"hash\":" + json_string(g.hash) + ",\"size\":" + num(g.size) +
                    ",\"keep\":" + (pg.keep ? json_string(g.files[*pg.keep]) : "null");
  // Without a kept member "keep" is null, and the reason follows it.
  if (!pg.keep) out += ",\"why_alone\":" + json_string(pg.why_alone);
  out += ",\"frees\":" + num(pg.frees) + ",\"members\":[";
  for (size_t i = 0; i < pg.members.size(); ++i) {
    const auto& m = pg.members[i];
    if (i) out += ',';
    out += "{\"path\":" + json_string(g.files[m.index]) +
           ",\"step\":" + json_string(zandle_actions::step_name(m.step));
    if (!m.why.empty()) out += ",\"why\":" + json_string(m.why);
    if (m.step == zandle_actions::Step::kAct) out += ",\"frees\":" + num(m.frees);
    out += '}';
  }
  return out + "]}";
}

}  // namespace

void write_plan_json(std::FILE* out, const Results& shown, const zandle_actions::Plan& plan,
                     zandle_actions::Action action, bool lines) {
  if (lines) {
    // An empty plan prints nothing here, while the document form still prints "groups":[] and the
    // totals.
    for (const auto& pg : plan.groups) std::fprintf(out, "%s\n", group_object(shown, pg).c_str());
    return;
  }
  std::fprintf(out, "{\"action\":%s,\"groups\":[",
               json_string(zandle_actions::action_name(action)).c_str());
  for (size_t i = 0; i < plan.groups.size(); ++i) {
    if (i) std::fputc(',', out);
    std::fputs(group_object(shown, plan.groups[i]).c_str(), out);
  }
  std::fprintf(out, "],\"acts\":%s,\"frees\":%s,\"wasted\":%s}\n", num(plan.acts).c_str(),
               num(plan.frees).c_str(), num(plan.wasted).c_str());
}

}  // namespace zandle_cli
