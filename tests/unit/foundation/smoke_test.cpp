/*
 * Checks that the command matcher recognises the word "ping".
 */
#include <gtest/gtest.h>

#include "lib/dispatch.hpp"

TEST(Dispatch, KnowsPing) { EXPECT_TRUE(trelvanix::lib::match_command("ping").has_value()); }
