// What is known before acting: a step the file system or the devices make
// impossible, and a pair whose extents are already all shared.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "actions.h"
#include "base/fd.h"
#include "base/path.h"
#include "trash.h"

namespace zandle_actions {
namespace {

using zandle_base::unique_fd;

unique_fd open_recorded(const std::string& path, const Identity& want) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
             st.st_dev != want.dev || st.st_ino != want.ino)) {
    fd.reset();
  }
  return fd;
}

struct Extent {
  uint64_t logical, physical, length;
};

// The file's extents, neighbours that continue each other merged; false when
// FIEMAP cannot tell where every byte is, or some extent is not shared.
bool shared_extents(int fd, std::vector<Extent>& out) {
  constexpr unsigned kBatch = 64;
  std::vector<char> buf(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
  // Where the data is not plainly on the disk, extents say nothing about
  // sharing.
  constexpr uint32_t kUnclear = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                FIEMAP_EXTENT_DATA_TAIL;
  uint64_t start = 0;
  for (;;) {
    std::memset(buf.data(), 0, buf.size());
    fm->fm_start = start;
    fm->fm_length = FIEMAP_MAX_OFFSET - start;
    fm->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return false;
    if (fm->fm_mapped_extents == 0) return true;
    for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
      const auto& e = fm->fm_extents[i];
      if ((e.fe_flags & kUnclear) || !(e.fe_flags & FIEMAP_EXTENT_SHARED)) return false;
      if (!out.empty() && out.back().logical + out.back().length == e.fe_logical &&
          out.back().physical + out.back().length == e.fe_physical) {
        out.back().length += e.fe_length;
      } else {
        out.push_back({e.fe_logical, e.fe_physical, e.fe_length});
      }
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
      start = e.fe_logical + e.fe_length;
    }
  }
}

}  // namespace

std::string StepProbe::impossible(Action action, const std::string& keep, const Identity& keep_id,
                                  const std::string& dup, const Identity& dup_id) {
  if ((action == Action::kHardLink || action == Action::kReflink) && keep_id.dev != dup_id.dev) {
    return "on another file system than the kept copy";
  }
  if (action == Action::kTrash) {
    const zandle_base::split_path at(dup);
    std::unique_ptr<char, decltype(&std::free)> dir(realpath(at.dir.c_str(), nullptr), &std::free);
    if (!dir) return "";  // the action itself will say what is wrong
    const std::string real = std::string(dir.get()) + (dir.get()[1] ? "/" : "") + at.name;
    std::string why;
    if (!find_trash(real, false, &why)) return "no trash on its file system: " + why;
    return "";
  }
  if (action != Action::kReflink) return "";
  auto known = reflink_.find(keep_id.dev);
  if (known != reflink_.end()) return known->second;
  unique_fd k = open_recorded(keep, keep_id), d = open_recorded(dup, dup_id);
  if (!k || !d) return "";  // the action itself will say what is wrong
  // A zero-length dedupe changes nothing, and asks exactly what the
  // action needs: can this file system share these files' extents?
  std::vector<char> buf(sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info), 0);
  auto* range = reinterpret_cast<file_dedupe_range*>(buf.data());
  range->dest_count = 1;
  range->info[0].dest_fd = d.get();
  std::string why;
  if (ioctl(k.get(), FIDEDUPERANGE, range) != 0) {
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == ENOSYS) {
      why = "the file system cannot share extents";
    } else if (e == EXDEV) {
      why = "on another file system than the kept copy";
    } else {
      return "";  // not a property of the device: not remembered
    }
  }
  reflink_[keep_id.dev] = why;
  return why;
}

bool StepProbe::already_shared(const std::string& keep, const Identity& keep_id,
                               const std::string& dup, const Identity& dup_id) {
  if (keep_id.dev != dup_id.dev || keep_id.same_inode(dup_id) || dup_id.size <= 0) return false;
  unique_fd k = open_recorded(keep, keep_id), d = open_recorded(dup, dup_id);
  return k && d && extents_already_shared(k.get(), d.get());
}

bool extents_already_shared(int keep_fd, int dup_fd) {
  std::vector<Extent> a, b;
  if (!shared_extents(keep_fd, a) || !shared_extents(dup_fd, b) || b.empty()) return false;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].logical != b[i].logical || a[i].physical != b[i].physical ||
        a[i].length != b[i].length) {
      return false;
    }
  }
  return true;
}

}  // namespace zandle_actions
