// The action engine behind Session::apply and act(): a pair checked against
// its records and compared, then changed through the directory handle the
// check used. Internal to the actions library.
//
// A step is two halves. check() finds both files' directories (below a scan
// root, no link followed), looks at both entries, opens both files and
// compares their bytes; it may run on any thread. change() makes the change
// on the run's one thread. Between them nothing else may have changed
// either file: change() is given the states check() saw, and a session
// checks again when they no longer hold.
//
// Each step walks from a scan root to its files' directories anew, with no
// link followed. During a run (Session::begin .. finish) the engine keeps
// the handle of each directory it reached, and one holding directory in each
// directory it removed or replaced something in, for every later step that
// reaches the same directory; finish() removes them. Outside a run each step
// cleans up after itself.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "actions.h"
#include "base/fd.h"
#include "base/unlink_aside.h"

namespace zandle_actions {

struct Trash;

// A directory changes go through, opened once below a root.
struct Dir {
  zandle_base::unique_fd fd;  // O_PATH, opened with no link followed below the root
  std::string shown;          // the directory as the paths spell it
  // This run's holding directory in it (base/unlink_aside.h) and its "new"
  // directory, made on first use by the run's thread.
  zandle_base::unique_fd hold, hold_new;
  std::string hold_name;
  std::string canonical;  // filled on first use (symbolic links' targets)
  dev_t dev = 0;  // the directory's own device and inode, when kept for a run
  ino_t ino = 0;
};

// One pair as check() left it for change().
struct Checked {
  std::string refusal;  // not empty: why the pair is left alone (then nothing else is set)
  Identity keep_id, dup_id;  // the records the files were checked against
  std::shared_ptr<Dir> dp, kp;
  std::string dname, kname;  // the entries' names in dp and kp
  zandle_base::unique_fd dfd, kfd;
  struct stat dst {}, kst {};  // the files as they were once their bytes were compared
};

class Engine {
 public:
  explicit Engine(std::vector<std::string> roots);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::vector<std::string>& roots() const { return roots_; }

  // Any thread.
  Checked check(const std::string& keep, const Identity& keep_id, const std::string& dup,
                const Identity& dup_id, Action action, const ActOptions& options);
  // Whether a pair checked earlier is still as check() saw it, by the
  // records now and by its open files.
  static bool still_fresh(const Checked& c, const Identity& keep_now, const Identity& dup_now);
  // The run's thread only.
  Outcome change(Checked& c, Action action, const ActOptions& options, Identity* keep_after,
                 Identity* dup_after);

  // Keep handles and holding directories from step to step (a run), or not.
  void keep_dirs(bool keep) { keep_dirs_ = keep; }
  // Closes every handle and removes the holding directories; what cannot be
  // removed is named in full, one line each.
  std::vector<std::string> release();

 private:
  std::shared_ptr<Dir> parent(const std::string& path, std::string* name, std::string* refusal);
  std::shared_ptr<Dir> open_parent(const std::string& path, std::string* name,
                                   std::string* refusal, bool* cacheable);
  int hold_of(const std::shared_ptr<Dir>& dp, int* err);
  int hold_new_of(const std::shared_ptr<Dir>& dp, int* err);
  Outcome remove(Checked& c);
  Outcome link(Checked& c, Action action, const ActOptions& options);
  Outcome replace_by_name(Checked& c, int fresh, const zandle_base::aside_want& want);
  Outcome trash(Checked& c);

  const std::vector<std::string> roots_;
  std::vector<std::string> canonical_roots_;  // filled on first use, under mu_
  bool canonical_known_ = false;
  bool keep_dirs_ = false;
  std::mutex mu_;  // dirs_ and canonical_roots_
  std::unordered_map<std::string, std::shared_ptr<Dir>> dirs_;
  std::vector<std::shared_ptr<Dir>> held_;  // directories with a holding directory, in order
  std::unique_ptr<Trash> trash_;
};

// The pairs of a run checked ahead of their change, on other threads, so
// that the bytes of the next pairs are compared while the current one is
// changed. At most a window of pairs is open at once.
class Ahead {
 public:
  struct Pair {
    size_t group, keep, member;
    std::string keep_path, dup_path;
    Identity keep_id, dup_id;
  };
  Ahead(Engine& engine, std::vector<Pair> pairs, Action action, ActOptions options,
        unsigned threads);
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  // The checked pair for (group, keep, member) when it is among the next
  // ones expected (those passed over are dropped); null otherwise.
  std::unique_ptr<Checked> take(size_t group, size_t keep, size_t member, Action action,
                                const ActOptions& options);
  // A pair that was changed: its files are closed on one of the threads.
  void dispose(std::unique_ptr<Checked> c);

 private:
  void work();

  Engine& engine_;
  const std::vector<Pair> pairs_;
  const Action action_;
  const ActOptions options_;
  const size_t window_;  // pairs checked and not yet taken, at most: each holds two open files
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::vector<std::unique_ptr<Checked>> slots_;
  std::vector<bool> done_;
  size_t next_claim_ = 0, next_take_ = 0;
  size_t waiting_for_ = SIZE_MAX;  // the pair take() waits for
  std::vector<std::unique_ptr<Checked>> spent_;  // to be closed
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zandle_actions
