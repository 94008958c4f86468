/* zandle_actions.h - acting on duplicates found by libzandle, safely.
 *
 * libzandle-actions.so holds the one implementation of Zandle's
 * file-changing actions, for hosts that cannot link C++ (the Python
 * binding): remove a duplicate, or replace it by a hard link, a symbolic
 * link or a shared-extent clone (reflink) of the copy that stays. Every
 * action first checks both files against the identity recorded for them
 * when the scan's results arrived (device, inode, size, mtime, ctime; a
 * regular file, no link followed), compares their bytes, and then changes
 * the duplicate through the same directory handle it checked, opened below
 * one of the scan's roots with no link followed. Anything that changed is
 * left alone, and a file not removed is never hidden: it stays at its name
 * or, when that name was taken meanwhile, beside it as
 * NAME.zandle-conflict-N.
 *
 * Texts in and out are JSON in UTF-8. Results: a function returning char*
 * returns a new NUL-terminated text on the heap that the caller frees with
 * zact_free_string, or NULL when the request itself is unusable; then
 * zact_last_error() says why. Threads: every function may be called from
 * any thread at once; the last error is per thread. No function keeps
 * state between calls.
 *
 * Messages of zact_last_error(): "request is not a JSON object",
 * "missing or wrong \"NAME\"" (NAME the member of the request),
 * "unknown action \"...\"", "out of memory", "internal error".
 */
#ifndef ZANDLE_ACTIONS_H
#define ZANDLE_ACTIONS_H

#if defined(ZANDLE_ACTIONS_BUILDING)
#define ZACT_API __attribute__((visibility("default")))
#else
#define ZACT_API
#endif

/* No C++ exception leaves a zact_ function. */
#if defined(__cplusplus)
#define ZACT_NOEXCEPT noexcept
#else
#define ZACT_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Records the identity of each path of a JSON array of strings, now (lstat,
 * the path itself). Returns a JSON array in the same order: for each path
 * {"dev":N,"ino":N,"size":N,"mtime_ns":N,"ctime_ns":N,"nlink":N}, or null
 * when it cannot be read or is no regular file. NULL: not an array of
 * strings. Call it when the scan's results arrive and pass the records to
 * the actions below. */
ZACT_API char* zact_identities(const char* paths_json) ZACT_NOEXCEPT;

/* Removes one duplicate in favour of the copy that stays. request_json:
 *   {"keep": PATH, "path": PATH, "roots": [ROOT, ...],
 *    "keep_identity": RECORD, "identity": RECORD,   (optional)
 *    "recompare": true, "log": FILE,                (optional)
 *    "escaped": false}                              (optional)
 * PATH the kept copy and the duplicate as the results list them; "roots"
 * the scan's roots as passed to zandle_scan_start (both paths must lie
 * below one). A RECORD is an object from zact_identities; when left out,
 * the file's identity is taken now (the bytes are still compared).
 * "recompare": false checks the identities only. "log": append one JSON
 * line per change ({"time","action","path","kept","size","inode"}).
 * "escaped": true when both paths are in the form results documents use
 * under "non_utf8_names":"escape" ("\xHH" for a byte that is not UTF-8, a
 * backslash doubled); they are decoded to the files' bytes first.
 * Returns {"done":BOOL,"reason":TEXT,"moved_to":TEXT,"freed":N,
 * "keep_after":RECORD,"dup_after":RECORD}: reason "" when done, else why
 * it was left alone (e.g. "changed since the scan", "outside scanned
 * roots", "contents differ from the kept copy"); moved_to "" unless the
 * file now stands beside its name under that name; freed the bytes given
 * back; keep_after and dup_after (null unless done) the two files as the
 * change left it - a change alters their ctime and links, so a host that
 * keeps records of other links of these files replaces those records
 * (same "dev" and "ino") with these. */
ZACT_API char* zact_remove_duplicate(const char* request_json) ZACT_NOEXCEPT;

/* With "trash": true in the request of zact_remove_duplicate, the duplicate
 * is moved into the freedesktop.org trash of its own file system instead of
 * removed (by one rename, never copied; the home trash for files on the
 * home trash's file system, else $topdir/.Trash/$uid or $topdir/.Trash-$uid),
 * after the same checks; where no trash can be used it is left alone with
 * a reason starting "no trash on its file system". A "log" then records
 * where it went, for zact_undo. */

/* Replaces one duplicate by a link to the copy that stays: the request of
 * zact_remove_duplicate plus "kind": "hard", "symbolic" or "reflink", and
 * for "symbolic" "relative": true for a relative target (default
 * absolute). The path is replaced atomically (hard and symbolic links), or
 * keeps its inode and shares the kept copy's extents (reflink). No
 * fallback: a hard link or reflink across file systems, or a reflink where
 * the file system cannot share extents, is left alone with that reason. */
ZACT_API char* zact_link_duplicate(const char* request_json) ZACT_NOEXCEPT;

/* Which copy of each group stays and what happens to the others: the
 * choice the CLI makes, for hosts that act themselves. request_json:
 *   {"results": DOCUMENT, "roots": [ROOT, ...],
 *    "keep": "first"|"newest"|"oldest"|"shortest"|"original", (optional, "first")
 *            or an order: "name"|"time"|"ctime"|"depth",
 *    "reverse": false,                              (optional)
 *    "prefer": [DIR, ...], "protect": [DIR, ...],   (optional)
 *    "isolate": false, "reference": [DIR, ...],     (optional)
 *    "action": "remove"|"hard"|"symbolic"|"reflink", (optional, "remove")
 *    "escaped": false}                              (optional)
 * DOCUMENT the scan's results document (an object), "roots" as passed to
 * the scan ("first" follows their order, then the byte order of the paths;
 * "original" prefers a name that does not look like a copy, such as
 * "x (1).iso" or one below "backup/", then the oldest mtime, then the
 * shortest path). "prefer" wins over "protect": protected members stay,
 * and so does the preferred one. Members are looked at now (lstat), or
 * taken as a group's "facts" say when the document has them (a scan with
 * "file_facts"): hard links of one file count once. The orders keep the
 * first by the file's name, its mtime, its ctime or the fewest directories
 * below its root; "reverse" keeps the last of the order instead (not with
 * "original"). "isolate": a group is acted on only when its members lie
 * under two roots or more, and a member under the kept copy's root is
 * never acted on ("protect", why "under the kept copy's root");
 * "reference": members under these are never acted on, and a group with
 * none under them is left alone (why_alone "all members under one root",
 * "no member under a reference directory"). Returns
 *   {"groups": [{"keep": INDEX or null, "why_alone": TEXT, "files": N,
 *                "frees": N, "members": [{"step": STEP, "why": TEXT,
 *                "frees": N}, ...]}, ...], "acts": N, "frees": N,
 *    "wasted": N}
 * with one entry per group and member in the document's order. STEP is
 * "keep", "act" (to be removed or replaced, with zact_remove_duplicate or
 * zact_link_duplicate), "same" (a hard link of the kept file), "protect"
 * or "skip" (with why). "keep" is null and why_alone says why when the
 * group is left alone ("links of one file", "all members protected").
 * More messages: "unknown keep \"...\"". */
ZACT_API char* zact_plan(const char* request_json) ZACT_NOEXCEPT;

/* Reads a change log ("log" of the calls above, or the tool's --log) and
 * puts back what can be, newest change first: files moved to the trash go
 * back to their paths (not over a path that is taken), hard and symbolic
 * links become files of their own again with the kept copy's bytes (once
 * the kept copy is seen to hold the bytes the log recorded), reflinked
 * files need nothing; removed files cannot come back. request_json:
 *   {"log": FILE, "dry_run": false}                   (dry_run optional)
 * Returns {"steps": [{"path": PATH, "action": WORD, "restored": BOOL,
 * "said": TEXT}, ...]}, one per change, newest first: restored true when
 * put back or nothing was to be done, said one line of what was done or
 * why not. NULL when the log cannot be read or holds a line that is not a
 * change ("cannot read the log ...", "... line N is not a line of a zandle
 * change log"); nothing was changed then. */
ZACT_API char* zact_undo(const char* request_json) ZACT_NOEXCEPT;

/* Frees a text returned above. Accepts NULL. */
ZACT_API void zact_free_string(void* p) ZACT_NOEXCEPT;

/* Why the latest call of this thread returned NULL; "" after a call that
 * did not. Never NULL; owned by the library, valid until this thread's next
 * call. */
ZACT_API const char* zact_last_error(void) ZACT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZANDLE_ACTIONS_H */
