// The step options of a scan request, read at scan start with the global
// lock held: which step, the scan it follows, and what it is given (sizes,
// sets of file ids). Everything that can be judged here is, so that a
// step's thread never fails on its request.
#include <yyjson.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dup_stage.h"

namespace zandle {

// Turns the step options of a request into a fresh dup_stage_state, and later moves the tables of
// the scan before into it. dup_stage_read_request picks the step, finds the earlier scan, reads
// and checks what the step is given, and puts the state into the slot only at its end, so a
// refused request leaves slot.stage and slot.stage_state as they were. Until dup_stage_take_over
// swaps the tables across, the new state holds just the earlier scan's id. Both must run under one
// hold of the global lock, or the scan that was checked might not be the one taken from.
void dup_stage_state_free::operator()(dup_stage_state* s) const noexcept { delete s; }

namespace {

bool read_step(yyjson_val* v, int32_t* step) {
  if (yyjson_equals_str(v, "walk")) {
    *step = dup_scan_options::kStageWalk;
  } else if (yyjson_equals_str(v, "partial")) {
    *step = dup_scan_options::kStagePartial;
  } else if (yyjson_equals_str(v, "confirm")) {
    *step = dup_scan_options::kStageConfirm;
  } else {
    return false;
  }
  return true;
}

// The finished scan of the step before, with its state still there; or
// null.
dup_scan_slot* finished_before(yyjson_val* from, int32_t step) {
  // Stays -1 for a missing value, a non-integer or one too large, such as 3000000000, so the
  // single range check below refuses them all.
  int64_t id = -1;
  if (yyjson_is_uint(from)) {
    if (yyjson_get_uint(from) <= static_cast<uint64_t>(INT32_MAX)) {
      id = static_cast<int64_t>(yyjson_get_uint(from));
    }
  } else if (yyjson_is_sint(from)) {
    id = yyjson_get_sint(from);
  }
  if (id < 1 || id > INT32_MAX) return nullptr;
  dup_scan_slot* s = dup_scan_get(static_cast<int32_t>(id));
  // The acquire load pairs with the release store that ends a step: done and the tables, written
  // before it, can then be read here.
  if (!s || s->progress.load(std::memory_order_acquire) != 100 || !s->stage_state) return nullptr;
  // Relies on the step constants being consecutive in the order walk, partial, confirm.
  return s->stage_state->done == step - 1 ? s : nullptr;
}

bool read_sizes(yyjson_val* v, std::vector<int64_t>* out) {
  if (!yyjson_is_arr(v)) return false;
  size_t idx, max;
  yyjson_val* el;
  yyjson_arr_foreach(v, idx, max, el) {
    // A number written as a real, such as 4096.0, is neither kind of integer and fails the whole
    // list.
    if (yyjson_is_uint(el) && yyjson_get_uint(el) <= static_cast<uint64_t>(INT64_MAX)) {
      out->push_back(static_cast<int64_t>(yyjson_get_uint(el)));
    } else if (yyjson_is_sint(el) && yyjson_get_sint(el) >= 0) {
      out->push_back(yyjson_get_sint(el));
    } else {
      return false;
    }
  }
  // run_partial looks sizes up by binary search, so the list must be sorted; [7, 3, 7] becomes [3,
  // 7].
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return true;
}

// An array of arrays of file ids (absent: none).
bool read_sets(yyjson_val* v, std::vector<std::vector<uint32_t>>* out) {
  if (!v) return true;
  if (!yyjson_is_arr(v)) return false;
  size_t i, n;
  yyjson_val* set;
  yyjson_arr_foreach(v, i, n, set) {
    if (!yyjson_is_arr(set)) return false;
    std::vector<uint32_t> ids;
    ids.reserve(yyjson_arr_size(set));
    size_t j, m;
    yyjson_val* id;
    yyjson_arr_foreach(set, j, m, id) {
      if (!yyjson_is_uint(id) || yyjson_get_uint(id) > UINT32_MAX - 1) return false;
      ids.push_back(static_cast<uint32_t>(yyjson_get_uint(id)));
    }
    out->push_back(std::move(ids));
  }
  return true;
}

// Every id has a partial record, is named once, and shares its set's size.
bool check_sets(const dup_stage_state& before, const std::vector<std::vector<uint32_t>>& sets,
                std::string* error) {
  // One table for all sets, local and shared: [[4, 9], [9, 12]] is refused at the second 9.
  std::vector<unsigned char> named(before.read_at.size(), 0);
  for (const auto& set : sets) {
    for (uint32_t id : set) {
      // The bounds test must come first, as it guards read_at here and named and files below. The
      // confirm step later uses read_at[id] as an index into facts without testing for kNotRead.
      if (id >= before.read_at.size() || before.read_at[id] == dup_stage_state::kNotRead) {
        *error = "file id " + std::to_string(id) + " has no partial record";
        return false;
      }
      if (named[id]) {
        *error = "file id " + std::to_string(id) + " named twice";
        return false;
      }
      named[id] = 1;
      if (before.files[id].size != before.files[set[0]].size) {
        *error = "set of file ids of different sizes";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool dup_stage_read_request(dup_scan_slot& slot, yyjson_val* root, std::string* error) {
  yyjson_val* v = yyjson_obj_get(root, "stage");
  if (!v) return true;
  int32_t step = 0;
  if (!read_step(v, &step)) {
    *error = "stage must be \"walk\", \"partial\" or \"confirm\"";
    return false;
  }
  if (!dup_crypto_ready(error)) return false;
  auto state = std::unique_ptr<dup_stage_state, dup_stage_state_free>(new dup_stage_state);
  if (step != dup_scan_options::kStageWalk) {
    dup_scan_slot* before = finished_before(yyjson_obj_get(root, "from"), step);
    if (!before) {
      *error = step == dup_scan_options::kStagePartial
                   ? "from must be id of finished walk stage"
                   : "from must be id of finished partial stage";
      return false;
    }
    state->from = before->id;
    if (step == dup_scan_options::kStagePartial) {
      // Without "sizes" the list stays empty, and the partial step then matches no file.
      if (yyjson_val* s = yyjson_obj_get(root, "sizes")) {
        if (!read_sizes(s, &state->sizes)) {
          *error = "sizes must be array of non-negative integers";
          return false;
        }
      }
    } else {
      if (!read_sets(yyjson_obj_get(root, "sets"), &state->sets)) {
        *error = "sets must be array of arrays of file ids";
        return false;
      }
      // Taken before the shared sets are appended to the same vector: with two sets and three
      // shared ones n_local is 2, and indexes 2 to 4 are the shared ones.
      state->n_local = state->sets.size();
      if (!read_sets(yyjson_obj_get(root, "shared_sets"), &state->sets)) {
        *error = "shared_sets must be array of arrays of file ids";
        return false;
      }
      if (!check_sets(*before->stage_state, state->sets, error)) return false;
      if (yyjson_val* s = yyjson_obj_get(root, "sha256")) {
        if (!yyjson_is_bool(s)) {
          *error = "sha256 must be boolean";
          return false;
        }
        slot.sha256 = yyjson_get_bool(s) ? 1 : 0;
      }
    }
  }
  slot.stage = step;
  slot.stage_state = std::move(state);
  return true;
}

void dup_stage_take_over(dup_scan_slot& slot) {
  dup_stage_state& to = *slot.stage_state;
  // A walk follows no scan, so its from is 0 and there is nothing to move.
  if (!to.from) return;
  dup_scan_slot* before = dup_scan_get(to.from);
  dup_stage_state& from = *before->stage_state;
  to.files.swap(from.files);
  to.paths.swap(from.paths);
  to.escape_names = from.escape_names;
  to.read_at.swap(from.read_at);
  to.facts.swap(from.facts);
  // Also makes finished_before refuse this scan from now on, so its state can be taken only once.
  from.done = 0;  // nothing left to take
  from.files.clear();
  from.paths.clear();
}

}  // namespace zandle
