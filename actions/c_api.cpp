// The C functions of zandle_actions.h over the C++ actions.
#include <sys/stat.h>
#include <yyjson.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "actions.h"
#include "undo.h"
#include "zandle_actions.h"

namespace zandle_actions {
namespace {

// Each thread has its own last error, so a failure is read on the thread whose call failed. Only
// guarded() writes it.
thread_local std::string t_error;

// Owns a parsed request and frees it on every way out, a thrown BadRequest included. d is null
// when the request was null or did not parse; yyjson passes that null on as a null root, which
// then fails the callers' type test, so bad JSON and the wrong kind of root give the same error.
struct Doc {
  yyjson_doc* d;
  ~Doc() { yyjson_doc_free(d); }
};
// d is null if yyjson could not allocate, so each caller tests it before building the answer.
struct MutDoc {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  ~MutDoc() { yyjson_mut_doc_free(d); }
};

// Thrown for a request that cannot be carried out as written; guarded() turns it into a null
// return with what as the last error.
struct BadRequest {
  std::string what;
};

// Hands ownership of the text to the caller. With no allocator given yyjson uses malloc, which is
// why zact_free_string can release it with free.
char* finish(MutDoc& out, yyjson_mut_val* root) {
  yyjson_mut_doc_set_root(out.d, root);
  // File names are bytes and may not be UTF-8; without this flag one such name would make the
  // whole write fail.
  char* text = yyjson_mut_write(out.d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  if (!text) throw std::bad_alloc();
  return text;
}

// A missing key reads as a null value, which is not a string, so absence and wrong type end in the
// same error. The length is taken from yyjson, so a name with an embedded NUL is not cut short.
std::string get_str(yyjson_val* obj, const char* key) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// Only an absent key gives dflt. A key that is present must be a boolean: "trash": null is an
// error, not false.
bool get_bool(yyjson_val* obj, const char* key, bool dflt) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v) return dflt;
  if (!yyjson_is_bool(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  return yyjson_get_bool(v);
}

// With no record in the request the file is looked up on disk now, and anything but a regular file
// counts as having no identity. A record that is given is taken as it stands, without touching the
// disk.
std::optional<Identity> get_identity(yyjson_val* obj, const char* key, const std::string& path) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v || yyjson_is_null(v)) {
    auto id = record_identity(path);
    if (id && !S_ISREG(id->mode)) id.reset();
    return id;
  }
  // Takes integers only, so 1.0 is refused. An error names the record's key, such as "identity",
  // not the field inside it. Values go through int64_t as add_identity_fields writes them: an
  // inode of 2^64-1 is written as -1 and the cast back to uint64_t restores it.
  const auto num = [&](const char* k) -> int64_t {
    yyjson_val* n = yyjson_obj_get(v, k);
    if (!yyjson_is_int(n)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
    return yyjson_get_sint(n);
  };
  if (!yyjson_is_obj(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  Identity id;
  id.dev = static_cast<uint64_t>(num("dev"));
  id.ino = static_cast<uint64_t>(num("ino"));
  id.size = num("size");
  id.mtime_ns = num("mtime_ns");
  id.ctime_ns = num("ctime_ns");
  id.nlink = static_cast<uint64_t>(num("nlink"));
  // The record form has no mode field; records are given out for regular files only, so that is
  // what one means here.
  id.mode = S_IFREG;
  return id;
}

// An identity's fields, as the record form writes them, into the object o.
void add_identity_fields(MutDoc& out, yyjson_mut_val* o, const Identity& id) {
  yyjson_mut_obj_add_int(out.d, o, "dev", static_cast<int64_t>(id.dev));
  yyjson_mut_obj_add_int(out.d, o, "ino", static_cast<int64_t>(id.ino));
  yyjson_mut_obj_add_int(out.d, o, "size", id.size);
  yyjson_mut_obj_add_int(out.d, o, "mtime_ns", id.mtime_ns);
  yyjson_mut_obj_add_int(out.d, o, "ctime_ns", id.ctime_ns);
  yyjson_mut_obj_add_int(out.d, o, "nlink", static_cast<int64_t>(id.nlink));
}

void add_record(MutDoc& out, yyjson_mut_val* obj, const char* key,
                const std::optional<Identity>& id) {
  if (!id) {
    yyjson_mut_obj_add_null(out.d, obj, key);
    return;
  }
  yyjson_mut_val* o = yyjson_mut_obj_add_obj(out.d, obj, key);
  add_identity_fields(out, o, *id);
}

// Failures come out in two ways: a malformed request throws, while a change that could not be made
// is a normal answer with "done" false and a "reason".
char* run_action(const char* request, bool link) {
  Doc in{request ? yyjson_read(request, std::strlen(request), 0) : nullptr};
  yyjson_val* root = yyjson_doc_get_root(in.d);
  if (!yyjson_is_obj(root)) throw BadRequest{"request is not a JSON object"};
  std::string keep = get_str(root, "keep");
  std::string path = get_str(root, "path");
  if (get_bool(root, "escaped", false)) {  // as results write names that are not UTF-8
    keep = decode_escaped_path(keep);
    path = decode_escaped_path(path);
  }
  yyjson_val* rv = yyjson_obj_get(root, "roots");
  if (!yyjson_is_arr(rv)) throw BadRequest{"missing or wrong \"roots\""};
  std::vector<std::string> roots;
  yyjson_val* r;
  yyjson_arr_iter it = yyjson_arr_iter_with(rv);
  while ((r = yyjson_arr_iter_next(&it))) {
    if (!yyjson_is_str(r)) throw BadRequest{"missing or wrong \"roots\""};
    roots.emplace_back(yyjson_get_str(r), yyjson_get_len(r));
  }
  // "trash" is read only when not linking; a link request takes its action from "kind" below.
  Action action = !link && get_bool(root, "trash", false) ? Action::kTrash : Action::kRemove;
  ActOptions opt;
  opt.recompare = get_bool(root, "recompare", true);
  if (link) {
    const std::string kind = get_str(root, "kind");
    auto a = action_from_name(kind);
    // Plain removal is refused under "kind", so a link request cannot turn into a delete.
    if (!a || *a == Action::kRemove) throw BadRequest{"unknown action \"" + kind + "\""};
    action = *a;
    opt.relative = get_bool(root, "relative", false);
  }
  std::string log;
  if (yyjson_obj_get(root, "log")) log = get_str(root, "log");
  // Must come after the escaped names are decoded, since without a record the path itself is
  // looked up on disk.
  auto keep_id = get_identity(root, "keep_identity", keep);
  auto dup_id = get_identity(root, "identity", path);

  Outcome o;
  if (!dup_id) {
    o.reason = "gone since the scan";
  } else if (!keep_id) {
    o.reason = "kept copy gone since the scan";
  } else {
    // A session of one group of two: the same checks, change and log line.
    Results res;
    Group pair;
    pair.size = dup_id->size;
    // The order matters: the kept copy is member 0 and the duplicate member 1, as set_identity and
    // apply are told below.
    pair.files = {keep, path};
    res.groups.push_back(std::move(pair));
    Session s(res, roots);
    // The records given stand, not a fresh look.
    s.set_identity(0, 0, keep_id);
    s.set_identity(0, 1, dup_id);
    // The log is opened before anything is changed, and if that fails apply is not reached.
    if (!s.set_log(log)) {
      o.reason = std::string("cannot open the log ") + log + ": " + std::strerror(errno);
    } else {
      o = s.apply(0, 0, 1, action, opt);
    }
  }
  MutDoc out;
  if (!out.d) throw std::bad_alloc();
  yyjson_mut_val* obj = yyjson_mut_obj(out.d);
  yyjson_mut_obj_add_bool(out.d, obj, "done", o.done);
  yyjson_mut_obj_add_strncpy(out.d, obj, "reason", o.reason.data(), o.reason.size());
  yyjson_mut_obj_add_strncpy(out.d, obj, "moved_to", o.moved_to.data(), o.moved_to.size());
  yyjson_mut_obj_add_int(out.d, obj, "freed", o.freed);
  add_record(out, obj, "keep_after", o.keep_after);
  add_record(out, obj, "dup_after", o.dup_after);
  return finish(out, obj);
}

// Answers in the order of the paths, with null for a path that has no regular file, so that
// results match by position: for ["/a", "/b"] with "/b" gone the answer is one record, then null.
// A single element that is not a string fails the whole call.
char* identities(const char* paths_json) {
  Doc in{paths_json ? yyjson_read(paths_json, std::strlen(paths_json), 0) : nullptr};
  yyjson_val* root = yyjson_doc_get_root(in.d);
  if (!yyjson_is_arr(root)) throw BadRequest{"request is not a JSON array of paths"};
  MutDoc out;
  if (!out.d) throw std::bad_alloc();
  yyjson_mut_val* arr = yyjson_mut_arr(out.d);
  yyjson_val* p;
  yyjson_arr_iter it = yyjson_arr_iter_with(root);
  while ((p = yyjson_arr_iter_next(&it))) {
    if (!yyjson_is_str(p)) throw BadRequest{"request is not a JSON array of paths"};
    auto id = record_identity(std::string(yyjson_get_str(p), yyjson_get_len(p)));
    if (!id || !S_ISREG(id->mode)) {
      yyjson_mut_arr_add_null(out.d, arr);
      continue;
    }
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(out.d, arr);
    add_identity_fields(out, o, *id);
  }
  return finish(out, arr);
}

// An absent key gives an empty list, so a caller that needs the key has to test for it itself, as
// plan() does for "roots".
std::vector<std::string> get_strings(yyjson_val* obj, const char* key) {
  std::vector<std::string> out;
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v) return out;
  if (!yyjson_is_arr(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  yyjson_val* e;
  yyjson_arr_iter it = yyjson_arr_iter_with(v);
  while ((e = yyjson_arr_iter_next(&it))) {
    if (!yyjson_is_str(e)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
    out.emplace_back(yyjson_get_str(e), yyjson_get_len(e));
  }
  return out;
}

char* plan(const char* request) {
  Doc in{request ? yyjson_read(request, std::strlen(request), 0) : nullptr};
  yyjson_val* root = yyjson_doc_get_root(in.d);
  if (!yyjson_is_obj(root)) throw BadRequest{"request is not a JSON object"};
  yyjson_val* doc = yyjson_obj_get(root, "results");
  if (!yyjson_is_obj(doc)) throw BadRequest{"missing or wrong \"results\""};
  size_t len = 0;
  // parse_results reads text, so the nested object is written out again. The buffer comes from
  // malloc and is freed with free.
  std::unique_ptr<char, decltype(&std::free)> text(yyjson_val_write(doc, 0, &len), &std::free);
  if (!text) throw std::bad_alloc();
  auto results = parse_results(std::string_view(text.get(), len));
  if (!results) throw BadRequest{"missing or wrong \"results\""};
  // Only the names in the groups are decoded; roots and the policy's paths are used as sent.
  if (get_bool(root, "escaped", false)) {
    for (auto& g : results->groups) {
      for (auto& f : g.files) f = decode_escaped_path(f);
    }
  }
  if (!yyjson_obj_get(root, "roots")) throw BadRequest{"missing or wrong \"roots\""};
  std::vector<std::string> roots = get_strings(root, "roots");
  Policy policy;
  if (yyjson_obj_get(root, "keep")) {
    const std::string k = get_str(root, "keep");
    // "keep" takes names from two sets. A name known to both means what keep_from_name says.
    auto keep = keep_from_name(k);
    if (!keep) keep = order_from_name(k);
    if (!keep) throw BadRequest{"unknown keep \"" + k + "\""};
    policy.keep = *keep;
  }
  policy.reverse = get_bool(root, "reverse", false);
  // Tested on the policy rather than the request, so it also covers a "keep" left at its default.
  if (policy.reverse && policy.keep == Keep::kOriginal) {
    throw BadRequest{"\"reverse\" does not go with keep \"original\""};
  }
  policy.prefer = get_strings(root, "prefer");
  policy.protect = get_strings(root, "protect");
  policy.isolate = get_bool(root, "isolate", false);
  policy.reference = get_strings(root, "reference");
  Action action = Action::kRemove;
  if (yyjson_obj_get(root, "action")) {
    const std::string a = get_str(root, "action");
    auto parsed = action_from_name(a);
    if (!parsed) throw BadRequest{"unknown action \"" + a + "\""};
    action = *parsed;
  }
  // results is moved from here and must not be read afterwards.
  Session s(std::move(*results), roots);
  const Plan p = s.plan(policy, action);
  MutDoc out;
  if (!out.d) throw std::bad_alloc();
  yyjson_mut_val* obj = yyjson_mut_obj(out.d);
  yyjson_mut_val* groups = yyjson_mut_obj_add_arr(out.d, obj, "groups");
  for (const auto& pg : p.groups) {
    yyjson_mut_val* g = yyjson_mut_arr_add_obj(out.d, groups);
    if (pg.keep) {
      yyjson_mut_obj_add_int(out.d, g, "keep", static_cast<int64_t>(*pg.keep));
    } else {
      yyjson_mut_obj_add_null(out.d, g, "keep");
    }
    yyjson_mut_obj_add_strncpy(out.d, g, "why_alone", pg.why_alone.data(), pg.why_alone.size());
    yyjson_mut_obj_add_int(out.d, g, "files", static_cast<int64_t>(pg.distinct_files));
    yyjson_mut_obj_add_int(out.d, g, "frees", pg.frees);
    yyjson_mut_val* members = yyjson_mut_obj_add_arr(out.d, g, "members");
    for (const auto& m : pg.members) {
      yyjson_mut_val* mv = yyjson_mut_arr_add_obj(out.d, members);
      // Unlike the strncpy calls, add_str keeps the pointer, so the name must stay valid until
      // finish() has written the text.
      yyjson_mut_obj_add_str(out.d, mv, "step", step_name(m.step));
      yyjson_mut_obj_add_strncpy(out.d, mv, "why", m.why.data(), m.why.size());
      yyjson_mut_obj_add_int(out.d, mv, "frees", m.frees);
    }
  }
  yyjson_mut_obj_add_int(out.d, obj, "acts", p.acts);
  yyjson_mut_obj_add_int(out.d, obj, "frees", p.frees);
  yyjson_mut_obj_add_int(out.d, obj, "wasted", p.wasted);
  return finish(out, obj);
}

char* undo(const char* request) {
  Doc in{request ? yyjson_read(request, std::strlen(request), 0) : nullptr};
  yyjson_val* root = yyjson_doc_get_root(in.d);
  if (!yyjson_is_obj(root)) throw BadRequest{"request is not a JSON object"};
  const std::string log = get_str(root, "log");
  const UndoResult r = undo_log(log, get_bool(root, "dry_run", false));
  // An error for the log as a whole fails the call; how a single step went is told by its own
  // "restored" and "said".
  if (!r.error.empty()) throw BadRequest{r.error};
  MutDoc out;
  if (!out.d) throw std::bad_alloc();
  yyjson_mut_val* obj = yyjson_mut_obj(out.d);
  yyjson_mut_val* steps = yyjson_mut_obj_add_arr(out.d, obj, "steps");
  for (const auto& s : r.steps) {
    yyjson_mut_val* v = yyjson_mut_arr_add_obj(out.d, steps);
    const std::string path = encode_escaped_path(s.path);
    // Copied into the document because path ends with this turn of the loop.
    yyjson_mut_obj_add_strncpy(out.d, v, "path", path.data(), path.size());
    yyjson_mut_obj_add_strncpy(out.d, v, "action", s.action.data(), s.action.size());
    yyjson_mut_obj_add_bool(out.d, v, "restored", s.restored);
    yyjson_mut_obj_add_strncpy(out.d, v, "said", s.said.data(), s.said.size());
  }
  return finish(out, obj);
}

// The one gate between the C++ code and its C callers: no exception may cross into C, so whatever
// f throws becomes a message and a null return.
template <typename F>
char* guarded(F&& f) noexcept {
  // Cleared first, so after a call that succeeds the last error is empty and not left from an
  // earlier one.
  t_error.clear();
  try {
    return f();
  } catch (const BadRequest& e) {
    t_error = e.what;
  } catch (const std::bad_alloc&) {
    t_error = "out of memory";
  } catch (...) {
    t_error = "internal error";
  }
  return nullptr;
}

}  // namespace
}  // namespace zandle_actions

using namespace zandle_actions;

extern "C" ZACT_API char* zact_identities(const char* paths_json) ZACT_NOEXCEPT {
  return guarded([&] { return identities(paths_json); });
}

extern "C" ZACT_API char* zact_remove_duplicate(const char* request_json) ZACT_NOEXCEPT {
  return guarded([&] { return run_action(request_json, false); });
}

extern "C" ZACT_API char* zact_link_duplicate(const char* request_json) ZACT_NOEXCEPT {
  return guarded([&] { return run_action(request_json, true); });
}

extern "C" ZACT_API char* zact_plan(const char* request_json) ZACT_NOEXCEPT {
  return guarded([&] { return plan(request_json); });
}

extern "C" ZACT_API char* zact_undo(const char* request_json) ZACT_NOEXCEPT {
  return guarded([&] { return undo(request_json); });
}

// For the strings the calls above return, not for the pointer from zact_last_error, which t_error
// owns. Null is allowed.
extern "C" ZACT_API void zact_free_string(void* p) ZACT_NOEXCEPT { std::free(p); }

// The pointer is into this thread's t_error: copy the text before the next call on the same thread
// that goes through guarded(), which clears it.
extern "C" ZACT_API const char* zact_last_error(void) ZACT_NOEXCEPT { return t_error.c_str(); }
