// One scan through the library's public interface, from start to a read
// results document, with every way it can fail gathered in one outcome.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "report.h"

namespace zandle_cli {

struct ScanOutcome {
  enum class Status { kDone, kFailed, kInterrupted };
  Status status = Status::kFailed;
  std::optional<Results> results;  // kDone: the results document, read
  std::optional<zandle_actions::Summary> summary;  // kDone, asked for a summary: it, read
  std::string failure;             // kFailed: what went wrong, one line without a newline
};

// Called while a scan runs: its progress value, the seconds since it
// started, and (for a request with "status":true) the latest status
// document, or null.
using ProgressCall =
    std::function<void(int progress, double elapsed, const zandle_actions::ScanStatus* status)>;

// Starts a scan of dirs_json with options_json, polls it until it ends and
// reads its document; the scan is closed on every way out. on_progress is
// called with each progress value while the scan runs, with the scan's
// status when options_json asks for "status" and status says so (summary:
// it asks for "summary_only", and the document read is a summary); once stop
// is set the scan is cancelled and the outcome is kInterrupted.
ScanOutcome run_scan(const std::string& dirs_json, const std::string& options_json,
                     const std::atomic<int>& stop, const ProgressCall& on_progress,
                     bool status = false, bool summary = false);

}  // namespace zandle_cli
