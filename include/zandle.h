/*
 * zandle.h - find duplicate files and remove chosen ones safely.
 *
 * The whole public interface of libzandle: eight functions with C linkage that
 * take and return 32-bit integers and NUL-terminated UTF-8 strings, so that a
 * host in any language can bind them.
 *
 * A host starts a scan with a JSON array of directories and a JSON object of
 * options. The library walks and groups on a background thread of its own
 * (one per scan); the host polls the progress (0..100, or -1) and, at 100,
 * fetches the outcome as one JSON document:
 *
 *   {"groups":[{"hash":"<16 hex digits>","size":N,"files":["a","b"]}, ...],
 *    "wasted_bytes":N,"scanned_files":N,
 *    "skipped":[{"path":"p","reason":"r"}, ...]}
 *
 * Up to 32 scans may be open at once. A scan keeps its slot, results included,
 * until the host closes it; close every scan before unloading the library.
 *
 * Errors: a call that fails returns -1 (0 for a refused delete, NULL for a
 * call that returns a string) and leaves a reason in the process-wide
 * last-error text, read with zandle_last_error(). Nothing is logged or
 * printed, no environment variable is read, and nothing is stored on disk
 * but the cache file that a request may name ("cache" below).
 *
 * Threads: every function may be called from any host thread. The scan calls
 * serialise on one internal lock; zandle_delete_file does not take it.
 */
#ifndef ZANDLE_H
#define ZANDLE_H

#if defined(ZANDLE_BUILDING_LIBRARY)
#define ZANDLE_API __attribute__((visibility("default")))
#else
#define ZANDLE_API
#endif

/* No C++ exception leaves a zandle_ function. */
#if defined(__cplusplus)
#define ZANDLE_NOEXCEPT noexcept
#else
#define ZANDLE_NOEXCEPT
#endif

#define ZANDLE_VERSION_MAJOR 0
#define ZANDLE_VERSION_MINOR 1
#define ZANDLE_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Start a scan.
 *
 * dirs_json: a JSON array. Every element that is a non-empty string is a root:
 *   a directory to walk, or a single regular file, absolute or relative to
 *   the working directory. Other elements are passed over. Roots are used as
 *   written; a root that does not exist is reported in "skipped" as
 *   "root_missing", not as an error here.
 * options_json: NULL, "", "null", or a JSON object with any of
 *   "min_size"        integer, smallest file size collected (default 1;
 *                     0 also collects empty files)
 *   "follow_symlinks" boolean or integer, follow links met inside the walked
 *                     directories (default false; a root that is a link is
 *                     never followed)
 *   "max_files"       integer, stop collecting after this many files
 *                     (0 or negative: no limit; the default)
 *   "exclude"         array of strings; an entry whose path contains one of
 *                     them as a substring is passed over (and not entered)
 *   "threads"         integer, threads that hash and compare files: 1 (the
 *                     default), 0 for one per online processor, at most 64
 *   A member of another type than listed keeps the option's default; only the
 *   first member with a given key counts; unknown keys are ignored.
 * and, refused with "<key> must be ..." when of another type or out of range:
 *   "max_size"        integer 0 or more: a file larger than this many bytes is
 *                     skipped as "above_max_size" (default: no limit; values
 *                     beyond 2^63-1 are taken as 2^63-1)
 *   "one_file_system" boolean: a directory on another device than the root it
 *                     was reached from is not entered and is skipped as
 *                     "other_file_system" (default false)
 *   "include"         array of strings, shell globs (fnmatch(3)): only a
 *                     regular file that matches one of them is collected,
 *                     every other one is skipped as "not_included". A glob
 *                     without "/" is matched against the file's name; one
 *                     with "/" against the path below the root, where "*",
 *                     "?" and brackets stay within one name and "**"
 *                     followed by "/" stands for any number of directories,
 *                     none included (so that "**" "/" "*.txt", written
 *                     apart here because together they would end this
 *                     comment, matches every .txt file). A root file is
 *                     matched by its name. Directories are always entered.
 *                     An empty array filters nothing (the default).
 *   "report_unreadable" boolean: a collected file that is read to be compared
 *                     (only files that share their size with another are)
 *                     and cannot be opened or read then - permission denied,
 *                     removed, or replaced by anything but a regular file of
 *                     its collected size - is listed in "skipped" as
 *                     "read_failed" (default false: such a file only drops
 *                     out of its group). These entries follow the walk's, in
 *                     byte order of their paths.
 *   "non_utf8_names"  "skip" (the default), "escape" or "mark". "skip": an entry whose
 *                     name is not well-formed UTF-8 is not walked and is
 *                     skipped as "name_not_utf8", its path written with each
 *                     offending byte replaced by U+FFFD. "escape": such
 *                     entries are walked and collected like any other, and
 *                     every path in the results document ("files" and
 *                     "skipped") is written escaped, losslessly and always as
 *                     valid UTF-8: each byte that is not part of a well-formed
 *                     sequence (RFC 3629: no overlong forms, surrogates or
 *                     code points above U+10FFFF) as a backslash, "x" and two
 *                     uppercase hex digits (byte 0xFF gives the four
 *                     characters \xFF, as the document writes \u001B), and
 *                     each backslash of the name doubled (a\b gives a\\b);
 *                     nothing else changes. (In the JSON text each of these
 *                     backslashes is then written as \\ once more.) Hosts
 *                     decode such a path back to bytes before they use it;
 *                     zandle_delete_file takes UTF-8 text only, so a file
 *                     whose name is not UTF-8 is acted on through the hosts'
 *                     own file actions, not through it. "mark": such
 *                     entries are walked and collected as with "escape",
 *                     but a path that is well-formed UTF-8 is written as it
 *                     is (its backslashes untouched); only a path that is
 *                     not is written escaped, as "escape" writes it, and
 *                     marked: a group with such members has
 *                     "escaped":[i,...] right after "files" (the indexes of
 *                     those members in "files", ascending), and such a
 *                     skipped entry has "escaped":true after "reason". Hosts
 *                     decode only the marked paths.
 *   "escaped_roots"   boolean: every string of dirs_json is a path written in
 *                     that escaped form (\xHH for any byte but 0, a doubled
 *                     backslash for one) and stands for the bytes it
 *                     decodes to, so that a host can name roots that are not
 *                     UTF-8 (default false). A string that is not in that
 *                     form refuses the request. Under "non_utf8_names"
 *                     "skip" a root that is not UTF-8 is skipped as
 *                     "name_not_utf8".
 *   "exclude_glob"    array of strings, globs matched as "include" matches
 *                     them (without "/": the name; with "/": the path below
 *                     the root, "**" followed by "/" any number of
 *                     directories): an entry that matches one is skipped as
 *                     "exclude", and a directory that does is not entered.
 *                     A root file is matched by its name; a root directory
 *                     is always walked.
 *   "skip_hidden"     boolean: an entry below a root whose name starts with
 *                     "." is skipped as "hidden", and a directory so named
 *                     is not entered (default false). A root is never
 *                     judged hidden.
 *   "max_depth"       integer 1 or more: a root's own entries are at depth 1,
 *                     theirs at 2, and so on; a directory whose entries
 *                     would lie deeper than this is not entered and is
 *                     skipped as "max_depth" (1: no directory below a root
 *                     is entered; default: no limit). A directory also
 *                     reached nearer the top (as a root of its own, or
 *                     through a followed link) is walked to the depth that
 *                     allows, and is then not listed as skipped.
 *   "file_facts"      boolean (default false): each group gains, right after
 *                     "files", "facts": one object per member in the same
 *                     order,
 *                       {"dev":N,"ino":N,"nlink":N,"size":N,"mtime_ns":N,
 *                        "ctime_ns":N,"mode":N,"uid":N,"gid":N}
 *                     what fstat(2) said of the descriptor the library read
 *                     the member's bytes through, taken before the first of
 *                     the bytes that decided the group was read (times in
 *                     nanoseconds since the epoch, "mode" with the file type
 *                     bits, as st_mode). A file changed after it was read -
 *                     written to, replaced, its times reset - no longer has
 *                     these facts: a host that acts on the document later
 *                     checks them to leave such a file alone. The document
 *                     also ends, after "skipped", with "roots": the roots as
 *                     this request named them, in its order, written like
 *                     the other paths.
 *   "cache"           a non-empty string: the path of a cache file (a
 *                     relative one is taken from the working directory at
 *                     this call), made when nothing is there. What the scan
 *                     learns is kept in it as the scan goes - per file, by
 *                     its canonical path: inode, size, mtime and ctime in
 *                     nanoseconds, the hashes, and the files it was compared
 *                     with - and later scans reuse it: a file whose four
 *                     values are unchanged is not read for its hashes, and
 *                     unchanged files that were compared equal are a group
 *                     again without being read; everything else is read as
 *                     without a cache, so the groups are those of a scan
 *                     without it. Only on file systems that keep ctime
 *                     honestly (ext4, xfs, btrfs, tmpfs, f2fs); elsewhere
 *                     files are read as without it. Scans may share one
 *                     cache, in this process and in others. The document
 *                     then ends (after "roots", when present) with
 *                       "cache":{"used":B,"files_reused":N,"groups_reused":N,
 *                                "files_recorded":N,"warning":"TEXT"}
 *                     "warning" only when there is one. A file at the path
 *                     that cannot be used never fails the scan and is left
 *                     as it is: the scan runs without it ("used" false) and
 *                     TEXT is "cache PATH not used: " and one of "not a
 *                     zandle cache", "written by a newer version of zandle
 *                     (format N)", "damaged (...)", "read-only", "cannot be
 *                     opened (...)", "cannot be created (...)", "locked by
 *                     another program"; "cache PATH not updated: ..." when it
 *                     was used but what was learned could not all be
 *                     written. The library writes only PATH, SQLite's
 *                     PATH-wal and PATH-shm beside it, and, while it makes a
 *                     new cache, a temporary ".NAME.new-..." beside it that
 *                     becomes PATH; it makes no directory.
 *   "summary_only"    boolean (default false): the finished document holds
 *                     the totals instead of the groups, and no group is kept
 *                     in memory for it:
 *                       {"groups":G,"duplicate_files":D,"wasted_bytes":W,
 *                        "listed_groups":LG,"listed_wasted_bytes":LW,
 *                        "scanned_files":S,"skipped":{"REASON":N,...}}
 *                     G, D and W count each file once, however many names
 *                     (hard links) it has, by the device and inode the
 *                     library saw when it read it: a group counts when it
 *                     holds two or more distinct files, D adds up one less
 *                     than each group's distinct files, W what those take.
 *                     LG and LW are the number of groups and the
 *                     "wasted_bytes" the whole document would give (every
 *                     name counted); "skipped" counts its skipped paths by
 *                     reason (keys in byte order; {} when none). With this
 *                     option "file_facts" adds nothing.
 *   "status"          boolean (default false): zandle_scan_results on a scan
 *                     that is still running returns a status document:
 *                       {"running":true,"stage":STAGE,"progress":P,
 *                        "files_done":N,"files_total":N,"bytes_done":N,
 *                        "bytes_total":N,"stage_ns":{"walk":N,"partial":N,
 *                        "contents":N,"confirm":N,"results":N}}
 *                     STAGE is "walk", "partial" (the first bytes of files
 *                     that share their size), "contents" (same-size sets read
 *                     whole), "confirm" (byte comparisons outside those
 *                     reads) or "results" (the document being written).
 *                     The counters are the current stage's files and bytes
 *                     done and to come; a total not known yet (the walk's)
 *                     is null; within a stage they only climb. "stage_ns"
 *                     holds the nanoseconds each stage has taken so far.
 *                     The finished document (whole or summary) then ends
 *                     with "stage_ns":{...} as its last member.
 *   "stage"           "walk", "partial" or "confirm": the scan runs one step
 *                     of a search that a host spreads over many machines,
 *                     and its document is that step's (below) instead of
 *                     the results document. Each later step names, with
 *                     "from", the finished scan of the step before it and
 *                     takes over that scan's files at its start, so that
 *                     nothing is walked twice; that scan keeps its document
 *                     and is closed as usual. With "from", dirs_json must
 *                     still be an array but may be empty: the walk's roots
 *                     and filters hold, and the step's own filter options
 *                     are not used. A file's id is its place in the walk's
 *                     order (0 first). Records are little-endian binary,
 *                     back to back, written as base64 (RFC 4648) strings.
 *     "walk": the roots are walked as a scan walks them; the document is
 *       {"stage":"walk","scanned_files":N,"sizes":B64,"skipped":[...],
 *        "roots":[...]}
 *       sizes: one 16-byte record per distinct size, ascending: the size
 *       (u64) and how many collected paths have it (u64). "skipped" and
 *       "roots" as in the results document.
 *     "partial", with "from" the id of a finished walk step and "sizes" an
 *       array of non-negative integers: the files of those sizes have the
 *       XXH64 of their first 64 KiB taken, one read per inode (other names
 *       of a hard-linked file share it); the document is
 *       {"stage":"partial","records":B64,"skipped":[...]}
 *       records: one 20-byte record per file read, ascending by size, hash,
 *       id: the size (u64), the hash (u64), the file id (u32). A file that
 *       is no longer a regular file of its collected size, or cannot be
 *       read, has no record and is skipped as "read_failed" (in byte order
 *       of the paths).
 *     "confirm", with "from" the id of a finished partial step, "sets" and
 *       "shared_sets" arrays of arrays of file ids (every id with a partial
 *       record, named once, one size per set): each set is read in a
 *       lockstep pass and sorted into classes of byte-identical files. The
 *       document is {"stage":"confirm","classes":[...],"skipped":[...]},
 *       a class being
 *         {"set":K,"ids":[...],"hash":H,"size":N,"files":[...]}
 *       (then "escaped" as in a group, "facts" with "file_facts", and
 *       "sha256" with "sha256"): K the set's index in "sets", or
 *       len(sets)+j for the j-th of "shared_sets"; ids and files in the
 *       set's order; H the whole content's XXH64. Of "sets" only the
 *       classes of two or more files are listed; of "shared_sets" every
 *       class, single files too (their files are read to the end). A file
 *       that is not the one the partial step read any more (device, inode,
 *       size or times differ), or cannot be read, is in no class and is
 *       skipped as "read_failed".
 *   "sha256"          boolean (confirm step): each class also carries
 *                     "sha256", the SHA-256 of its contents (64 lowercase
 *                     hex digits), computed from the same reads.
 * Skip reasons, as written in "skipped": "root_missing", "not_directory" (a
 * root that is neither a directory nor a regular file), "symlink",
 * "symlink_stat_failed", "opendir_failed", "lstat_failed" (also a path of
 * PATH_MAX bytes or more, which the system could not take), "exclude",
 * "not_regular", "below_min_size", "name_not_utf8", and with the options
 * above "above_max_size", "other_file_system", "not_included", "read_failed",
 * "hidden", "max_depth".
 * A file is judged in this order: not included, below the minimum size,
 * above the maximum size.
 * Both texts must be strict JSON (RFC 8259) in UTF-8 and are only read during
 * the call. The roots that resolve to canonical paths are registered for
 * zandle_delete_file for the rest of the process's life.
 *
 * Returns the scan's identifier (1 or more; identifiers count up across the
 * process and are never 0), or -1 with one of these last errors:
 *   "NULL dirs_json", "too many concurrent scans", "invalid options_json",
 *   "options_json must be object", "dirs_json required", "invalid dirs_json",
 *   "dirs_json must be array", "dirs_json empty", "no valid directories",
 *   "pthread_create failed", "oom", "max_size must be non-negative integer",
 *   "one_file_system must be boolean", "include must be array of strings",
 *   "report_unreadable must be boolean",
 *   "non_utf8_names must be \"skip\" or \"escape\"" (also when the value is
 *   none of the three words), "escaped_roots must be boolean",
 *   "exclude_glob must be array of strings", "skip_hidden must be boolean",
 *   "max_depth must be positive integer", "invalid escaped root in
 *   dirs_json", "file_facts must be boolean", "summary_only must be boolean",
 *   "status must be boolean", "cache must be non-empty string", "stage must
 *   be \"walk\", \"partial\" or \"confirm\"", "from must be id of finished walk
 *   stage" (or "... partial stage"; also when another step took its files
 *   already), "sizes must be array of non-negative integers", "sets must be
 *   array of arrays of file ids" (or "shared_sets ..."), "file id N has no
 *   partial record", "file id N named twice", "set of file ids of
 *   different sizes", "sha256 must be boolean".
 * The options are judged before the directories.
 */
ZANDLE_API int zandle_scan_start(const char* dirs_json, const char* options_json) ZANDLE_NOEXCEPT;

/*
 * The floors of the progress values: a scan's value is at least the floor of
 * the stage it is in, and below the next one.
 */
enum {
  ZANDLE_PROGRESS_WALK = 1,       /* collecting files */
  ZANDLE_PROGRESS_GROUPING = 40,  /* hashing and comparing, up to 95 */
  ZANDLE_PROGRESS_RESULTS = 96,   /* writing the results document */
  ZANDLE_PROGRESS_DONE = 100      /* finished: the results can be fetched */
};

/*
 * The scan's progress: 0 allocated, 1 collecting files, 40..95 grouping,
 * 96 writing the results, 100 finished; -1 when the scan failed or was
 * cancelled, and the last error then holds the scan's own reason: "cancelled",
 * "walk failed", "grouping failed" or "results json failed" (or "internal
 * error", for a fault of the library's own that nothing is known to cause).
 * Returns -1 with "invalid scan_id" for an identifier that is not open.
 * The value only climbs while a scan runs; poll as often as you like.
 */
ZANDLE_API int zandle_scan_progress(int scan_id) ZANDLE_NOEXCEPT;

/*
 * A fresh copy of the finished scan's results document (minified JSON, no
 * trailing newline). The caller owns it and releases it with
 * zandle_free_string. May be called any number of times until the scan is
 * closed; each call returns a new copy.
 * Returns NULL with "invalid scan_id", with "results not ready (progress must
 * be 100)" before the scan has finished or when it failed, or with "oom".
 * A scan started with "status" returns its status document instead while it
 * runs (see zandle_scan_start); a failed one still gives NULL.
 */
ZANDLE_API char* zandle_scan_results(int scan_id) ZANDLE_NOEXCEPT;

/*
 * Ask a scan to stop. Returns at once, without waiting for the worker: the
 * scan then ends with progress -1 and "cancelled" within a fraction of a
 * second. A scan that has already passed its last cancel point (it is writing
 * its results) finishes normally. Cancelling a finished scan, or one already
 * cancelled, changes nothing and succeeds.
 * Returns 0, or -1 with "invalid scan_id".
 */
ZANDLE_API int zandle_cancel(int scan_id) ZANDLE_NOEXCEPT;

/*
 * Close a scan: cancel it if it runs, wait for its thread to end, release
 * everything it holds and free its slot. The identifier is invalid afterwards.
 * Returns 0, or -1 with "invalid scan_id".
 */
ZANDLE_API int zandle_scan_close(int scan_id) ZANDLE_NOEXCEPT;

/* Release a string returned by zandle_scan_results. Accepts NULL. */
ZANDLE_API void zandle_free_string(void* p) ZANDLE_NOEXCEPT;

/*
 * The last error: the reason left by the most recent failing call, "" after a
 * call that succeeded. Never NULL; owned by the library, not to be freed.
 * There is one text per process, not per thread: a failing call on another
 * thread replaces it, so a multi-threaded host reads it only while no other
 * thread is inside the library. At most 511 bytes.
 */
ZANDLE_API const char* zandle_last_error(void) ZANDLE_NOEXCEPT;

/*
 * Remove one file that a scan found. The library removes path only when it is
 * a regular file, is not itself a symbolic link, has no ".." component, and
 * its canonical path lies inside a root that a scan of this process has named
 * (a scan that has since been closed counts too). A relative path is taken
 * from the working directory. The check and the removal act on one resolved
 * path: if a directory on the way is swapped for a link meanwhile, or another
 * entry takes the file's name, nothing is removed. To make that sure, the
 * file is moved into a private directory beside it (".zandle-delete-...")
 * for the moment of its removal; that directory is removed again.
 * An entry found there that must not be removed goes back to its name, or,
 * when another process has taken that name meanwhile, beside it as
 * "NAME.zandle-conflict-N" (the first free N): no file is ever hidden, and
 * the refusal's message then ends in "; kept as PATH" with the path it now
 * has. Only when the file system lets the file be neither removed nor moved
 * back (it turned read-only at that moment) does it stay in that directory,
 * under its own name, and the message ends in "; it is held at PATH", PATH
 * being DIR/.zandle-delete-.../NAME; the next run of the zandle tool over
 * that directory puts it back. Results documents already written are not
 * changed.
 *
 * path is UTF-8 text, as a results document writes it. A path that the
 * results wrote escaped (the "non_utf8_names":"escape" request option) is not
 * to be passed here: hosts decode it to the file's bytes and act on such a
 * file with their own file actions (the project's host-side actions library).
 *
 * Returns 1 when the file was removed (last error ""); 0 when the library
 * refused, with "refused: path contains ..", "refused: symlink",
 * "refused: directory", "refused: not a regular file" or
 * "refused: outside scanned roots"; -1 when the request failed, with
 * "NULL or empty path", "path not found" or "unlink failed".
 */
ZANDLE_API int zandle_delete_file(const char* path) ZANDLE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZANDLE_H */
