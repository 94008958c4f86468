// zandle_stages: where one scan's time goes, stage by stage.
//
// usage: zandle_stages [--threads N] [--runs N] [--sweep N] [--roots-from FILE]
//                      [--options JSON] DIR...
//
// Runs the scan through the library's own entry points (linked from its
// objects, not the .so) and, once it has finished, reads the stage times the
// worker keeps in the scan record. Prints one JSON object per run, in
// seconds: walk, partial (hashes of the first 64 KiB), whole (the pass over
// whole contents), compare (the byte-for-byte confirmation), json (the
// document) and total (start to finished, as a host polling every 100 us
// sees it); "start" is the time zandle_scan_start itself took.
//
// --sweep N runs every thread count from 1 to N in turn, --runs times round
// (so that a change of the machine's load falls on every count alike), then
// prints per count the median walk and total and the ratio of each to the
// fastest count's. --roots-from reads further roots from FILE, one per
// line; --options adds members to the options object ("threads" is set
// here).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

struct Run {
  double walk, total;
};

// One scan to its end with this many threads; prints its line. False when
// the scan failed.
bool run_once(const std::string& dirs, const std::string& extra, int threads, Run* out) {
  const std::string options =
      "{\"threads\":" + std::to_string(threads) + (extra.empty() ? "" : "," + extra) + "}";
  auto t0 = std::chrono::steady_clock::now();
  int id = zandle_scan_start(dirs.c_str(), options.c_str());
  const double start =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (id < 0) {
    std::fprintf(stderr, "zandle_stages: %s\n", zandle_last_error());
    return false;
  }
  int p;
  const timespec pause = {0, 100000};
  while ((p = zandle_scan_progress(id)) >= 0 && p < 100) nanosleep(&pause, nullptr);
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (p < 0) {
    std::fprintf(stderr, "zandle_stages: scan failed: %s\n", zandle_last_error());
    zandle_scan_close(id);
    return false;
  }
  zandle::dup_global_lock();
  zandle::dup_scan_slot* slot = zandle::dup_scan_get(id);
  auto st = slot->stage_time;
  int64_t scanned = slot->scanned_files;
  zandle::dup_global_unlock();
  zandle_scan_close(id);
  std::printf("{\"threads\":%d,\"scanned_files\":%lld,\"walk\":%.6f,\"partial\":%.6f,"
              "\"whole\":%.6f,\"compare\":%.6f,\"json\":%.6f,\"total\":%.6f,"
              "\"start\":%.6f}\n",
              threads, static_cast<long long>(scanned), sec(st.walk_ns), sec(st.partial_ns),
              sec(st.whole_ns), sec(st.compare_ns), sec(st.json_ns), total, start);
  std::fflush(stdout);
  *out = {sec(st.walk_ns), total};
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  int runs = 1;
  int sweep = 0;
  std::string extra;
  std::string dirs = "[";
  auto add_root = [&](const char* r) {
    if (dirs.size() > 1) dirs += ',';
    dirs += json_string(r);
  };
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (has_value && !std::strcmp(argv[i], "--threads")) {
      threads = std::atoi(argv[++i]);
    } else if (has_value && !std::strcmp(argv[i], "--runs")) {
      runs = std::atoi(argv[++i]);
    } else if (has_value && !std::strcmp(argv[i], "--sweep")) {
      sweep = std::atoi(argv[++i]);
    } else if (has_value && !std::strcmp(argv[i], "--options")) {
      extra = argv[++i];
      if (extra.size() >= 2 && extra.front() == '{') extra = extra.substr(1, extra.size() - 2);
    } else if (has_value && !std::strcmp(argv[i], "--roots-from")) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "zandle_stages: cannot read %s\n", argv[i]);
        return 2;
      }
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) add_root(line.c_str());
      }
    } else {
      add_root(argv[i]);
    }
  }
  dirs += ']';
  if (dirs == "[]") {
    std::fprintf(stderr,
                 "usage: zandle_stages [--threads N] [--runs N] [--sweep N] [--roots-from FILE] "
                 "[--options JSON] DIR...\n");
    return 2;
  }

  if (sweep <= 0) {
    for (int run = 0; run < runs; ++run) {
      Run r;
      if (!run_once(dirs, extra, threads, &r)) return 1;
    }
    return 0;
  }
  std::map<int, std::vector<Run>> by_count;
  for (int run = 0; run < runs; ++run) {
    for (int t = 1; t <= sweep; ++t) {
      Run r;
      if (!run_once(dirs, extra, t, &r)) return 1;
      by_count[t].push_back(r);
    }
  }
  std::map<int, std::pair<double, double>> med;
  double best_walk = 1e300, best_total = 1e300;
  for (const auto& [t, v] : by_count) {
    std::vector<double> w, tot;
    for (const Run& r : v) {
      w.push_back(r.walk);
      tot.push_back(r.total);
    }
    med[t] = {median(w), median(tot)};
    best_walk = std::min(best_walk, med[t].first);
    best_total = std::min(best_total, med[t].second);
  }
  for (const auto& [t, m] : med) {
    std::printf("{\"sweep\":%d,\"walk\":%.6f,\"walk_vs_best\":%.3f,\"total\":%.6f,"
                "\"total_vs_best\":%.3f}\n",
                t, m.first, m.first / best_walk, m.second, m.second / best_total);
  }
  return 0;
}
