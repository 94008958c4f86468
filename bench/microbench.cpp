// Micro-benchmarks of the content-identity loops against the read floor.
//
// Every case reads warm files (written once, then read before timing) from a
// scratch directory under the system temp dir, so what is measured is the
// cost of the system calls, the copies out of the page cache and the hashing
// or comparing, not the disk. Bytes per second count the bytes each call
// reads: the first 64 KiB for a partial hash, the whole file for a full hash,
// both files for a comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "dup_internal.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kPartial = 64 * kKiB;
// Larger than the last-level cache of most machines: the buffer-size cases
// read it, so the file's pages never sit in the cache the buffer competes for.
constexpr int64_t kLarge = 256 * kMiB;

// The scratch files: for each size, two distinct files with equal bytes.
class Files {
 public:
  static Files& get() {
    static Files files;
    return files;
  }
  std::string a(int64_t size) { return path(size, 'a'); }
  std::string b(int64_t size) { return path(size, 'b'); }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "zandle-microbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    std::mt19937_64 rng(1);
    for (int64_t size : {4 * kKiB, 64 * kKiB, 16 * kMiB, kLarge}) {
      std::vector<unsigned char> bytes(static_cast<size_t>(size));
      for (auto& c : bytes) c = static_cast<unsigned char>(rng());
      write_file(path(size, 'a'), bytes);
      if (size != kLarge) write_file(path(size, 'b'), bytes);
    }
  }
  std::string path(int64_t size, char which) const {
    return (dir_ / (std::to_string(size) + which)).string();
  }
  static void write_file(const std::string& p, const std::vector<unsigned char>& bytes) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::perror(p.c_str());
      std::exit(1);
    }
    close(fd);
  }
  fs::path dir_;
};

// A read buffer that starts `skew` bytes past a page boundary. Where it
// starts matters: on some processors (seen on AMD EPYC) read(2) copies out
// of the page cache several times slower into a buffer 1 to 31 bytes past a
// page boundary - where malloc puts any block of 128 KiB or more.
class Buffer {
 public:
  Buffer(size_t size, size_t skew)
      : mem_(static_cast<unsigned char*>(std::aligned_alloc(4096, (size + skew + 4095) / 4096 * 4096))),
        size_(size),
        skew_(skew) {
    if (!mem_) std::abort();
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(mem_); }
  unsigned char* data() const { return mem_ + skew_; }
  size_t size() const { return size_; }

 private:
  unsigned char* mem_;
  size_t size_, skew_;
};

constexpr int64_t kSkew = 64;  // as the library's read buffers

// Opens, reads to the end with read(2) into buf, closes: what any of the
// loops below must at least spend on one file.
int64_t read_whole(const std::string& path, const Buffer& buf) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  ssize_t r;
  while ((r = read(fd, buf.data(), buf.size())) > 0) total += r;
  close(fd);
  return r < 0 ? -1 : total;
}

// args: file size, buffer size, skew of the buffer past a page boundary
void BM_ReadFloor(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string p = Files::get().a(size);
  Buffer buf(static_cast<size_t>(state.range(1)), static_cast<size_t>(state.range(2)));
  read_whole(p, buf);
  for (auto _ : state) {
    if (read_whole(p, buf) != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The library's functions, given a buffer as a scan gives each thread's.
void BM_HashPartial(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string p = Files::get().a(size);
  Buffer buf(zandle::kReadBuffer, kSkew);
  uint64_t h = 0;
  for (auto _ : state) {
    if (zandle::dup_hash_partial(p.c_str(), size, &h, buf.data()) != zandle::dup_status::ok)
      state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * std::min(size, kPartial));
}

void BM_HashFull(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string p = Files::get().a(size);
  Buffer buf(zandle::kReadBuffer, kSkew);
  uint64_t h = 0;
  for (auto _ : state) {
    if (zandle::dup_hash_full(p.c_str(), &h, nullptr, buf.data()) != zandle::dup_status::ok)
      state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_FilesEqual(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string a = Files::get().a(size);
  const std::string b = Files::get().b(size);
  Buffer buf(zandle::kReadBuffer, kSkew);
  for (auto _ : state) {
    if (zandle::dup_files_equal(a.c_str(), b.c_str(), size, nullptr, buf.data()) !=
        zandle::dup_status::ok)
      state.SkipWithError("files differ");
  }
  state.SetBytesProcessed(state.iterations() * 2 * size);
}

// A full hash's loop by hand with a given buffer: read(2), then XXH64 of what
// came in, so the buffer size's effect on both shows.
void BM_ReadHash(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string p = Files::get().a(size);
  Buffer buf(static_cast<size_t>(state.range(1)), kSkew);
  XXH64_state_t* st = XXH64_createState();
  for (auto _ : state) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    XXH64_reset(st, 0);
    ssize_t r;
    while ((r = read(fd, buf.data(), buf.size())) > 0) XXH64_update(st, buf.data(), static_cast<size_t>(r));
    close(fd);
    benchmark::DoNotOptimize(XXH64_digest(st));
  }
  XXH64_freeState(st);
  state.SetBytesProcessed(state.iterations() * size);
}

// XXH64 over bytes already in memory: the hashing part of a full hash alone.
void BM_Xxh64InMemory(benchmark::State& state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(buf.data(), buf.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

const std::vector<int64_t> kSizes = {4 * kKiB, 64 * kKiB, 16 * kMiB};

}  // namespace

BENCHMARK(BM_ReadFloor)->ArgNames({"size", "buf", "skew"})->ArgsProduct({kSizes, {128 * kKiB}, {kSkew}});
BENCHMARK(BM_HashPartial)->ArgName("size")->ArgsProduct({kSizes});
BENCHMARK(BM_HashFull)->ArgName("size")->ArgsProduct({kSizes});
BENCHMARK(BM_FilesEqual)->ArgName("size")->ArgsProduct({kSizes});
BENCHMARK(BM_Xxh64InMemory)->ArgName("bytes")->Arg(128 * kKiB);
// The buffer size of a plain read loop, and of read + hash, over large warm
// files: one that fits the last-level cache and one that does not.
const std::vector<int64_t> kBufs = {16 * kKiB, 64 * kKiB, 128 * kKiB, 256 * kKiB, kMiB, 4 * kMiB};
BENCHMARK(BM_ReadFloor)
    ->ArgNames({"size", "buf", "skew"})
    ->ArgsProduct({{16 * kMiB, kLarge}, kBufs, {kSkew}});
BENCHMARK(BM_ReadHash)->ArgNames({"size", "buf"})->ArgsProduct({{16 * kMiB, kLarge}, kBufs});
// Where the buffer starts: page-aligned, 16 bytes past (malloc's place for a
// large block), one cache line past (the library's).
BENCHMARK(BM_ReadFloor)
    ->ArgNames({"size", "buf", "skew"})
    ->ArgsProduct({{kLarge}, {128 * kKiB, kMiB}, {0, 16, 64}});

BENCHMARK_MAIN();
