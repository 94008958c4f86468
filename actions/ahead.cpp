// The next pairs of a run checked and compared on other threads while the
// run's thread changes the current one (engine.h).
#include "engine.h"

#include <cstdint>

namespace zandle_actions {

Ahead::Ahead(Engine& engine, std::vector<Pair> pairs, Action action, ActOptions options,
             unsigned threads)
    : engine_(engine),
      pairs_(std::move(pairs)),
      action_(action),
      options_(options),
      window_(4 * threads + 16) {
  slots_.resize(pairs_.size());
  done_.assign(pairs_.size(), false);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&Ahead::work, this);
}

Ahead::~Ahead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  room_.notify_all();
  for (auto& t : threads_) t.join();
}

void Ahead::work() {
  // Each pair checked holds two open files: a window of them at most.
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    room_.wait(lock, [&] {
      return stop_ || !spent_.empty() || next_claim_ >= pairs_.size() ||
             next_claim_ < next_take_ + window_;
    });
    if (!spent_.empty()) {
      // Closing a removed file's last descriptor is when its blocks are
      // freed (and discarded): not on the changes' thread.
      std::vector<std::unique_ptr<Checked>> spent = std::move(spent_);
      spent_.clear();
      lock.unlock();
      spent.clear();
      lock.lock();
      continue;
    }
    if (stop_ || next_claim_ >= pairs_.size()) return;
    const size_t i = next_claim_++;
    lock.unlock();
    const Pair& p = pairs_[i];
    std::unique_ptr<Checked> c;
    try {
      c = std::make_unique<Checked>(
          engine_.check(p.keep_path, p.keep_id, p.dup_path, p.dup_id, action_, options_));
    } catch (...) {
      // Out of memory: no pair checked ahead, and take() has the run's
      // thread check it itself.
    }
    lock.lock();
    if (i >= next_take_) slots_[i] = std::move(c);
    done_[i] = true;
    if (waiting_for_ == i) ready_.notify_one();
  }
}

void Ahead::dispose(std::unique_ptr<Checked> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;  // c is closed here
    spent_.push_back(std::move(c));
  }
  room_.notify_one();
}

std::unique_ptr<Checked> Ahead::take(size_t group, size_t keep, size_t member, Action action,
                                     const ActOptions& options) {
  if (action != action_ || options.recompare != options_.recompare || options.relative != options_.relative) {
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Only a little way ahead: a step asked for out of order is checked by
  // the caller, and the pairs passed over are dropped.
  size_t i = next_take_;
  const size_t end = std::min(pairs_.size(), next_take_ + 64);
  while (i < end && !(pairs_[i].group == group && pairs_[i].member == member && pairs_[i].keep == keep)) ++i;
  if (i == end) return nullptr;
  for (size_t j = next_take_; j < i; ++j) slots_[j].reset();
  next_take_ = i + 1;
  room_.notify_one();
  if (i >= next_claim_) {
    // Not begun yet: the caller does it now rather than wait for a thread.
    next_claim_ = std::max(next_claim_, i + 1);
    return nullptr;
  }
  waiting_for_ = i;
  ready_.wait(lock, [&] { return done_[i]; });
  waiting_for_ = SIZE_MAX;
  return std::move(slots_[i]);
}

}  // namespace zandle_actions
