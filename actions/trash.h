// The trash of the freedesktop.org Trash specification, as the actions use
// it: the home trash for files on the home trash's file system, else the
// trash at the top of the file's own file system ($topdir/.Trash/$uid when
// $topdir/.Trash is a sticky directory and no link, else
// $topdir/.Trash-$uid). A file goes in by one rename on its own file
// system, after its .trashinfo was written; it is never copied. Internal to
// the actions library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "actions.h"
#include "base/fd.h"

namespace zandle_actions {

struct TrashDir {
  zandle_base::unique_fd files, info;
  std::string path;    // the trash directory ("$XDG_DATA_HOME/Trash", "$topdir/.Trash-$uid")
  std::string topdir;  // the top directory of its file system; "" for the home trash
};

// The trash a file at the canonical path `path` goes to. With `create`,
// trash directories that are missing are made, and the result is opened;
// without, it only tells whether one could be used (nothing is made).
// Null with *why when none can be used.
std::unique_ptr<TrashDir> find_trash(const std::string& path, bool create, std::string* why);

// "%XX" for every byte but the unreserved characters of URIs and "/", as a
// .trashinfo's Path= is written.
std::string trash_escape(const std::string& path);

// The trash directories of one run, found once per file system.
class Trash {
 public:
  // Moves dirfd/name, whose canonical path is `path`, into its trash when it
  // is still the file `want`: its .trashinfo first, then the rename.
  Outcome move(int dirfd, const std::string& name, const std::string& path, const struct stat& want);

 private:
  std::map<uint64_t, std::shared_ptr<TrashDir>> found_;  // by mount
  std::map<uint64_t, std::string> none_;                 // by mount: why there is none
};

// The mount a path (or, with path "", the handle dirfd) is on: its mount id
// where the kernel tells it, else its device.
uint64_t mount_of(int dirfd, const char* path);

}  // namespace zandle_actions
