/*
 * Builds small real directory trees on disk, drives scans through the exported C functions, and
 * runs a callback in a less privileged child process. The tree helpers resolve relative names
 * against the one root made by the constructor, and those that create a link, fifo or file make
 * its parent directories first. Failed system calls surface as exceptions carrying the errno text.
 * A scan runs as start, poll, fetch, close, in that order, and its outcome is copied into a plain
 * struct that outlives the scan.
 */
#include "test_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "results.h"
#include "zandle.h"

namespace fs = std::filesystem;

namespace zandle_test {

namespace {
// Reads errno at the time of failure, so the tested call must be the last one to have set it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}
}  // namespace

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "zandle-test-XXXXXX").string();
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  // mkdtemp has filled in the X characters in place; resolving links here makes root_ a real path
  // even when the temp directory is reached through a symlink.
  root_ = fs::canonical(tmpl).string();
  // unprivileged test children must be able to reach the tree
  ::chmod(root_.c_str(), 0755);
}

TempTree::~TempTree() {
  std::error_code ec;
  // make everything writable and listable again before removing it
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment descends, so a directory of mode 000 is opened up just before it
    // is entered. Links are skipped because chmod would follow them out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
  // If the root itself was locked, the first walk saw nothing; now that it is listable, a second
  // walk reaches what lies below.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::path(const std::string& rel) const { return root_ + "/" + rel; }

void TempTree::file(const std::string& rel, const std::string& content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(out.good(), "write " + p.string());
}

void TempTree::file_random(const std::string& rel, size_t size, unsigned seed,
                           const std::vector<size_t>& flip) const {
  std::string bytes(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
  // XOR with a nonzero value always changes the byte, 0x00 becoming 0x5A, but an offset listed
  // twice is restored. An offset at or past size throws.
  for (size_t off : flip) bytes.at(off) = static_cast<char>(bytes.at(off) ^ 0x5A);
  file(rel, bytes);
}

void TempTree::dir(const std::string& rel) const { fs::create_directories(path(rel)); }

// The target is stored as given, so a relative one resolves from the link's own directory, and it
// need not exist.
void TempTree::symlink(const std::string& target, const std::string& rel) const {
  fs::create_directories(fs::path(path(rel)).parent_path());
  check(::symlink(target.c_str(), path(rel).c_str()) == 0, "symlink " + rel);
}

void TempTree::hardlink(const std::string& existing_rel, const std::string& rel) const {
  fs::create_directories(fs::path(path(rel)).parent_path());
  check(::link(path(existing_rel).c_str(), path(rel).c_str()) == 0, "link " + rel);
}

void TempTree::fifo(const std::string& rel) const {
  fs::create_directories(fs::path(path(rel)).parent_path());
  check(::mkfifo(path(rel).c_str(), 0644) == 0, "mkfifo " + rel);
}

void TempTree::chmod(const std::string& rel, unsigned mode) const {
  check(::chmod(path(rel).c_str(), mode) == 0, "chmod " + rel);
}

bool TempTree::exists(const std::string& rel) const {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path(rel).c_str(), &st) == 0;
}

ScanOutcome run_scan(const std::string& dirs_json, const char* options_json) {
  ScanOutcome out;
  out.id = zandle_scan_start(dirs_json.c_str(), options_json);
  out.error = zandle_last_error();
  if (out.id < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    out.progress = zandle_scan_progress(out.id);
    if (out.progress == 100 || out.progress < 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      zandle_scan_close(out.id);
      throw std::runtime_error("scan did not finish within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Taken before the results and close calls, so the text belongs to the final poll.
  out.error = zandle_last_error();
  if (out.progress == 100) {
    char* doc = zandle_scan_results(out.id);
    if (doc) {
      out.results = doc;
      zandle_free_string(doc);
    }
  }
  zandle_scan_close(out.id);
  return out;
}

std::string json_string(const std::string& s) { return zandle_actions::json_string(s); }

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_string(items[i]);
  }
  return out + "]";
}

std::string xxh64_hex(const std::string& bytes) {
  // Sixteen digits and the terminating NUL; the zero padding keeps the width fixed for small
  // hashes.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
  return buf;
}

int run_unprivileged(bool (*fn)(void*), void* arg) {
  // Empties the stdio buffers first, or the child would inherit a copy of pending output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      uid_t uid = pw ? pw->pw_uid : 65534;
      gid_t gid = pw ? pw->pw_gid : 65534;
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    }
    _exit(fn(arg) ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // Death by signal maps above 128, so signal 11 gives 139 and cannot pass for the 0, 1 or 3 used
  // above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zandle_test
