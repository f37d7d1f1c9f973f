/*
 * Holds the protocol version and the version text to one build number.
 */
#include <gtest/gtest.h>

#include "runtime/Version.h"

TEST(Version, ProtocolVersionIsTheBuildNumber) {
  EXPECT_EQ(vorn_version::kProtocolVersion, 2234);
  EXPECT_STREQ(vorn_version::kVersionText, "0.7.3 (build 2234)");
}
