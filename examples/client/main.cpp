// Prints what the tracking service reports: one line per callback, and for
// each new frame its id, time and every hand and finger.
//
//   vorn_example [host] [frames] [seconds]
//
// Ends after `frames` frames (default 100) or `seconds` seconds (default
// 10); exit code 0 when all frames came, 2 otherwise.
#include <Vorn/Vorn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

class PrintingListener : public Vorn::Listener {
 public:
  explicit PrintingListener(int frames) : wanted_(frames) {}

  void onInit(const Vorn::Controller&) override { Print("onInit\n"); }
  void onConnect(const Vorn::Controller&) override { Print("onConnect\n"); }
  void onDisconnect(const Vorn::Controller&) override { Print("onDisconnect\n"); }
  void onRemove(const Vorn::Controller&) override { Print("onRemove\n"); }

  void onFrame(const Vorn::Controller& controller) override {
    const Vorn::Frame frame = controller.frame(0);
    std::string text = "onFrame " + std::to_string(frame.id()) + " " + std::to_string(frame.timestamp()) + "\n";
    const Vorn::HandList hands = frame.hands();
    for (int i = 0; i < hands.count(); ++i) {
      const Vorn::Hand hand = hands[i];
      const Vorn::Vector palm = hand.palmPosition();
      text += "  hand " + std::to_string(hand.id()) + " " + std::to_string(palm.x) + " " + std::to_string(palm.y) +
              " " + std::to_string(palm.z) + " fingers " + std::to_string(hand.fingers().count()) + "\n";
    }
    const Vorn::PointableList pointables = frame.pointables();
    for (int i = 0; i < pointables.count(); ++i) {
      const Vorn::Pointable p = pointables[i];
      const Vorn::Vector tip = p.tipPosition();
      text += std::string(p.isTool() ? "  tool " : "  finger ") + std::to_string(p.id()) + " hand " +
              std::to_string(p.handId()) + " " + std::to_string(tip.x) + " " + std::to_string(tip.y) + " " +
              std::to_string(tip.z) + "\n";
    }
    Print(text);
    std::lock_guard<std::mutex> guard(lock_);
    if (++seen_ >= wanted_) done_.notify_all();
  }

  bool waitForFrames(int seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return done_.wait_for(guard, std::chrono::seconds(seconds), [this] { return seen_ >= wanted_; });
  }

 private:
  void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  std::mutex lock_;
  std::condition_variable done_;
  int wanted_;
  int seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string host = argc > 1 ? argv[1] : "localhost";
  const int frames = argc > 2 ? std::atoi(argv[2]) : 100;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  PrintingListener listener(frames);
  bool complete = false;
  {
    // Vorn::Controller connects to the service on this machine; its
    // subclass Vorn::ControllerInternal to the service on a named host.
    std::unique_ptr<Vorn::Controller> controller;
    if (host == "localhost")
      controller = std::make_unique<Vorn::Controller>(listener);
    else
      controller = std::make_unique<Vorn::ControllerInternal>(host, listener);
    complete = listener.waitForFrames(seconds);
  }  // the controller ends its threads here
  std::puts("done");
  return complete ? 0 : 2;
}
