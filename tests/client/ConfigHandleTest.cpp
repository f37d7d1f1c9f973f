// The settings map behind a configuration handle.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"

namespace {

// Exercises the settings through two types: a Config, whose getDoubleList turns a stored value
// into doubles, and a ConfigHandler, whose map treats a null Value as absence. A lone value reads
// as a list of one, and a missing key as an empty list.
TEST(ConfigHandle, GetDoubleListConvertsEachElement) {
  Vorn::Config config;
  config.set("list", Value(Value::Array{Value(1), Value(2.5), Value("3")}));
  config.set("single", Value(7));
  EXPECT_EQ(config.getDoubleList("list"), (std::vector<double>{1.0, 2.5, 3.0}));
  EXPECT_EQ(config.getDoubleList("single"), (std::vector<double>{7.0}));
  EXPECT_TRUE(config.getDoubleList("missing").empty());
}

TEST(ConfigHandle, SetGetEraseAndKeys) {
  Vorn::ConfigHandler handler;
  EXPECT_TRUE(handler.get("absent").isNull());
  EXPECT_FALSE(handler.set("absent", Value()));
  EXPECT_TRUE(handler.set("b", Value(2)));
  EXPECT_TRUE(handler.set("a", Value("x")));
  EXPECT_EQ(handler.keys(), (std::set<std::string>{"a", "b"}));
  // A null Value erases an existing key and returns true; on the absent key above it returned
  // false.
  EXPECT_TRUE(handler.set("b", Value()));
  EXPECT_EQ(handler.keys(), (std::set<std::string>{"a"}));
  EXPECT_EQ(handler.get("a").toString(), "x");
  // setAll replaces the map instead of merging: "a" is gone afterwards.
  handler.setAll({{"c", Value(true)}});
  EXPECT_EQ(handler.keys(), (std::set<std::string>{"c"}));
  handler.clear();
  EXPECT_TRUE(handler.keys().empty());
  EXPECT_TRUE(handler.save());
}

}  // namespace
