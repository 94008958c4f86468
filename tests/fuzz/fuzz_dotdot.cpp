// dup_path_has_dotdot against its definition: the path, read as a C string,
// split at every "/", has a piece that is exactly "..".
#include <cstdint>
#include <string>

#include "dup_internal.h"
#include "fuzz_support.h"

namespace {

bool has_dotdot_piece(const std::string& path) {
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (path.compare(pos, end - pos, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    pos = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool null_is_refused = zandle::dup_path_has_dotdot(nullptr) == 1;
  FUZZ_CHECK(null_is_refused, "a null path must count as having \"..\"");
  std::string path(reinterpret_cast<const char*>(data), size);
  path.resize(std::strlen(path.c_str()));  // the function sees the text up to its first NUL
  const int got = zandle::dup_path_has_dotdot(path.c_str());
  const int want = has_dotdot_piece(path) ? 1 : 0;
  FUZZ_CHECK(got == want, "dup_path_has_dotdot(\"%s\") is %d, want %d", path.c_str(), got, want);
  return 0;
}
