// The viewer's keys: help lines, dispatch through the action and state
// tables, and what the view-mode and camera keys do to the application.
#include <gtest/gtest.h>

#include "viewer/KeyBindings.h"

namespace {

// An index here is a place in registration order, so a binding inserted early shifts the later
// lines and changes the total. The handlers are empty, which shows the help text does not depend
// on them.
TEST(KeyBindingsTest, HelpHasTwentyOneLinesInRegistrationOrder) {
  KeyTable table;
  KeyStates states;
  registerKeyBindings(table, states, {});
  const auto& help = table.helpLines();
  // Stops the test on a wrong count, because the indexing below has no bounds check.
  ASSERT_EQ(help.size(), 21u);
  EXPECT_EQ(help.front(), "ESC - Quit visualizer");
  EXPECT_EQ(help[5], "g - Toggle grid");
  EXPECT_EQ(help[18], "d - Toggle live desktop drawing for screens");
  EXPECT_EQ(help[19], "Left Arrow - Auto camera rotate left");
  EXPECT_EQ(help.back(), "Right Arrow - Auto camera rotate right");
}

// A name depends on both the code and the special flag. A special code without a name, such as 50,
// gives an empty string.
TEST(KeyBindingsTest, KeyNames) {
  const struct {
    int key;
    bool special;
    const char* name;
  } cases[] = {{32, false, "Space"},      {27, false, "ESC"},    {'q', false, "q"},
               {1, true, "F1"},           {12, true, "F12"},     {100, true, "Left Arrow"},
               {103, true, "Down Arrow"}, {108, true, "Insert"}, {50, true, ""}};
  for (const auto& c : cases) EXPECT_EQ(keyName(c.key, c.special), c.name) << c.key;
}

TEST(KeyBindingsTest, StatesCycleAndStartAtTheirInitialValues) {
  KeyTable table;
  KeyStates states;
  int viewCalls = 0, lastView = -1;
  KeyHandlers handlers;
  // Only this handler is set, so the "h" and "y" presses below also show that a state advances
  // without one.
  handlers.viewMode = [&](int s) {
    ++viewCalls;
    lastView = s;
  };
  registerKeyBindings(table, states, handlers);
  EXPECT_EQ(states.grid.load(), 1);
  EXPECT_EQ(states.autoCamera.load(), 1);
  EXPECT_EQ(states.help.load(), 0);
  // "h" cycles 0 -> 1 -> 2 -> 0; "y" keeps three states.
  for (int expected : {1, 2, 0}) {
    EXPECT_TRUE(table.normalKeyDispatch('h'));
    EXPECT_EQ(states.help.load(), expected);
  }
  for (int expected : {1, 2, 0}) {
    table.normalKeyDispatch('y');
    EXPECT_EQ(states.fancyTrails.load(), expected);
  }
  // The handler receives the state after the step: the first press moves 0 to 1 and reports 1. The
  // fourth press wraps to 0.
  for (int expected : {1, 2, 3, 0}) {
    table.normalKeyDispatch('v');
    EXPECT_EQ(lastView, expected);
  }
  // Four calls for four presses of "v": neither registration nor the other keys ran this handler.
  EXPECT_EQ(viewCalls, 4);
  EXPECT_FALSE(table.normalKeyDispatch('w'));  // unbound
}

TEST(KeyBindingsTest, SpecialAndNormalKeysOfTheSameCodeAreToldApart) {
  KeyTable table;
  KeyStates states;
  int left = 0, right = 0;
  KeyHandlers handlers;
  handlers.rotateLeft = [&] { ++left; };
  handlers.rotateRight = [&] { ++right; };
  registerKeyBindings(table, states, handlers);
  // Left Arrow is special 100, "d" is normal 100.
  table.specialKeyDispatch(kKeyLeft);
  EXPECT_EQ(left, 1);
  // Both directions are checked: the arrow leaves the desktop state at 0, and "d" below leaves the
  // rotation count at 1.
  EXPECT_EQ(states.desktop.load(), 0);
  table.normalKeyDispatch('d');
  EXPECT_EQ(states.desktop.load(), 1);
  EXPECT_EQ(left, 1);
  table.specialKeyDispatch(kKeyRight);
  EXPECT_EQ(right, 1);
  EXPECT_FALSE(table.specialKeyDispatch(kKeyUp));
}

TEST(KeyBindingsTest, TheFirstBindingOfAKeyWins) {
  KeyTable table;
  std::atomic<int> a{0}, b{0};
  int actions = 0;
  table.registerKeyState('k', nullptr, a, "first", 0, 2);
  table.registerKeyState('k', nullptr, b, "second", 0, 2);
  table.normalKeyDispatch('k');
  EXPECT_EQ(a.load(), 1);
  // The second binding neither replaces the first nor runs after it.
  EXPECT_EQ(b.load(), 0);
  // An action of the same key comes before any state binding.
  table.registerKeyAction(false, "act", 'k', [&] { ++actions; });
  table.normalKeyDispatch('k');
  EXPECT_EQ(actions, 1);
  // Still 1 from the earlier press, so the action kept the state binding from running at all.
  EXPECT_EQ(a.load(), 1);
  // A null callback is allowed.
  table.registerKeyAction(false, "none", 'm', nullptr);
  EXPECT_TRUE(table.normalKeyDispatch('m'));
}

}  // namespace
