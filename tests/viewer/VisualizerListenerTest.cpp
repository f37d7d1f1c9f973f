// The frame hand-off between the client library's threads and the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/Hooks.h"
#include "messages/MessageIO.h"
#include "viewer/VisualizerListener.h"

namespace {

using namespace std::chrono;

Vorn::Frame FrameWithId(int64_t id) {
  Vorn::Message::Frame m;
  m.set_id(id);
  std::string bytes;
  SerializeMessageToString(m, bytes);
  return Vorn::FrameFromBytes(bytes);
}

TEST(VisualizerListenerTest, TakesNewFramesAndWaitsForStoresOfTheSameOne) {
  VisualizerListener listener;
  Vorn::FrameInternal target;
  // Two empty frames are the same frame: a wait that times out.
  const auto start = steady_clock::now();
  EXPECT_FALSE(listener.takeLatestFrame(target));
  EXPECT_GE(steady_clock::now() - start, milliseconds(45));

  listener.storeFrame(FrameWithId(5));
  EXPECT_TRUE(listener.takeLatestFrame(target));
  EXPECT_EQ(target.id(), 5);
  EXPECT_FALSE(listener.takeLatestFrame(target, 10));

  // A store of a frame with the same id wakes the waiter, which takes it.
  std::thread store([&] {
    std::this_thread::sleep_for(milliseconds(10));
    listener.storeFrame(FrameWithId(5));
  });
  EXPECT_TRUE(listener.takeLatestFrame(target, 2000));
  store.join();
  EXPECT_EQ(target.id(), 5);
}

TEST(VisualizerListenerTest, FrustumIsCopiedWhole) {
  VisualizerListener listener;
  EXPECT_FALSE(listener.frustum().usable());
  std::vector<double> values(18);
  for (int i = 0; i < 18; ++i) values[i] = i + 1;
  listener.setFrustum(values);
  EXPECT_EQ(listener.frustum().values[17], 18);
  listener.setFrustum({1, 2});  // a short answer fills the rest with zeros
  EXPECT_EQ(listener.frustum().values[1], 2);
  EXPECT_EQ(listener.frustum().values[2], 0);
}

}  // namespace
