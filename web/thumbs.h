// Small pictures of images, made on the server from the file the scan
// recorded: a page of fifty photos then moves a few hundred kilobytes, not
// the photos themselves, and an image of any size gets one.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "reply.h"

namespace zandle_web {

struct Picture {
  std::string bytes;  // JPEG
  int width = 0, height = 0;  // of the image itself
};

// Names the program for the image library, which is set up with the first
// picture, once for this process: only the loaders of the usual photo and
// web formats (JPEG, PNG, WebP, GIF, TIFF, HEIF), none of those that run
// other programs or read documents, and no cache of decoded images.
bool pictures_init(const char* argv0);

// The image read from `fd` (an open regular file, not owned), scaled down
// to fit in a `box` x `box` square, as a JPEG of at most about `max_bytes`.
// Empty when the bytes are no image those loaders read, or the image
// library cannot start.
std::optional<Picture> make_picture(int fd, int box, size_t max_bytes);

// The answers with pictures already made, for this process only, the
// least recently asked for dropped first once they hold `max_bytes`.
class PictureCache {
 public:
  explicit PictureCache(size_t max_bytes) : max_(max_bytes) {}
  std::optional<Reply> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    items_.splice(items_.begin(), items_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, const Reply& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index_.count(key) || r.body.size() > max_) return;
    items_.emplace_front(key, r);
    index_[key] = items_.begin();
    held_ += r.body.size();
    while (held_ > max_) {
      held_ -= items_.back().second.body.size();
      index_.erase(items_.back().first);
      items_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  size_t max_;
  size_t held_ = 0;
  std::list<std::pair<std::string, Reply>> items_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Reply>>::iterator> index_;
};

}  // namespace zandle_web
