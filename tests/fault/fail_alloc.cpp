// The allocation switch: strong definitions of the C allocation functions
// and of operator new/delete, which take precedence over the C library's
// and a sanitizer runtime's for every object in the process. The next
// definition in line is found with dlsym(RTLD_NEXT); dlsym itself may
// allocate before that is known, and is served from a small static block.
#include "fail_alloc.h"

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using free_fn = void (*)(void*);

malloc_fn g_malloc;
calloc_fn g_calloc;
realloc_fn g_realloc;
free_fn g_free;
bool g_resolving;

alignas(std::max_align_t) char g_boot[16384];
size_t g_boot_used;

bool from_boot(const void* p) {
  return p >= static_cast<const void*>(g_boot) &&
         p < static_cast<const void*>(g_boot + sizeof g_boot);
}

void* boot_alloc(size_t n) {
  n = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (g_boot_used + n > sizeof g_boot) std::abort();
  void* p = g_boot + g_boot_used;
  g_boot_used += n;
  return p;  // static storage: already zero
}

constexpr int kMaxFrames = 64;

// Shared with forked children, so that a parent can read what a child's run
// did. Whether the switch is armed is not shared: a child arms its own.
struct State {
  std::atomic<long> count;
  long target;
  bool from_then_on;
  std::atomic<bool> fired;
  int depth;
  void* stack[kMaxFrames];
};
State* g_state;
std::atomic<bool> g_armed{false};

// The first allocation in the process happens before any thread is started.
void resolve() {
  if (g_free || g_resolving) return;
  g_resolving = true;
  g_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
  g_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
  g_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
  g_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
  // The system call itself: a sanitizer's mmap may not be ready this early.
  void* shared = reinterpret_cast<void*>(syscall(SYS_mmap, nullptr, sizeof(State),
                                                 PROT_READ | PROT_WRITE,
                                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  g_resolving = false;
  if (!g_malloc || !g_calloc || !g_realloc || !g_free || shared == MAP_FAILED) std::abort();
  g_state = new (shared) State();
}

// The code of a sanitizer runtime, when one is loaded. It allocates through
// malloc too (when a thread starts, or inside its wrapper of a C library
// call) and does not survive a failure there; those allocations are not the
// program's own, and are neither counted nor failed. An allocation is the
// runtime's when the first caller outside the C library and the loader is
// the runtime.
struct CodeRange {
  uintptr_t lo, hi;
  bool runtime;  // else the C library or the loader
};
CodeRange g_code[32];
int g_n_code = -1;
bool g_have_runtime = false;

int note_code(struct dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (!name) return 0;
  bool runtime = false, libc = false;
  for (const char* lib : {"libasan", "libtsan", "liblsan", "libubsan", "libclang_rt"}) {
    runtime = runtime || std::strstr(name, lib);
  }
  for (const char* lib : {"/libc.so", "/ld-linux"}) libc = libc || std::strstr(name, lib);
  for (int i = 0; (runtime || libc) && i < info->dlpi_phnum && g_n_code < 32; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    g_code[g_n_code++] = {lo, lo + ph.p_memsz, runtime};
  }
  g_have_runtime = g_have_runtime || runtime;
  return 0;
}

const CodeRange* code_of(const void* pc) {
  const auto a = reinterpret_cast<uintptr_t>(pc);
  for (int r = 0; r < g_n_code; ++r) {
    if (a >= g_code[r].lo && a < g_code[r].hi) return &g_code[r];
  }
  return nullptr;
}

thread_local bool t_looking;

// caller: the return address of the allocation function's own frame.
bool made_by_runtime(const void* caller) {
  if (!g_have_runtime || t_looking) return false;
  t_looking = true;
  void* frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  int i = 0;
  while (i < depth && frames[i] != caller) ++i;
  if (i == depth) i = 0;  // not found: look at every frame
  const CodeRange* c = nullptr;
  for (; i < depth; ++i) {
    c = code_of(frames[i]);
    if (!c || c->runtime) break;
  }
  t_looking = false;
  return c && c->runtime;
}

bool should_fail(const void* caller) {
  State& s = *g_state;
  if (!g_armed.load(std::memory_order_acquire)) return false;
  if (made_by_runtime(caller)) return false;
  long n = s.count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != s.target && !(s.from_then_on && n > s.target)) return false;
  if (!s.fired.exchange(true)) s.depth = backtrace(s.stack, kMaxFrames);
  errno = ENOMEM;
  return true;
}

}  // namespace

namespace zandle_fault {

void arm(long n, Failure how) {
  static const bool warmed = [] {
    void* frames[4];
    return backtrace(frames, 4) > 0;  // loads the unwinder before it is needed
  }();
  (void)warmed;
  resolve();
  if (g_n_code < 0) {
    g_n_code = 0;
    dl_iterate_phdr(note_code, nullptr);
  }
  State& s = *g_state;
  s.target = n;
  s.from_then_on = how == Failure::kFromThenOn;
  s.depth = 0;
  s.fired.store(false);
  s.count.store(0);
  g_armed.store(true, std::memory_order_release);
}

long disarm() {
  resolve();
  g_armed.store(false, std::memory_order_release);
  return g_state->count.load();
}

bool fired() {
  resolve();
  return g_state->fired.load();
}

std::string failed_stack() {
  resolve();
  const State& s = *g_state;
  std::string out;
  int shown = 0;
  for (int i = 0; i < s.depth; ++i) {
    // A return address points after the call; step back into it.
    void* pc = static_cast<char*>(s.stack[i]) - (i > 0 ? 1 : 0);
    Dl_info info;
    std::string frame;
    if (dladdr(pc, &info) && info.dli_fname) {
      // The program itself is named as it was started, perhaps relative to
      // a directory the test has since left.
      char self[4096] = {0};
      const char* object = info.dli_fname;
      if (object[0] != '/' && readlink("/proc/self/exe", self, sizeof self - 1) > 0) object = self;
      char cmd[8192];
      std::snprintf(cmd, sizeof cmd, "addr2line -C -f -i -p -e '%s' %#lx 2>/dev/null", object,
                    static_cast<unsigned long>(static_cast<char*>(pc) -
                                               static_cast<char*>(info.dli_fbase)));
      if (FILE* p = popen(cmd, "r")) {
        char buf[1024];
        while (std::fgets(buf, sizeof buf, p)) frame += buf;
        pclose(p);
      }
      if (frame.empty() || frame.compare(0, 2, "??") == 0) {
        frame = std::string(info.dli_sname ? info.dli_sname : "?") + " in " + object + "\n";
      }
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p\n", pc);
      frame = buf;
    }
    // the switch itself, and a sanitizer's wrapper of backtrace()
    if (frame.find("fail_alloc.cpp") != std::string::npos ||
        frame.find("__interceptor_backtrace") != std::string::npos) {
      continue;
    }
    char num[16];
    std::snprintf(num, sizeof num, "  #%-2d ", shown++);
    out += num + frame;
    if (frame.find("TestBody") != std::string::npos) break;  // the rest is the test framework
  }
  return out;
}

unsigned long failed_stack_key(int frames) {
  resolve();
  const State& s = *g_state;
  unsigned long key = 1469598103934665603ul;
  for (int i = 0; i < s.depth && i < frames; ++i) {
    key = (key ^ reinterpret_cast<unsigned long>(s.stack[i])) * 1099511628211ul;
  }
  return key;
}

}  // namespace zandle_fault

extern "C" {

void* malloc(size_t n) {
  resolve();
  if (g_resolving) return boot_alloc(n);
  if (should_fail(__builtin_return_address(0))) return nullptr;
  return g_malloc(n);
}

void* calloc(size_t n, size_t size) {
  resolve();
  if (g_resolving) return boot_alloc(n * size);
  if (should_fail(__builtin_return_address(0))) return nullptr;
  return g_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  resolve();
  if (g_resolving) return boot_alloc(n);
  if (from_boot(p)) {
    void* q = g_malloc(n);
    const size_t left = static_cast<size_t>(g_boot + sizeof g_boot - static_cast<char*>(p));
    if (q) std::memcpy(q, p, n < left ? n : left);
    return q;
  }
  if (n != 0 && should_fail(__builtin_return_address(0))) return nullptr;
  return g_realloc(p, n);
}

void free(void* p) {
  if (!p || from_boot(p)) return;
  resolve();
  g_free(p);
}

}  // extern "C"

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }

void* operator new(size_t n, std::align_val_t a) {
  resolve();
  void* p = nullptr;
  if (should_fail(__builtin_return_address(0)) ||
      posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
