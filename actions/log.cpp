/*
 * Appends one JSON line per change to a log file, reserving disk space ahead of the writes. open()
 * resets the state for a new run, make_room() belongs before a change and change_line() after it.
 * Written lines move end_ towards reserved_, and make_room() reserves again when the gap gets too
 * small.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "results.h"

namespace zandle_actions {
namespace {

constexpr int64_t kRoomAhead = 64 * 1024;  // set aside at once
constexpr int64_t kRoomLeast = 32 * 1024;  // a line never takes more, but for monstrous names

std::string now_utc() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  return when;
}

std::string json_path(const std::string& raw) { return json_string(encode_escaped_path(raw)); }

}  // namespace

bool ChangeLog::open(const std::string& path) {
  fd_ = zandle_base::unique_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) return false;
  struct stat st;
  end_ = reserved_ = fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
  path_ = path;
  ran_ = false;
  can_reserve_ = true;
  return true;
}

// A log opened at 1000 bytes is reserved up to 66536; the next fallocate comes once end_ passes
// 33768, when less than 32768 is left.
bool ChangeLog::make_room(std::string* error) {
  if (!can_reserve_ || reserved_ - end_ >= kRoomLeast) return true;
  if (fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, end_, kRoomAhead) == 0) {
    reserved_ = end_ + kRoomAhead;
    return true;
  }
  const int e = errno;
  // Here the change must not go ahead; can_reserve_ stays true, so the next call tries again.
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) {
    *error = "no room left in the log " + path_ + ": " + std::strerror(e);
    return false;
  }
  can_reserve_ = false;  // not where the file lives: lines are told as they fail
  return true;
}

bool ChangeLog::write_line(const std::string& line, std::string* error) {
  size_t off = 0;
  // write() may take only part of the line, so the loop goes on from off; a return of 0 sets no
  // errno and is reported as ENOSPC.
  while (off < line.size()) {
    const ssize_t n = write(fd_.get(), line.data() + off, line.size() - off);
    if (n <= 0) {
      *error = "cannot write to the log " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  end_ += static_cast<int64_t>(line.size());
  return true;
}

bool ChangeLog::change_line(const Change& c, const std::vector<std::string>& roots,
                            std::string* error) {
  std::string line = "{\"time\":\"" + now_utc() + "\",";
  if (!ran_) {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    line += "\"run\":{\"cwd\":" + json_path(cwd ? cwd.get() : "") + ",\"roots\":[";
    for (size_t i = 0; i < roots.size(); ++i) line += (i ? "," : "") + json_path(roots[i]);
    line += "]},";
  }
  line += "\"action\":\"" + std::string(action_name(c.action)) +
                     "\",\"path\":" + json_path(c.path) + ",\"kept\":" + json_path(c.kept) +
                     ",\"size\":" + std::to_string(c.size) + ",\"inode\":" + std::to_string(c.inode);
  // The mask drops the file type bits, and the mode is written in decimal: 0644 becomes 420.
  if (c.action != Action::kRemove) {
    // What a later undo needs to bring the file back as it was.
    line += ",\"hash\":" + json_string(c.hash) + ",\"mode\":" + std::to_string(c.before.mode & 07777) +
            ",\"uid\":" + std::to_string(c.before.uid) + ",\"gid\":" + std::to_string(c.before.gid) +
            ",\"mtime_ns\":" + std::to_string(c.before.mtime_ns);
  }
  if (c.action == Action::kTrash) line += ",\"trash\":" + json_path(c.trash) + ",\"info\":" + json_path(c.info);
  line += "}\n";
  if (!write_line(line, error)) return false;
  // Set only after a successful write, so that a failed first line leaves the run's details to the
  // next one.
  ran_ = true;
  return true;
}

}  // namespace zandle_actions
