#include "scan.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "paths.h"
#include "zandle.h"

namespace zandle_cli {
namespace {

using Clock = std::chrono::steady_clock;

// The allocator's own starting threshold for a block of its own mapping.
constexpr int kLargeBlock = 128 * 1024;

// Owns an open scan: closes it (cancelling it first if it still runs) when
// it goes out of scope.
class ScanGuard {
 public:
  explicit ScanGuard(int id) : id_(id) {}
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;
  ~ScanGuard() { close(); }
  int id() const { return id_; }
  void close() {
    if (id_ >= 0) zandle_scan_close(id_);
    id_ = -1;
  }

 private:
  int id_;
};


void sleep_for(double seconds) {
  struct timespec ts;
  ts.tv_sec = 0;
  ts.tv_nsec = static_cast<long>(seconds * 1e9);
  nanosleep(&ts, nullptr);  // a signal ends it early, which is what we want
}

ScanOutcome failed(std::string why) {
  ScanOutcome out;
  out.status = ScanOutcome::Status::kFailed;
  out.failure = std::move(why);
  return out;
}

}  // namespace

ScanOutcome run_scan(const std::string& dirs_json, const std::string& options_json,
                     const std::atomic<int>& stop, const ProgressCall& on_progress,
                     bool status, bool summary) {
  const Clock::time_point start = Clock::now();
  // Every large block straight from the system and back to it when freed.
  // The allocator would otherwise raise this threshold each time a large
  // block is freed, and serve the next ones from its heaps, which keep what
  // is freed: a scan's lists, gone once its document is written, would
  // still be held while the document is read.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  int id = zandle_scan_start(dirs_json.c_str(), options_json.c_str());
  if (id < 0) return failed(std::string("cannot start the scan: ") + zandle_last_error());
  ScanGuard scan(id);
  // A scan asked for "status" says how far its stage is; looked at ten
  // times a second (each look is a small document).
  Clock::time_point looked;
  std::optional<zandle_actions::ScanStatus> last;
  while (true) {
    if (stop.load()) {
      zandle_cancel(id);
      ScanOutcome out;
      out.status = ScanOutcome::Status::kInterrupted;
      return out;
    }
    int p = zandle_scan_progress(id);
    if (p < 0) return failed(std::string("scan failed: ") + zandle_last_error());
    if (p == ZANDLE_PROGRESS_DONE) break;
    const Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if (status && now - looked >= std::chrono::milliseconds(100)) {
      looked = now;
      if (char* doc = zandle_scan_results(id)) {
        last = zandle_actions::parse_status(doc);
        zandle_free_string(doc);
      }
    }
    on_progress(p, elapsed, last ? &*last : nullptr);
    // A poll is a lock and a load: cheap enough to do often early on, so a
    // short scan is not made longer by the wait for its last poll.
    sleep_for(std::min(std::max(elapsed / 16, 0.001), 0.015));
  }
  char* text = zandle_scan_results(id);
  if (!text) return failed(std::string("cannot read the results: ") + zandle_last_error());
  // The document is held once: the library's own copy goes with the scan,
  // and this one as soon as it is read, before the results are built. A
  // large tree's document is the largest thing the tool holds.
  scan.close();
  // What the scan's threads freed in their own heaps goes back too.
  malloc_trim(0);
  ScanOutcome out;
  if (summary) {
    out.summary = zandle_actions::parse_summary(text);
    zandle_free_string(text);
    if (!out.summary) return failed("the results document cannot be read");
    out.status = ScanOutcome::Status::kDone;
    return out;
  }
  out.results = parse_results(text, std::strlen(text), zandle_free_string);
  if (!out.results) return failed("the results document cannot be read");
  zandle_actions::decode_marked(*out.results);  // the tool works on bytes from here on
  out.status = ScanOutcome::Status::kDone;
  return out;
}

}  // namespace zandle_cli
