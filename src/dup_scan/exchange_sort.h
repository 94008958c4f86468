// The order that the in-place exchange sort leaves a range in:
//
//   for m in [0, n-1): for q in (m, n): if less(a[q], a[m]) swap(a[m], a[q])
//
// With ties that order is not the sorted order of any stable sort, and group
// order depends on it, so it is reproduced exactly - but without the
// quadratic cost. One pass over m rotates the elements along the chain of
// positions where a new strict minimum appears; a segment tree of minima
// finds each next link of the chain in O(log n).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zandle {

template <typename T, typename Less>
void exchange_sort_literal(T* a, size_t n, Less less) {
  for (size_t m = 0; m + 1 < n; ++m) {
    for (size_t q = m + 1; q < n; ++q) {
      if (less(a[q], a[m])) std::swap(a[m], a[q]);
    }
  }
}

template <typename T, typename Less>
void exchange_sort(T* a, size_t n, Less less) {
  if (n < 2) return;
  // Already in order: the exchange sort would swap nothing.
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !less(a[i], a[i - 1]);
  if (sorted) return;
  // Without ties every correct sort ends in the one sorted order.
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return less(a[x], a[y]); });
  bool ties = false;
  for (size_t i = 1; i < n && !ties; ++i) ties = !less(a[idx[i - 1]], a[idx[i]]);
  if (!ties) {
    std::vector<T> tmp;
    tmp.reserve(n);
    for (size_t i : idx) tmp.push_back(std::move(a[i]));
    for (size_t i = 0; i < n; ++i) a[i] = std::move(tmp[i]);
    return;
  }
  if (n <= 64) {
    exchange_sort_literal(a, n, less);
    return;
  }

  // tree[k] holds the position of the leftmost minimum of its range
  size_t size = 1;
  while (size < n) size <<= 1;
  const size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> tree(2 * size, kNone);
  auto better = [&](size_t x, size_t y) {
    if (x == kNone) return y;
    if (y == kNone) return x;
    return less(a[y], a[x]) ? y : x;
  };
  for (size_t i = 0; i < n; ++i) tree[size + i] = i;
  for (size_t k = size - 1; k >= 1; --k) tree[k] = better(tree[2 * k], tree[2 * k + 1]);
  auto update = [&](size_t pos) {
    size_t k = (size + pos) >> 1;
    while (k >= 1) {
      tree[k] = better(tree[2 * k], tree[2 * k + 1]);
      k >>= 1;
    }
  };
  // Leftmost position in [from, n) whose element is less than a[ref].
  auto first_less = [&](size_t from, size_t ref) -> size_t {
    // walk the canonical cover of [from, size) left to right
    std::vector<size_t> right;
    size_t lo = from + size, hi = 2 * size;
    std::vector<size_t> left;
    while (lo < hi) {
      if (lo & 1) left.push_back(lo++);
      if (hi & 1) right.push_back(--hi);
      lo >>= 1;
      hi >>= 1;
    }
    left.insert(left.end(), right.rbegin(), right.rend());
    for (size_t k : left) {
      if (tree[k] == kNone || !less(a[tree[k]], a[ref])) continue;
      while (k < size) {
        size_t l = 2 * k;
        k = (tree[l] != kNone && less(a[tree[l]], a[ref])) ? l : l + 1;
      }
      return k - size;
    }
    return kNone;
  };

  std::vector<size_t> chain;
  for (size_t m = 0; m + 1 < n; ++m) {
    chain.clear();
    size_t cur = m;
    while (true) {
      size_t q = first_less(cur + 1, cur);
      if (q == kNone) break;
      chain.push_back(q);
      cur = q;
    }
    if (chain.empty()) continue;
    // a[m] <- a[q_k], a[q_1] <- a[m], a[q_j] <- a[q_{j-1}]
    T held = std::move(a[m]);
    for (size_t q : chain) std::swap(held, a[q]);
    a[m] = std::move(held);
    update(m);
    for (size_t q : chain) update(q);
  }
}

}  // namespace zandle
