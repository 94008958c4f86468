// What the web page works on: the scans, their results with the choice of
// what stays, the plans and the actions carried out. Every file-changing
// step and every choice of the kept copy goes through the shared actions
// library.
//
// app.cpp is the state machine (the scan and action threads and the
// requests that change their state), views.cpp the read-only views,
// preview.cpp the previews of members.
//
// Paths are held as the file system's bytes. The page gets each one as text:
// as it is when it is UTF-8, else in the library's escaped form ("\xHH")
// with "escaped":true beside it; a path the page sends back with
// "escaped":true is decoded again.
#pragma once

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions.h"
#include "json.h"
#include "reply.h"
#include "thumbs.h"

namespace zandle_web {

// How the groups view is asked for: a page of the groups that count, under
// a directory, found by a text in a path, of a kind of file, in an order.
struct GroupQuery {
  int64_t offset = 0;
  int64_t limit = 50;
  std::string under;   // bytes; "" for all
  std::string search;  // lowercase text a member's path must hold; "" for all
  std::string type;    // "", "image", "video", "audio", "document", "archive", "other"
  std::string sort;    // "waste" (default), "size", "count", "path", "date", "type"
};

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
  Reply groups(const GroupQuery& q);
  Reply chart(const std::string& under);
  Reply skipped(int64_t offset, int64_t limit);
  // By member (group and member index of the current results), or by the
  // path as the page shows it.
  Reply preview(int64_t group, int64_t member, const std::string& size);
  Reply preview_path(const std::string& path);
  Reply set_keep(yyjson_val* body);
  Reply set_spare(yyjson_val* body);
  Reply select_dir(yyjson_val* body);
  Reply set_policy(yyjson_val* body);
  Reply make_plan(yyjson_val* body);
  Reply plan_page(int64_t offset, int64_t limit);
  Reply act(yyjson_val* body);
  Reply stop_action();
  Reply actions();
  Reply undo(yyjson_val* body);
  Reply load_saved(yyjson_val* body);
  Reply outcomes(int64_t action, int64_t offset, int64_t limit);

 private:
  enum class ScanState { kIdle, kRunning, kDone, kFailed, kCancelled };
  enum class ActState { kIdle, kRunning, kDone, kStopped };
  // What an action of this session made of a member.
  enum Done : uint8_t { kUntouched = 0, kRemoved, kHardLinked, kSymlinked, kShared };

  // One planned step's outcome. Paths are those of the results the action
  // worked on; once newer results replace them, only the steps that left
  // files alone keep their paths (as text), the others are counted.
  struct OutcomeRow {
    uint32_t group = 0, member = 0, keep = 0;
    bool done = false;
    int64_t freed = 0;
    std::string reason;    // when left alone
    std::string moved_to;  // when left beside its name
    std::string path, kept;  // bytes; filled when the results are replaced
  };
  struct ActionRecord {
    uint64_t id = 0;
    uint64_t plan = 0;
    uint64_t generation = 0;  // of the results it worked on
    zandle_actions::Action action = zandle_actions::Action::kRemove;
    uint64_t undo_of = 0;  // an undo: the action it put back
    ActState state = ActState::kRunning;
    double started = 0;  // seconds since the epoch
    double elapsed = 0;
    int64_t total = 0, done = 0, alone = 0, freed = 0;
    std::vector<OutcomeRow> alone_rows, done_rows;
    bool rows_dropped = false;  // the done rows went with their results
    std::string log;            // its changes, for the undo; "" when none
    bool undone = false;
    bool tidy = false;          // remove the directories it left empty
    std::vector<std::string> dirs_removed;
    std::vector<std::string> notes;  // warnings to show beside its outcomes
  };
  // Per group of the results, what the views show, by the one definition of
  // the figures: paths of one inode are one file; a member whose identity is
  // unknown is a file of its own; a group counts when it holds two files.
  struct Figures {
    uint32_t paths = 0;  // members still standing
    uint32_t files = 0;  // distinct files among them
  };

  void scan_worker(int id, std::vector<std::string> roots, std::vector<std::string> typed,
                   bool follow);
  // Under both locks, with new results in session_: the choice, the plan and
  // the view start anew.
  void install_results();
  // Under both locks, before session_ is replaced: the records of earlier
  // actions keep the paths they left alone as text, and drop the rest.
  void retire_rows();
  // Under both locks, with session_ gone: the views of it go too.
  void clear_view();
  void action_worker(ActionRecord* record, std::vector<zandle_actions::Session::PlannedStep> steps);
  void undo_worker(ActionRecord* record, ActionRecord* of);
  // Under both locks: the views' copy of a group's records (mtimes).
  void note_records(size_t group);
  // Under both locks: the plan of the current choice with removal, which
  // the groups view and the chart show, the figures and the order of the
  // groups that count.
  void refresh_view();
  void write_choice(JsonWriter& w) const;
  void write_path(JsonWriter& w, const char* key, const std::string& raw) const;
  const ActionRecord* record(int64_t id) const;
  std::optional<std::pair<size_t, size_t>> member_at(int64_t group, int64_t member) const;
  // The current choice as the actions library takes it, hand choices included.
  zandle_actions::Policy policy() const;
  // Under sess_mu_: the plan of one group by `policy` for `action`, with
  // the copies in `spares` left by hand.
  zandle_actions::PlannedGroup plan_group(const zandle_actions::Policy& policy,
                                          const std::map<size_t, std::set<size_t>>& spares,
                                          zandle_actions::Action action, size_t group) const;
  uint16_t why_number(const std::string& why);

  const std::vector<std::string> default_roots_;

  // Lock order: sess_mu_, then mu_. The action takes sess_mu_ only to read
  // and update the records between files, never while it compares or
  // changes one, so that the views answer meanwhile.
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
  std::vector<std::string> root_problems_;  // "PATH: does not exist", as the CLI says
  std::string loaded_from_;  // the saved scan the results came from; "" for a scan
  // The library's status of the running scan, and the stage times of the
  // last one (the status document's JSON members, as it wrote them).
  std::string status_;      // {"stage":...,"files_done":...,...}; "" when none yet
  std::string stage_ns_;    // {"walk":N,...} of the last scan; "" when not known
  // results
  std::unique_ptr<zandle_actions::Session> session_;  // replaced under both locks
  uint64_t generation_ = 0;  // new results
  uint64_t choice_gen_ = 0;  // every change of what stays
  uint64_t view_gen_ = 0;    // every change of what the views show
  zandle_actions::Policy rule_;  // keep, prefer, protect: over all groups
  std::string keep_name_;
  std::map<size_t, size_t> hand_;  // group -> member that stays, chosen by hand
  std::map<size_t, std::set<size_t>> spare_;  // group -> members left by hand
  // Per member of the results, in one array each (first_[g] + m), so that
  // the views need not ask the session, which an action is using:
  std::vector<uint32_t> first_;   // per group, its first member's place; one more at the end
  std::vector<uint8_t> done_;     // Done
  std::vector<int64_t> mtime_;    // of its record, kNoRecord when it has none
  static constexpr int64_t kNoRecord = INT64_MIN;
  size_t at(size_t g, size_t m) const { return first_[g] + m; }
  // The plan of the current choice with removal, for the groups view and
  // the chart, kept small: per group and per member (at(g, m)), the texts of
  // the reasons once each.
  struct GroupView {
    int32_t keep = -1;
    uint32_t acts = 0;
    int64_t frees = 0;
    uint32_t why_alone = 0;
  };
  struct MemberView {
    int32_t inode_of = -1;
    uint16_t why = 0;
    uint8_t step = 0;   // zandle_actions::Step
    uint8_t frees = 0;  // 1: this step frees the group's size
  };
  std::vector<GroupView> gview_;
  std::vector<MemberView> mview_;
  std::vector<std::string> whys_{""};
  std::map<std::string, uint16_t> why_no_;
  int64_t view_acts_ = 0, view_frees_ = 0;
  std::vector<Figures> figures_;
  std::vector<size_t> order_;   // the groups that count, by wasted bytes, most first
  size_t link_groups_ = 0;      // groups whose paths are all one file
  GroupQuery filter_;           // the query `filtered_` was made for
  std::vector<size_t> filtered_;
  bool filter_valid_ = false;
  bool changed_ = false;        // an action has changed files since the scan
  // plan and action
  // The plan shown last: what the action will do, and what it was made of,
  // so that its page can be made again group by group.
  struct PlanShown {
    zandle_actions::Policy policy;
    std::map<size_t, std::set<size_t>> spares;
    int64_t acts = 0, frees = 0;
    std::vector<zandle_actions::Session::PlannedStep> steps;  // in the order of plan_rows_
  };
  std::optional<PlanShown> plan_;
  zandle_actions::Action plan_action_ = zandle_actions::Action::kRemove;
  zandle_actions::ActOptions plan_options_;
  uint64_t plan_id_ = 0;
  uint64_t plan_choice_gen_ = 0;
  bool plan_carried_out_ = false;
  bool plan_tidy_ = false;  // remove the directories the action leaves empty
  std::vector<size_t> plan_rows_;  // groups of the plan with something to show
  std::thread act_thread_;
  std::atomic<bool> stop_{false};
  std::string log_dir_;  // private: one change log per action, for its undo
  std::vector<std::unique_ptr<ActionRecord>> actions_;  // every action, oldest first
  // pictures of members, by generation, group, member and size
  PictureCache pictures_{32 << 20};
};

}  // namespace zandle_web
