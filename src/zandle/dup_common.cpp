// The ground floor every module stands on: the process-wide last-error
// text, the path arena, and canonical paths.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "dup_internal.h"

namespace zandle {
namespace {

char g_err[512];
std::mutex g_err_mu;

}  // namespace

void dup_set_error(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(g_err_mu);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
}

void dup_clear_error() {
  std::lock_guard<std::mutex> lock(g_err_mu);
  g_err[0] = '\0';
}

const char* dup_last_error() { return g_err; }

namespace {

// Grows a realloc'd block to hold at least `need` units of `unit` bytes, by
// half again each time; throws std::bad_alloc.
template <typename T>
void grow_block(T** data, size_t* cap, size_t need, size_t first) {
  if (need <= *cap) return;
  size_t c = *cap ? *cap + *cap / 2 : first;
  if (c < need) c = need;
  void* p = std::realloc(*data, c * sizeof(T));
  if (!p) throw std::bad_alloc();
  *data = static_cast<T*>(p);
  *cap = c;
}

}  // namespace

uint32_t dup_path_store::add_name(const char* s, size_t len) {
  // offsets are 32 bits: 4 GiB of names, far beyond what memory allows
  // for the entries that would refer to them
  if (names_used_ + len + 1 > UINT32_MAX) throw std::bad_alloc();
  grow_block(&names_, &names_cap_, names_used_ + len + 1, 64 * 1024);
  const uint32_t at = static_cast<uint32_t>(names_used_);
  std::memcpy(names_ + at, s, len);
  names_[at + len] = '\0';
  names_used_ += len + 1;
  return at;
}

dup_dir_ref dup_path_store::add_dir(dup_dir_ref parent, const char* name, size_t len) {
  if (n_dirs_ >= kNoDir) throw std::bad_alloc();
  grow_block(&dirs_, &dirs_cap_, n_dirs_ + 1, 1024);
  const uint32_t at = add_name(name, len);
  dirs_[n_dirs_] = {parent, at};
  return static_cast<dup_dir_ref>(n_dirs_++);
}

dup_path_ref dup_path_store::add_file(dup_dir_ref dir, const char* name, size_t len) {
  return {dir, add_name(name, len)};
}

size_t dup_path_store::dir_len(dup_dir_ref dir) const {
  size_t n = 0;
  for (dup_dir_ref d = dir; d != kNoDir; d = dirs_[d].parent) {
    n += std::strlen(names_ + dirs_[d].name);
    if (dirs_[d].parent != kNoDir && !is_slash_root(dirs_[d].parent)) ++n;  // its '/'
  }
  return n;
}

char* dup_path_store::fill_dir(dup_dir_ref dir, char* end) const {
  for (dup_dir_ref d = dir; d != kNoDir; d = dirs_[d].parent) {
    const char* nm = names_ + dirs_[d].name;
    const size_t len = std::strlen(nm);
    end -= len;
    std::memcpy(end, nm, len);
    if (dirs_[d].parent != kNoDir && !is_slash_root(dirs_[d].parent)) *--end = '/';
  }
  return end;
}

const char* dup_path_store::dir_path(dup_dir_ref dir, std::string* out) const {
  out->resize(dir_len(dir));
  fill_dir(dir, &(*out)[0] + out->size());
  return out->c_str();
}

const char* dup_path_store::path(dup_path_ref ref, std::string* out) const {
  const char* nm = names_ + ref.name;
  const size_t len = std::strlen(nm);
  if (ref.dir == kNoDir) {
    out->assign(nm, len);
    return out->c_str();
  }
  const bool slash = !is_slash_root(ref.dir);
  const size_t dl = dir_len(ref.dir);
  out->resize(dl + (slash ? 1 : 0) + len);
  char* p = &(*out)[0];
  std::memcpy(p + out->size() - len, nm, len);
  if (slash) p[dl] = '/';
  fill_dir(ref.dir, p + dl);
  return out->c_str();
}

int dup_path_store::compare(dup_path_ref a, dup_path_ref b, std::string* buf_a,
                            std::string* buf_b) const {
  if (a.dir == b.dir) return std::strcmp(names_ + a.name, names_ + b.name);
  return std::strcmp(path(a, buf_a), path(b, buf_b));
}

void dup_path_store::clear() noexcept {
  std::free(names_);
  std::free(dirs_);
  names_ = nullptr;
  dirs_ = nullptr;
  names_used_ = names_cap_ = n_dirs_ = dirs_cap_ = 0;
}

std::string dup_realpath(const char* path) {
  if (!path) return {};
  char* r = realpath(path, nullptr);
  if (!r) {
    // A root that could not be resolved for want of memory must not go
    // unregistered as if it did not exist.
    if (errno == ENOMEM) throw std::bad_alloc();
    return {};  // errno is realpath's: the delete tells "gone" by it
  }
  std::string out;
  try {
    out = r;
  } catch (...) {
    std::free(r);
    throw;
  }
  std::free(r);
  return out;
}

}  // namespace zandle
