// Sharing of implementations between handles.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"

namespace {

using Vorn::InterfaceAccess;

// A handle type of a host, built through the exported constructor.
struct CountedImplementation : Vorn::Interface::Implementation {
  explicit CountedImplementation(int* d) : destroyed(d) {}
  ~CountedImplementation() override { ++*destroyed; }
  int* destroyed;
};

class HostHandle : public Vorn::Interface {
 public:
  // Built as a host builds its handles: the caller's own pointer is dropped
  // once the handle shares it.
  static HostHandle Make(int* destroyed) {
    std::shared_ptr<Vorn::Interface::Implementation> pointer = std::make_shared<CountedImplementation>(destroyed);
    return HostHandle(&pointer);
  }

 private:
  explicit HostHandle(void* pointer) : Interface(pointer) {}
};

TEST(Handles, CopiesShareOneImplementationAndCountIt) {
  int destroyed = 0;
  {
    HostHandle a = HostHandle::Make(&destroyed);
    EXPECT_EQ(InterfaceAccess::useCount(a), 1);
    {
      HostHandle b(a);
      EXPECT_EQ(InterfaceAccess::reference(a), InterfaceAccess::reference(b));
      EXPECT_EQ(InterfaceAccess::useCount(a), 2);
      b = b;
      EXPECT_EQ(InterfaceAccess::useCount(a), 2);
      HostHandle c = HostHandle::Make(&destroyed);
      c = a;  // c's own implementation loses its only owner
      EXPECT_EQ(destroyed, 1);
      EXPECT_EQ(InterfaceAccess::useCount(a), 3);
    }
    EXPECT_EQ(InterfaceAccess::useCount(a), 1);
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(Handles, ListsScreensAndConfigsOwnTheirImplementation) {
  Vorn::Config config;
  Vorn::Config copy = config;
  EXPECT_EQ(InterfaceAccess::useCount(config), 2);
  EXPECT_EQ(InterfaceAccess::reference(config), InterfaceAccess::reference(copy));
  Vorn::ScreenList screens(std::vector<Vorn::Screen>{Vorn::Screen()});
  EXPECT_EQ(InterfaceAccess::useCount(screens), 1);
}

TEST(Handles, HandAndFingerKeepTheirFrameAlive) {
  Vorn::Message::Frame m;
  m.set_id(42);
  Vorn::Message::Hand* h = m.add_hands();
  h->set_id(3);
  clienttest::SetVector(h->mutable_palm()->mutable_position(), 1, 2, 3);
  clienttest::SetVector(h->mutable_palm()->mutable_direction(), 0, 0, -1);
  clienttest::AddPointable(m, 8, 3, 0)->set_length(55);

  Vorn::Hand hand;
  Vorn::Finger finger;
  {
    Vorn::Frame frame = clienttest::ToFrame(m);
    hand = frame.hands()[0];
    finger = hand.fingers()[0];
    // One frame: every handle of it shares the frame's owner.
    EXPECT_EQ(InterfaceAccess::useCount(frame), InterfaceAccess::useCount(hand));
  }
  EXPECT_EQ(hand.id(), 3);
  EXPECT_FLOAT_EQ(hand.palmPosition().y, 2);
  EXPECT_EQ(finger.id(), 8);
  EXPECT_FLOAT_EQ(finger.length(), 55);
  EXPECT_EQ(hand.frame().id(), 42);
  EXPECT_EQ(InterfaceAccess::useCount(hand), 2);  // the hand and the finger
}

}  // namespace
