// What the web page works on: the scans, their results with the choice of
// what stays, the plan and the action in progress. Every file-changing step
// and every choice of the kept copy goes through the shared actions library.
//
// app.cpp is the state machine (the scan and action threads and the
// requests that change their state), views.cpp the read-only views,
// preview.cpp the previews of members.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "actions.h"
#include "json.h"
#include "reply.h"

namespace zandle_web {

class App {
 public:
  // `roots`: the directories named on the command line, offered on the page.
  explicit App(std::vector<std::string> roots);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Cancels a running scan and asks a running action to stop after the
  // file it is on, then waits for both.
  void shutdown();

  // The API; `body` is a parsed request object. See server.cpp for routes.
  Reply state();
  Reply start_scan(yyjson_val* body);
  Reply cancel_scan();
  Reply groups(int64_t offset, int64_t limit, const std::string& under);
  Reply chart(const std::string& under);
  Reply skipped(int64_t offset, int64_t limit);
  Reply preview(const std::string& path);
  Reply set_keep(yyjson_val* body);
  Reply set_policy(yyjson_val* body);
  Reply make_plan(yyjson_val* body);
  Reply plan_page(int64_t offset, int64_t limit);
  Reply act(yyjson_val* body);
  Reply stop_action();
  Reply outcomes(int64_t offset, int64_t limit);

 private:
  enum class ScanState { kIdle, kRunning, kDone, kFailed, kCancelled };
  enum class ActState { kIdle, kRunning, kDone, kStopped };

  struct OutcomeRow {
    size_t group;
    std::string path;
    std::string kept;
    zandle_actions::Outcome outcome;
  };

  void scan_worker(int id, std::vector<std::string> roots);
  void action_worker();
  // Under mu_: the plan of the current choice with removal, which the
  // groups view and the chart show, and the order of the groups.
  void refresh_view();
  void write_choice(JsonWriter& w) const;

  const std::vector<std::string> default_roots_;

  // Lock order: sess_mu_, then mu_. The action holds sess_mu_ for each file
  // it acts on, so that state() (mu_ only) answers while a large file is
  // being compared.
  mutable std::mutex sess_mu_;  // calls on session_
  mutable std::mutex mu_;       // everything below
  // scan
  ScanState scan_state_ = ScanState::kIdle;
  std::thread scan_thread_;
  std::atomic<int> progress_{0};
  std::atomic<bool> reading_{false};  // the host reads the results and records identities
  std::atomic<bool> cancel_{false};
  std::chrono::steady_clock::time_point scan_start_;
  double scan_elapsed_ = 0;  // when it ended
  std::string scan_error_;
  // results
  std::unique_ptr<zandle_actions::Session> session_;  // replaced under both locks
  std::unordered_map<std::string, std::pair<size_t, size_t>> member_of_;
  uint64_t generation_ = 0;  // new results
  uint64_t choice_gen_ = 0;  // every change of what stays
  zandle_actions::Policy policy_;
  std::string keep_name_ = "first";
  zandle_actions::Plan view_;   // with removal, for the groups view and the chart
  std::vector<size_t> order_;   // group indices by wasted bytes, most first
  std::string filter_under_;    // the filter that `filtered_` was made for
  std::vector<size_t> filtered_;
  bool changed_ = false;        // an action has changed files since the scan
  // plan and action
  std::optional<zandle_actions::Plan> plan_;
  zandle_actions::Action plan_action_ = zandle_actions::Action::kRemove;
  zandle_actions::ActOptions plan_options_;
  uint64_t plan_id_ = 0;
  uint64_t plan_choice_gen_ = 0;
  std::vector<size_t> plan_rows_;  // groups of the plan with something to show
  ActState act_state_ = ActState::kIdle;
  std::thread act_thread_;
  std::atomic<bool> stop_{false};
  int64_t act_total_ = 0;
  std::vector<OutcomeRow> outcomes_;
  int64_t act_done_ = 0, act_alone_ = 0, act_freed_ = 0;
};

}  // namespace zandle_web
