// An output plug-in that shows cursor image 0 in overlay window 0 at the
// frontmost fingertip while its application is in the foreground.
//
// The fingertip's position (millimetres, device frame) maps onto the
// desktop: x from -150 to 150 across the desktop's width, y from 350 down to
// 100 across its height, each clamped to the desktop and rounded to the
// nearest pixel. The image's hot spot goes to that pixel. "Frontmost" is the
// pointable nearest the screen: the smallest z.
#include <algorithm>
#include <cmath>

#include "Vorn/OutputPlugin.h"

namespace {

class FingertipOverlay final : public Vorn::OutputPlugin {
 public:
  void onFrame(const Vorn::Controller& controller) override {
    Vorn::OutputContextInterface* outputs = context();
    if (!outputs) return;
    const Vorn::PointableList pointables = controller.frame().pointables();
    if (pointables.empty()) {
      hide(*outputs);
      return;
    }
    Vorn::Vector tip = pointables[0].tipPosition();
    for (int i = 1; i < pointables.count(); ++i) {
      const Vorn::Vector other = pointables[i].tipPosition();
      if (other.z < tip.z) tip = other;
    }
    double width = 0, height = 0;
    outputs->desktopSize(width, height);
    if (width <= 0 || height <= 0) return;
    const double x = std::clamp((tip.x + 150.0) / 300.0 * width, 0.0, width - 1);
    const double y = std::clamp((350.0 - tip.y) / 250.0 * height, 0.0, height - 1);
    int hotX = 0, hotY = 0;
    outputs->imageHotSpot(0, hotX, hotY);
    outputs->moveWindow(0, static_cast<int>(std::lround(x)) - hotX, static_cast<int>(std::lround(y)) - hotY);
    if (!shown_) shown_ = outputs->showImage(0, 0);
  }

  void onDeactivate(const Vorn::Controller&) override {
    if (Vorn::OutputContextInterface* outputs = context()) hide(*outputs);
  }

 private:
  void hide(Vorn::OutputContextInterface& outputs) {
    if (shown_) outputs.showImage(0, -1);
    shown_ = false;
  }

  bool shown_ = false;  // touched on the frame thread only
};

}  // namespace

VORN_OUTPUT_PLUGIN_ENTRY Vorn::OutputPlugin* init() { return new FingertipOverlay; }

VORN_OUTPUT_PLUGIN_ENTRY void destroy(Vorn::OutputPlugin* plugin) { delete plugin; }
