/*
 * A new BLDataSeg is empty: First() lands on the sentinel, where Key() is null.
 */
#include <gtest/gtest.h>

#include "bl/BLDataSeg.h"

TEST(Smoke, StoreStartsEmpty) {
  BLDataSeg store;
  store.First();
  EXPECT_TRUE(store.AtSentinel());
  EXPECT_EQ(store.Key(), nullptr);
}
