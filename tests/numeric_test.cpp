/*
 * Pins how zv::Round resolves a tie.
 */
#include "numeric.h"
#include <gtest/gtest.h>
// 2.5 is exact in binary; rounding half up would give 3.
TEST(Numeric, Placeholder) { EXPECT_EQ(zv::Round(2.5L), 2); }
