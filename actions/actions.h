// Acting on duplicates: which copy of each group stays, and the verified
// removal or replacement of the others.
//
// This is the one implementation of every file-changing action of Zandle's
// hosts: the CLI and the web server link it (target zandle_actions_static),
// the Python binding reaches it through the C functions of zandle_actions.h.
// The library itself only finds duplicates; nothing here calls into it.
//
// The road:
//   1. Session s(results, roots): the results of a scan and the roots as the
//      host passed them to the scan. The identity of every member is
//      recorded: the facts the library took when it read the file, when the
//      scan asked for "file_facts", else lstat right then (device, inode,
//      size, mtime, ctime, links).
//   2. s.plan(policy): per group, which member stays and what happens to
//      each other one, and the bytes really freed (hard links counted once).
//   3. s.apply(group, member, kind, options) for each planned step: the
//      duplicate and the kept copy are checked again against their records
//      and compared byte for byte, then changed through one directory
//      handle. The outcome says done, or left alone and why. The session's
//      records follow the changes it made itself (a hard link changes the
//      kept file's ctime and link count), so later steps still match.
//
// Nothing that changed since the records were taken is removed or replaced,
// and a file that is not removed ends at its name or, when that was taken
// meanwhile, beside it as NAME.zandle-conflict-N (the reason says so).
//
// Threads: a Session is used by one thread at a time. The free functions
// (record_identity, act) share no state and may run on any threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "results.h"

namespace zandle_actions {

// What lstat said about a path when it was recorded.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t nlink = 0;
  uint32_t mode = 0;  // st_mode: type and permissions
  uint32_t uid = 0, gid = 0;  // owner and group
  bool same_inode(const Identity& o) const { return dev == o.dev && ino == o.ino; }
  // device, inode, size, mtime and ctime all equal
  bool same_state(const Identity& o) const {
    return same_inode(o) && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

// lstat of the path itself (no link followed). Empty with errno set when it
// cannot be read.
std::optional<Identity> record_identity(const std::string& path);

// Which member of a group stays, once prefer, protect and a person's
// choice have had their say. "The first order" is the order of the roots
// as given, then the byte order of the paths within one root.
enum class Keep {
  kFirst,     // the first in the first order
  kNewest,    // latest mtime; ties by the first order
  kOldest,    // earliest mtime; ties by the first order
  kShortest,  // shortest path; ties by the first order
  // A name that does not look like a copy (see looks_like_a_copy), then the
  // earliest mtime, then the shortest path, then the first order.
  kOriginal,
  kName,   // the file's own name in byte order; ties by the first order
  kCtime,  // earliest ctime (change of the inode); ties by the first order
  kDepth,  // fewest directories below its root; ties by the first order
};

struct Policy {
  Keep keep = Keep::kFirst;
  // The last of keep's order stays instead of the first (kNewest reversed
  // is kOldest); ties still go by the first order. Not for kOriginal.
  bool reverse = false;
  // A member under the first of these directories that holds one stays.
  std::vector<std::string> prefer;
  // Members under these are never removed or replaced; when a group has
  // some, one of them stays. A group entirely inside is left alone.
  std::vector<std::string> protect;
  // Group index -> member index: the member that stays, chosen by a person
  // (the web page). Overrides keep and prefer, not protect.
  std::map<size_t, size_t> keep_override;
  // Hard and symbolic links: leave alone a member whose owner, group or
  // permissions differ from the kept copy's (a link would give it the kept
  // file's).
  bool same_owner = false;
  // Reference mode (scope.h). isolate: a group is acted on only when its
  // members lie under two roots or more, and a member under the kept copy's
  // root is never acted on (step kProtected, why "under the kept copy's
  // root"): a copy goes only because one stays under another root.
  bool isolate = false;
  // Members under these are never acted on (as protect), and a group with
  // none under them is left alone.
  std::vector<std::string> reference;
};

enum class Action {
  kRemove,     // unlink the duplicate
  kHardLink,   // replace it by a hard link to the kept copy
  kSymlink,    // replace it by a symbolic link to the kept copy
  kReflink,    // share the kept copy's extents (FIDEDUPERANGE), in place
  kTrash,      // move the duplicate into its file system's trash (freedesktop.org)
};

struct ActOptions {
  bool recompare = true;  // false: metadata only (--no-recompare)
  bool relative = false;  // symbolic links: a relative target (--relative)
};

// What became of one planned step.
struct Outcome {
  bool done = false;
  // When not done: why, as shown after "left PATH alone: ". Stable texts,
  // counted by the CLI's summary: "changed since the scan", "gone since the
  // scan", "kept copy changed since the scan", "contents differ from the
  // kept copy", "outside scanned roots", "path contains ..", "not a regular
  // file", "is a symbolic link", "a directory on its path is a symbolic
  // link", "on another file system than
  // the kept copy", "the file system cannot share extents", "same file as
  // the kept copy", "changed during the change" (a file swapped in at the
  // last moment: it stands at moved_to), and the system's error after
  // "cannot ...: ".
  std::string reason;
  // When not done and the file no longer stands at its name (the name was
  // taken meanwhile): where it is now, beside its old name.
  std::string moved_to;
  int64_t freed = 0;     // bytes this step freed (0 for an inode still linked elsewhere)
  uint64_t inode = 0;    // the duplicate's inode as checked
  bool log_failed = false;  // done, but its line could not be added to the log
  // When done: the kept file and the duplicate's file as the change left
  // them (ctime and links changed), for hosts that keep records of their
  // other links. The duplicate's shows nlink 0 once its last link went.
  std::optional<Identity> keep_after, dup_after;
  // When done by kTrash: where the file is now, and its .trashinfo.
  std::string trashed_to, trash_info;
  // Something to tell beside the outcome, "" mostly: a holding directory
  // that could not be removed, named in full.
  std::string note;
};

// One verified action on a pair, without a session: `keep` and `dup` with
// the identities recorded for them (from the scan's time). `roots` are the
// scan's roots as the host passed them; both paths must lie inside one.
// `freed` counts the duplicate's size when its last link went (or its
// extents were shared).
Outcome act(const std::string& keep, const Identity& keep_id, const std::string& dup,
            const Identity& dup_id, Action action, const std::vector<std::string>& roots,
            const ActOptions& options, Identity* keep_after = nullptr,
            Identity* dup_after = nullptr);

// What is known before acting on a pair, for plans. One per plan: it
// remembers per device what it probed. Not thread-safe.
class StepProbe {
 public:
  // Why `action` cannot be done on this pair, known before anything
  // changes; "" when nothing known stands in the way: "on another file
  // system than the kept copy" (a hard link or reflink across devices),
  // "the file system cannot share extents" (a reflink, probed once per
  // device with a zero-length FIDEDUPERANGE), "no trash on its file
  // system: ..." (kTrash).
  std::string impossible(Action action, const std::string& keep, const Identity& keep_id,
                         const std::string& dup, const Identity& dup_id);
  // True when every byte of dup lies in extents it already shares with keep
  // at the same offsets (FIEMAP): a reflink frees nothing, and the pair
  // wastes no space. False when that cannot be told.
  bool already_shared(const std::string& keep, const Identity& keep_id, const std::string& dup,
                      const Identity& dup_id);

 private:
  std::map<uint64_t, std::string> reflink_;  // device -> why not ("" when it can)
};

// The same test on two open files.
bool extents_already_shared(int keep_fd, int dup_fd);

// One member of a planned group and what is to happen to it.
enum class Step {
  kKeep,       // the member that stays
  kAct,        // removed or replaced by the action
  kSameFile,   // a hard link of the kept file, or (reflink) one already sharing its
               // extents: already one file, left as it is
  kProtected,  // under a --protect directory
  kSkip,       // cannot be acted on (see PlannedMember::why)
};

// The words of the enums, each beside its inverse; hosts use these and no
// others. Keep: "first", "newest", "oldest", "shortest", "original".
// Action: "remove", "hard", "symbolic", "reflink". Step: "keep", "act",
// "same", "protect", "skip". A name of no value: empty.
const char* keep_name(Keep k);
std::optional<Keep> keep_from_name(const std::string& name);
// The orders of --order: "name", "time" (kOldest), "ctime", "depth".
// keep_name names them too ("oldest" for kOldest).
std::optional<Keep> order_from_name(const std::string& name);
const char* action_name(Action a);
std::optional<Action> action_from_name(const std::string& name);
const char* step_name(Step s);
std::optional<Step> step_from_name(const std::string& name);
// "first, newest, oldest, shortest or original", for messages.
std::string keep_names_listed();

// After an action that removed files or moved them to the trash: removes
// the directories that `removed` (those files' paths, each below one of
// `roots`) left empty, from each file's directory upwards, up to but not
// including its root. Each goes by rmdir through its parent's handle,
// opened below the root with no link followed: a directory that is not
// empty stays, and a link is never followed. Returns those removed.
std::vector<std::string> remove_emptied_dirs(const std::vector<std::string>& removed,
                                             const std::vector<std::string>& roots);
// Makes those directories again (the shallowest first, each in its parent
// opened as above), for an undo that puts their files back.
void make_dirs_again(const std::vector<std::string>& dirs, const std::vector<std::string>& roots);

// Whether a path's own words mark it as a copy of another file: " (1)",
// " copy", "-copy", "_copy", "Copy of ", "sync-conflict", a name ending in
// "~", ".bak", or a directory on the way named as a backup or an old one
// ("backup", "backups", "bak", "old" as a word of the name: "site-old",
// "old-laptop"). Letters in either case. `path` is the part of a path to
// judge (Keep::kOriginal judges the part below the directories all members
// of a group share, so that a scan inside a backup tree still tells).
bool looks_like_a_copy(const std::string& path);

struct PlannedMember {
  size_t index = 0;      // into Group::files
  Step step = Step::kSkip;
  std::string why;       // for kSkip: e.g. "gone since the scan"
  // Members of the group that are links of one file share a number (their
  // first member's index); -1 when its identity is unknown.
  long inode_of = -1;
  int64_t frees = 0;     // bytes freed once this step is done (per inode, once)
  // Hard and symbolic links: how its owner, group or permissions differ
  // from the kept copy's ("owner 1000, kept 0; mode 0600, kept 0644"), ""
  // when they do not: a link gives the path the kept file's.
  std::string differs;
};

struct PlannedGroup {
  size_t group = 0;               // index into Results::groups
  std::optional<size_t> keep;     // member index; empty: the group is left alone
  std::string why_alone;          // when left alone: "all members protected", "one file", ...
  std::vector<PlannedMember> members;  // in Group::files order
  size_t distinct_files = 0;      // inodes among the members
  int64_t frees = 0;              // sum of the members' frees
  int64_t acts = 0;               // members with Step::kAct
  // Files (inodes) of a reflink plan whose bytes already lie in the kept
  // copy's extents: kSameFile with "already shares its extents with the
  // kept copy"; they count as the kept file, not as waste.
  size_t already_shared = 0;
  // Files among the members: the inodes, and each member without a
  // record as a file of its own, less the ones already shared (the
  // totals' count).
  size_t files() const;
};

struct Plan {
  std::vector<PlannedGroup> groups;  // every group of the results, in order
  int64_t acts = 0;
  int64_t frees = 0;
  // (files - 1) * size over all groups: a file is an inode, or a member
  // without a record on its own
  int64_t wasted = 0;
};

class Session {
 public:
  // Records every member's identity: the group's facts when the document
  // has them (the file as the library read it, so that a change made after
  // that read is seen), else lstat now. With `links_followed` (a scan that
  // followed symbolic links) a member whose path is itself a link is
  // marked as one, by an lstat. `roots` as passed to the scan.
  Session(Results results, std::vector<std::string> roots, bool links_followed = false);

  const Results& results() const { return results_; }
  // The plans' look at what cannot be done and what is already shared; it
  // remembers per device what it probed (one thread at a time, as all of
  // the session).
  StepProbe& probe() const { return probe_; }
  const std::vector<std::string>& roots() const { return roots_; }
  // The record of a member: empty when lstat failed or it was no regular file.
  const std::optional<Identity>& identity(size_t group, size_t member) const;
  // Replaces a member's record: one the host kept since the results arrived.
  void set_identity(size_t group, size_t member, std::optional<Identity> id);
  // Why a member has no record: "gone since the scan", "is a symbolic
  // link", "not a regular file"; "" when it has one.
  const std::string& unusable(size_t group, size_t member) const;
  // Bytes wasted counting hard links once: sum of (distinct files - 1) * size.
  int64_t wasted_bytes() const;
  // The index of the root (in roots()) a path lies under, by the order given.
  std::optional<size_t> root_of(const std::string& path) const;

  // What the policy would do with `action` (the freed bytes depend on it).
  Plan plan(const Policy& policy, Action action) const;
  // The plan of one group (an index into results().groups), as plan()
  // makes it while no step of that group has been applied: for a host that
  // asks a person group by group, or that plans, shows and acts a group at
  // a time rather than hold the plan of every group.
  PlannedGroup plan_group(const Policy& policy, Action action, size_t group) const;

  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Checks and carries out one step: `member` of `group` removed or
  // replaced in favour of `keep`. Updates the records of both files after a
  // change. With a log file set, appends one JSON line per change made; a
  // change that could not be logged sets Outcome::log_failed (the reason
  // in note), and from then on the session changes nothing more: every
  // later step is left alone with "the log cannot be written". Where the
  // log's file system can set room aside, the change whose line would not
  // fit is not made at all (not done, log_failed).
  Outcome apply(size_t group, size_t keep, size_t member, Action action,
                const ActOptions& options);

  // A run of many steps. begin() first puts right what earlier runs that
  // were stopped left in the roots (see sweep.h; one line each; once per
  // session), then keeps
  // directory handles and one holding directory per directory from step to
  // step, and checks the steps of `next`, in that order, on other threads
  // while earlier ones are changed (apply() takes them as they come; a step
  // not in `next` is checked when applied). finish() ends the run: the
  // holding directories are removed, and one line names each that cannot
  // be. The destructor finishes a run that was not.
  struct PlannedStep {
    size_t group, keep, member;
  };
  std::vector<std::string> begin(const std::vector<PlannedStep>& next, Action action,
                                 const ActOptions& options);
  std::vector<std::string> finish();
  // The roots were swept already (sweep_leftovers, before the scan): begin()
  // does not sweep them again.
  void set_swept();
  // The steps a plan acts on, in its order.
  static std::vector<PlannedStep> steps_of(const Plan& plan);

  // Appends one JSON line per change here (see log.h: the first keys are
  // {"time","action","path","kept","size","inode"}), and one line per run
  // with the working directory; "" for none. Returns false (with errno)
  // when the file cannot be opened for appending; checked at once, so a bad
  // path is refused before anything changes.
  bool set_log(const std::string& path);

 private:
  // After a change of ours: the member's path names no file of record any
  // more (gone, or a symbolic link now).
  void forget(size_t group, size_t member, bool is_link);
  struct Running;
  struct RunningDelete {
    void operator()(Running* r) const noexcept;  // where Running is known
  };
  Results results_;
  std::vector<std::string> roots_;
  std::vector<std::vector<std::optional<Identity>>> ids_;
  std::vector<std::vector<uint8_t>> why_;  // per member: why it has no record
  std::unordered_map<std::string, size_t> root_index_;  // a root as written -> its first index
  std::unique_ptr<Running, RunningDelete> run_;  // the engine, the log, the steps checked ahead
  mutable StepProbe probe_;
};

// What runs that were stopped left below the roots, put right (see
// Session::begin); one line each. For a host that sweeps before it scans.
std::vector<std::string> sweep_leftovers(const std::vector<std::string>& roots);

// Looks at every member now (lstat) and fills Group::same_file and
// Results::wasted_once, for a report that shows hard links as links of one
// file. With `escaped`, paths are in the library's escaped form for names
// that are not UTF-8 and are decoded first. A member that cannot be looked
// at counts as a file of its own.
void mark_hard_links(Results& r, bool escaped);

// True when the path has a ".." component.
bool has_dotdot(const std::string& path);

// True when `path` is `dir` or lies below it, compared as written after
// both are made absolute against the working directory and "." components
// and repeated slashes are dropped (no link resolved).
bool path_under(const std::string& path, const std::string& dir);

}  // namespace zandle_actions
