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
#include "zandle_actions.h"

namespace zandle_actions {
namespace {

thread_local std::string t_error;

struct Doc {
  yyjson_doc* d;
  ~Doc() { yyjson_doc_free(d); }
};
struct MutDoc {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  ~MutDoc() { yyjson_mut_doc_free(d); }
};

struct BadRequest {
  std::string what;
};

char* finish(MutDoc& out, yyjson_mut_val* root) {
  yyjson_mut_doc_set_root(out.d, root);
  char* text = yyjson_mut_write(out.d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  if (!text) throw std::bad_alloc();
  return text;
}

std::string get_str(yyjson_val* obj, const char* key) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

bool get_bool(yyjson_val* obj, const char* key, bool dflt) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v) return dflt;
  if (!yyjson_is_bool(v)) throw BadRequest{std::string("missing or wrong \"") + key + "\""};
  return yyjson_get_bool(v);
}

std::optional<Identity> get_identity(yyjson_val* obj, const char* key, const std::string& path) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v || yyjson_is_null(v)) {
    auto id = record_identity(path);
    if (id && !S_ISREG(id->mode)) id.reset();
    return id;
  }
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
  id.mode = S_IFREG;
  return id;
}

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
  Action action = Action::kRemove;
  ActOptions opt;
  opt.recompare = get_bool(root, "recompare", true);
  if (link) {
    const std::string kind = get_str(root, "kind");
    auto a = action_from_name(kind);
    if (!a || *a == Action::kRemove) throw BadRequest{"unknown action \"" + kind + "\""};
    action = *a;
    opt.relative = get_bool(root, "relative", false);
  }
  std::string log;
  if (yyjson_obj_get(root, "log")) log = get_str(root, "log");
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
    res.groups.push_back({"", dup_id->size, {keep, path}, {}});
    Session s(res, roots);
    // The records given stand, not a fresh look.
    s.set_identity(0, 0, keep_id);
    s.set_identity(0, 1, dup_id);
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
  return finish(out, obj);
}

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
    yyjson_mut_obj_add_int(out.d, o, "dev", static_cast<int64_t>(id->dev));
    yyjson_mut_obj_add_int(out.d, o, "ino", static_cast<int64_t>(id->ino));
    yyjson_mut_obj_add_int(out.d, o, "size", id->size);
    yyjson_mut_obj_add_int(out.d, o, "mtime_ns", id->mtime_ns);
    yyjson_mut_obj_add_int(out.d, o, "ctime_ns", id->ctime_ns);
    yyjson_mut_obj_add_int(out.d, o, "nlink", static_cast<int64_t>(id->nlink));
  }
  return finish(out, arr);
}

template <typename F>
char* guarded(F&& f) noexcept {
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

extern "C" ZACT_API char* zact_identities(const char* paths_json) {
  return guarded([&] { return identities(paths_json); });
}

extern "C" ZACT_API char* zact_remove_duplicate(const char* request_json) {
  return guarded([&] { return run_action(request_json, false); });
}

extern "C" ZACT_API char* zact_link_duplicate(const char* request_json) {
  return guarded([&] { return run_action(request_json, true); });
}

extern "C" ZACT_API void zact_free_string(void* p) { std::free(p); }

extern "C" ZACT_API const char* zact_last_error(void) { return t_error.c_str(); }
