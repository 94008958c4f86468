// What the parts of content identity share: opening a collected file,
// reading it from its offset or at a position, the read buffer of one call
// and memory mapped for one pass. dup_hash's own header: nothing outside
// src/dup_hash includes it.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "dup_internal.h"

namespace zandle {
namespace read_io {

// What the one-file operations read at a time: the thread's whole buffer.
inline constexpr size_t kChunk = kReadBuffer;
// The widest pass that reads in chunks of half the thread's buffer, and
// that may read ahead; wider ones read narrower chunks.
inline constexpr size_t kNarrowPass = 8;

// Opens a collected file for reading, as dup_expect says; *seen (when
// given) gets what the open file is. A file that is not what want says is
// closed again, with errno EINVAL (not a shortage of descriptors).
dup_fd open_collected(int dirfd, const char* path, dup_expect want, struct stat* seen = nullptr);
// The same, noting the open file's facts where facts is given.
dup_fd open_noted(int dirfd, const char* path, dup_expect want, dup_file_facts* facts,
                  struct stat* seen = nullptr);

// Reads until n bytes are in or the file ends: from the descriptor's own
// offset, or with offset >= 0 from there, leaving the descriptor's offset
// alone. Returns the count, or -1 on a read error.
ssize_t read_full(int fd, unsigned char* buf, size_t n, int64_t offset = -1);

inline bool cancel_set(const std::atomic<int32_t>* cancel) {
  return cancel && cancel->load(std::memory_order_acquire) != 0;
}

// The caller's read buffer, or one of our own for this call.
class ReadBuffer {
 public:
  explicit ReadBuffer(unsigned char* given)
      : own_(given ? dup_io_buffer() : dup_io_buffer(kReadBuffer)),
        buf_(given ? given : own_.data()) {}
  unsigned char* get() const { return buf_; }

 private:
  dup_io_buffer own_;
  unsigned char* buf_;
};

// Memory mapped for one pass's chunks and unmapped after it, so that no
// thread's heap keeps it.
class MappedChunks {
 public:
  // Throws std::bad_alloc.
  explicit MappedChunks(size_t bytes) : len_(bytes + kSkew) {
    void* p = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mem_ = static_cast<unsigned char*>(p);
  }
  MappedChunks(const MappedChunks&) = delete;
  MappedChunks& operator=(const MappedChunks&) = delete;
  ~MappedChunks() { munmap(mem_, len_); }
  // past a page boundary by a cache line, as dup_io_buffer says why
  unsigned char* data() const { return mem_ + kSkew; }

 private:
  static constexpr size_t kSkew = 64;
  unsigned char* mem_;
  size_t len_;
};

}  // namespace read_io
}  // namespace zandle
