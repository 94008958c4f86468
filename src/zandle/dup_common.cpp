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

const char* dup_path_arena::store(const char* s, size_t len) {
  const size_t need = len + 1;
  char* out;
  if (need > kBlock) {
    // a path longer than a block gets one of its own, placed before the
    // block being filled
    auto big = std::make_unique<char[]>(need);
    out = big.get();
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(big));
  } else {
    if (blocks_.empty() || need > kBlock - used_) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    out = blocks_.back().get() + used_;
    used_ += need;
  }
  std::memcpy(out, s, len);
  out[len] = '\0';
  return out;
}

void dup_path_arena::clear() noexcept {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  used_ = kBlock;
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
