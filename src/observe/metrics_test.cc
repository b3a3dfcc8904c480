/*
 * Checks that Counter loses no concurrent increments and wraps modulo 2^64, and that Gauge returns
 * the last value set.
 */
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

namespace qz4::observe {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each pass adds 1 + 2, so two threads of 200000 passes must reach 1200000; a lost update would
// leave less. The joins make the final relaxed read see every increment.
TEST(CounterTest, IncrementsFromTwoThreadsAddUpExactly) {
  Counter c;
  constexpr std::uint64_t kEach = 200000;
  auto work = [&c] {
    for (std::uint64_t i = 0; i < kEach; ++i) {
      c.inc();
      c.inc_by(2);
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(c.get(), 2 * kEach * 3);
}

TEST(CounterTest, StartsAtZeroAndIncrements) {
  Counter c;
  EXPECT_EQ(c.get(), 0u);
  c.inc();
  c.inc_by(41);
  c.inc_by(0);
  EXPECT_EQ(c.get(), 42u);
  c.set(7);
  EXPECT_EQ(c.get(), 7u);
}

TEST(CounterTest, WrapsPastTheLargestValue) {
  Counter c;
  c.set(kMax);
  c.inc();
  EXPECT_EQ(c.get(), 0u);
  c.set(kMax - 1);
  // Steps from the largest value minus one through the largest and 0 to 1.
  c.inc_by(3);
  EXPECT_EQ(c.get(), 1u);
  c.set(5);
  c.inc_by(kMax);  // adding max is subtracting one
  EXPECT_EQ(c.get(), 4u);
}

TEST(GaugeTest, HoldsTheLastValueSet) {
  Gauge g;
  EXPECT_EQ(g.get(), 0u);
  g.set(kMax);
  EXPECT_EQ(g.get(), kMax);
  g.set(3);
  EXPECT_EQ(g.get(), 3u);
}

}  // namespace
}  // namespace qz4::observe
