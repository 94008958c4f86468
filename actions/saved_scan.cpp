/*
 * Turns a saved results document into Results that can be acted on, or gives a reason for refusing
 * it. shape_of first parses the text to learn which lists are really present, then parse_results
 * reads it into structs, where an absent list looks the same as an empty one. read_saved then
 * holds each group to its facts and each member path to the document's roots, and the first failed
 * check ends the read. Only the roots come back decoded; member paths are decoded just for the
 * checks.
 */
#include "saved_scan.h"

#include <yyjson.h>

#include <algorithm>
#include <memory>

#include "actions.h"
#include "base/path.h"

namespace zandle_actions {
namespace {

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};

// The members parse_results reads as empty when absent: their presence is
// what tells a saved document from an older one.
struct Shape {
  bool results = false;  // an object with a "groups" list
  bool roots = false;
  // Starts true and is only ever lowered, so a document with an empty group list passes this test.
  bool facts = true;     // every group has its "facts" list
};

Shape shape_of(std::string_view text) {
  Shape s;
  // With no read flags yyjson leaves its input unmodified, which is what makes the const_cast on
  // the view's data permissible.
  std::unique_ptr<yyjson_doc, DocFree> doc(
      yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, nullptr));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root) || !yyjson_is_arr(yyjson_obj_get(root, "groups"))) return s;
  s.results = true;
  s.roots = yyjson_is_arr(yyjson_obj_get(root, "roots"));
  yyjson_val* g;
  yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "groups"));
  while ((g = yyjson_arr_iter_next(&it))) {
    // yyjson_obj_get gives null for a group that is not an object, and null is not an array, so
    // such a group also clears facts.
    s.facts = s.facts && yyjson_is_arr(yyjson_obj_get(g, "facts"));
  }
  return s;
}

std::string shown(const std::string& p) { return "\"" + p + "\""; }

}  // namespace

std::optional<Results> read_saved(std::string_view text, std::string* why) {
  const Shape shape = shape_of(text);
  std::optional<Results> r = shape.results ? parse_results(text) : std::nullopt;
  if (!r) {
    *why = "not a results document of zandle";
    return std::nullopt;
  }
  if (!shape.facts || !shape.roots) {
    *why = "has no facts of its files (saved without --facts, or by an older version); scan "
           "again with --json --facts";
    return std::nullopt;
  }
  if (r->roots.empty()) {
    *why = "has no roots";
    return std::nullopt;
  }
  for (auto& root : r->roots) root = decode_escaped_path(root);
  for (const auto& g : r->groups) {
    // The facts pair with the files by index, so the counts must agree: three files with two facts
    // are refused. A group of one is refused too, as it has no second copy to act on.
    bool match = g.facts.size() == g.files.size() && g.files.size() >= 2;
    for (const auto& f : g.facts) match = match && f.size == g.size;
    if (!match) {
      *why = "the facts of the group of " + (g.files.empty() ? g.hash : shown(g.files[0])) +
             " do not match its files";
      return std::nullopt;
    }
    for (size_t k = 0; k < g.files.size(); ++k) {
      const std::string& f = g.files[k];
      // Only the members the document marks are in the escaped form.
      const bool marked = std::find(g.escaped.begin(), g.escaped.end(), k) != g.escaped.end();
      const std::string raw = marked ? decode_escaped_path(f) : f;
      // Tested before the roots, because /data/../etc/x begins with the root /data and yet names
      // something outside it.
      if (has_dotdot(raw)) {
        *why = shown(f) + " contains ..";
        return std::nullopt;
      }
      bool inside = false;
      for (const auto& root : r->roots) inside = inside || zandle_base::is_below(raw, root);
      if (!inside) {
        *why = shown(f) + " is outside the document's roots";
        return std::nullopt;
      }
    }
  }
  return r;
}

}  // namespace zandle_actions
