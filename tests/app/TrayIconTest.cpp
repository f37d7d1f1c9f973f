// The tray icon's image at the animation's phases, and the animation's
// eleven steps. Expected pixels come from the drawing's geometry: the bar
// covers x 1.5 to 14.5 and y 5.5 to 10.5, the grey frame's top edge runs
// along y 4.5; the glow of radius 20 is centred at x = 60 * phase - 22.5.
#include <gtest/gtest.h>

#include <QImage>

#include "app/TrayIconPainter.h"
#include "tests/app/AppTestSupport.h"

namespace {

QColor At(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

TEST(TrayIconTest, ColourZeroIsABlackBarInAGreyFrame) {
  for (double phase : {0.0, 0.5, 1.0}) {
    const QImage image = PaintTrayIconPixmap(phase, kTrayNone).toImage();
    ASSERT_EQ(image.size(), QSize(16, 16));
    const QColor bar = At(image, 8, 8);
    EXPECT_EQ(bar.alpha(), 255);
    EXPECT_LT(bar.red() + bar.green() + bar.blue(), 10) << phase;
    const QColor frame = At(image, 8, 4);
    EXPECT_GT(frame.alpha(), 100);
    EXPECT_NEAR(frame.red(), 200, 40);
    EXPECT_NEAR(frame.red(), frame.blue(), 5);
    EXPECT_EQ(At(image, 8, 0).alpha(), 0) << "transparent outside the frame";
    EXPECT_EQ(At(image, 8, 15).alpha(), 0);
  }
}

TEST(TrayIconTest, TheGlowMovesFromLeftToRight) {
  struct Colour {
    int colour;
    QColor full;
  };
  const Colour colours[] = {
      {kTrayLime, QColor(165, 255, 50)}, {kTrayRed, QColor(255, 0, 0)}, {kTrayGreen, QColor(0, 255, 0)}};
  for (const Colour& c : colours) {
    // Phase 0.5: the centre (7.5, 8) is inside the bar; the pixel there has
    // nearly the full colour.
    const QImage middle = PaintTrayIconPixmap(0.5, c.colour).toImage();
    const QColor centre = At(middle, 7, 8);
    EXPECT_NEAR(centre.red(), c.full.red(), 30) << c.colour;
    EXPECT_NEAR(centre.green(), c.full.green(), 30) << c.colour;
    EXPECT_NEAR(centre.blue(), c.full.blue(), 30) << c.colour;
    // Phases 0 and 1: the centre (-22.5 or 37.5) is more than the radius away
    // from every pixel of the bar, which stays black.
    for (double phase : {0.0, 1.0}) {
      const QImage image = PaintTrayIconPixmap(phase, c.colour).toImage();
      for (int x = 2; x <= 13; ++x) {
        const QColor p = At(image, x, 8);
        EXPECT_LT(p.red() + p.green() + p.blue(), 10) << c.colour << " " << phase << " x " << x;
      }
    }
    // Between: phase 0.25 lights the left end more than the right one.
    const QImage quarter = PaintTrayIconPixmap(0.25, c.colour).toImage();
    const auto sum = [](QColor p) { return p.red() + p.green() + p.blue(); };
    EXPECT_GT(sum(At(quarter, 2, 8)), sum(At(quarter, 13, 8))) << c.colour;
  }
  EXPECT_DOUBLE_EQ(GlowCentreX(0.0), -22.5);
  EXPECT_DOUBLE_EQ(GlowCentreX(0.5), 7.5);
  EXPECT_DOUBLE_EQ(GlowCentreX(1.0), 37.5);
}

class TrayAnimationTest : public apptest::AppWindowTest {};

TEST_F(TrayAnimationTest, ElevenTicksBringThePhaseBackToZero) {
  MakeWindow();
  MainWindow::SetAnimationPhase(0.0);
  std::vector<double> phases;
  for (int tick = 0; tick < 11; ++tick) {
    phases.push_back(MainWindow::AnimationPhase());
    window_->AnimateTrayIcon();
  }
  EXPECT_NEAR(phases[5], 0.5, 1e-9);
  EXPECT_NEAR(phases[10], 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(MainWindow::AnimationPhase(), 0.0);
}

}  // namespace
