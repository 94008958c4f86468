// A scan in steps, for hosts that spread one search over many machines: each
// machine walks its own roots and answers with its size histogram; given
// the sizes that occur twice or more anywhere, it answers with compact
// records of the first 64 KiB of those files; given sets of its files, it
// reads them in lockstep and answers with their byte classes (and, when
// asked, each class's SHA-256, from the same reads). Each step is a scan of
// its own whose request names the scan before it ("from"); it takes over
// that scan's file table, so nothing is walked twice.
//
// The request options and the documents are described in include/zandle.h.
// This header is the module's own: what its files share, and what the unit
// tests reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dup_internal.h"

namespace zandle {

// The records the steps answer with, little-endian, back to back.
inline constexpr size_t kSizeRecordBytes = 16;     // u64 size, u64 paths of that size
inline constexpr size_t kPartialRecordBytes = 20;  // u64 size, u64 partial hash, u32 file id

// What one scan in steps holds: its own request, and once it has finished,
// what the next step takes over.
struct dup_stage_state {
  // The step whose outcome the state holds (dup_scan_options::kStageWalk or
  // kStagePartial); 0 while the step runs or when nothing is left to take.
  int32_t done = 0;
  // The scan whose state this one takes over at its start, or 0.
  int32_t from = 0;

  // The walk's file table: a file's id is its index in the walk's order.
  dup_grow_array<dup_file_entry, 256> files;
  dup_path_store paths;
  // How the walk's request wants paths written (dup_scan_options::escape_names).
  int32_t escape_names = 0;

  // The partial step's: per file id, where its facts are in `facts`, or
  // kNotRead. They are what the file was when its first bytes were read;
  // the confirm step leaves out a file that is no longer that.
  static constexpr uint32_t kNotRead = UINT32_MAX;
  std::vector<uint32_t> read_at;
  std::vector<dup_file_facts> facts;

  // This step's request: the sizes to read (partial), the sets to confirm
  // (confirm: the first n_local sets list classes of two or more files, the
  // rest every class, single files too).
  std::vector<int64_t> sizes;
  std::vector<std::vector<uint32_t>> sets;
  size_t n_local = 0;
};

// Before the step's thread starts, with the global lock held: the state of
// the scan that "from" named (checked by dup_stage_read_request in the same
// locked call) moves into slot's.
void dup_stage_take_over(dup_scan_slot& slot);

// Whether libcrypto, which the steps' digests and base64 come from, could
// be loaded (on the first call); if not, why into *why. Thread-safe.
bool dup_crypto_ready(std::string* why);

// Standard base64 (RFC 4648, with padding) of n bytes. Throws
// std::bad_alloc.
std::string dup_base64(const unsigned char* data, size_t n);

// A pass digest that keeps a SHA-256 per class (libcrypto).
class dup_sha256_classes final : public dup_pass_digest {
 public:
  // Throws std::bad_alloc.
  dup_sha256_classes();
  ~dup_sha256_classes() override;
  dup_sha256_classes(const dup_sha256_classes&) = delete;
  dup_sha256_classes& operator=(const dup_sha256_classes&) = delete;
  void split(int32_t from, int32_t to) override;
  void update(int32_t cls, const unsigned char* data, size_t len) override;
  // The class's digest as 64 lowercase hex digits; once per class.
  std::string hex(int32_t cls);

 private:
  std::vector<void*> ctx_;  // EVP_MD_CTX per class
};

// A pass digest that keeps nothing: it makes the pass read every class to
// its end, so that every file gets its whole-content hash.
class dup_read_to_end final : public dup_pass_digest {
 public:
  void split(int32_t, int32_t) override {}
  void update(int32_t, const unsigned char*, size_t) override {}
};

}  // namespace zandle
