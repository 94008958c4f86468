// The fast exchange sort must leave exactly the order of the literal one.
#include "dup_scan/exchange_sort.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Item {
  int key;
  int tag;  // original position, to tell tied keys apart
};

TEST(ExchangeSort, MatchesLiteralOnRandomInputsWithTies) {
  std::mt19937 rng(7);
  auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  for (int round = 0; round < 300; ++round) {
    size_t n = 1 + rng() % 400;
    int distinct = 1 + static_cast<int>(rng() % 12);
    std::vector<Item> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = {static_cast<int>(rng() % distinct), static_cast<int>(i)};
    if (round % 5 == 0) std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.key < y.key; });
    std::vector<Item> want = a;
    zandle::exchange_sort_literal(want.data(), want.size(), less);
    zandle::exchange_sort(a.data(), a.size(), less);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i].key, want[i].key) << "round " << round << " pos " << i;
      ASSERT_EQ(a[i].tag, want[i].tag) << "round " << round << " pos " << i;
    }
  }
}

TEST(ExchangeSort, LargeRunWithFewKeysIsFast) {
  // 100,000 entries with two keys in alternation: the literal sort would
  // take minutes; the rotation form must give the same sorted keys at once.
  std::vector<Item> a(100000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = {static_cast<int>(i % 2 == 0), static_cast<int>(i)};
  zandle::exchange_sort(a.data(), a.size(), [](const Item& x, const Item& y) { return x.key < y.key; });
  for (size_t i = 1; i < a.size(); ++i) ASSERT_LE(a[i - 1].key, a[i].key);
}

}  // namespace
