// zandle_stages: where one scan's time goes, stage by stage.
//
// usage: zandle_stages [--threads N] [--runs N] DIR...
//
// Runs the scan through the library's own entry points (linked from its
// objects, not the .so) and, once it has finished, reads the stage times the
// worker keeps in the scan record. Prints one JSON object per run, in
// seconds: walk, partial (hashes of the first 64 KiB), whole (the pass over
// whole contents), compare (the byte-for-byte confirmation), json (the
// document) and total (start to finished, as a host polling every 100 us
// sees it).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dup_internal.h"
#include "zandle.h"

namespace {

std::string json_string(const char* s) {
  std::string out = "\"";
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

double sec(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  int runs = 1;
  std::string dirs = "[";
  for (int i = 1; i < argc; ++i) {
    if ((!std::strcmp(argv[i], "--threads") || !std::strcmp(argv[i], "--runs")) && i + 1 < argc) {
      (argv[i][2] == 't' ? threads : runs) = std::atoi(argv[i + 1]);
      ++i;
      continue;
    }
    if (dirs.size() > 1) dirs += ',';
    dirs += json_string(argv[i]);
  }
  dirs += ']';
  if (dirs == "[]") {
    std::fprintf(stderr, "usage: zandle_stages [--threads N] [--runs N] DIR...\n");
    return 2;
  }
  const std::string options = "{\"threads\":" + std::to_string(threads) + "}";

  for (int run = 0; run < runs; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    int id = zandle_scan_start(dirs.c_str(), options.c_str());
    if (id < 0) {
      std::fprintf(stderr, "zandle_stages: %s\n", zandle_last_error());
      return 1;
    }
    int p;
    const timespec pause = {0, 100000};
    while ((p = zandle_scan_progress(id)) >= 0 && p < 100) nanosleep(&pause, nullptr);
    double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (p < 0) {
      std::fprintf(stderr, "zandle_stages: scan failed: %s\n", zandle_last_error());
      zandle_scan_close(id);
      return 1;
    }
    zandle::dup_global_lock();
    zandle::dup_scan_slot* slot = zandle::dup_scan_get(id);
    auto st = slot->stage_time;
    int64_t scanned = slot->scanned_files;
    zandle::dup_global_unlock();
    zandle_scan_close(id);
    std::printf("{\"threads\":%d,\"scanned_files\":%lld,\"walk\":%.6f,\"partial\":%.6f,"
                "\"whole\":%.6f,\"compare\":%.6f,\"json\":%.6f,\"total\":%.6f}\n",
                threads, static_cast<long long>(scanned), sec(st.walk_ns), sec(st.partial_ns),
                sec(st.whole_ns), sec(st.compare_ns), sec(st.json_ns), total);
    std::fflush(stdout);
  }
  return 0;
}
