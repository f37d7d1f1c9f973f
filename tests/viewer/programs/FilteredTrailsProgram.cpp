// Draws the fourth trail style (filtered trails and the filters' predicted
// paths) of fingertips on a known arc into a window, and prints how many
// pixels show the raw trails' colour and how many the inverted colour of the
// filtered trails. Exits 0 once drawn, 2 when no window opens.
#include <GL/freeglut.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "viewer/gl/Drawing.h"
#include "viewer/gl/RunViewer.h"

namespace {

ViewerApp* app = nullptr;

void Display() {
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-100, 100, -100, 100, -100, 100);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  drawFilteredTrails(*app);
  glFinish();
  std::vector<unsigned char> pixels(200 * 200 * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 200, 200, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  const Rgb raw = idColour(1);
  const int r = int(std::lround(raw.r * 255)), g = int(std::lround(raw.g * 255)),
            b = int(std::lround(raw.b * 255));
  int rawPixels = 0, invertedPixels = 0;
  for (size_t i = 0; i < pixels.size(); i += 3) {
    const int pr = pixels[i], pg = pixels[i + 1], pb = pixels[i + 2];
    rawPixels += std::abs(pr - r) <= 2 && std::abs(pg - g) <= 2 && std::abs(pb - b) <= 2;
    invertedPixels +=
        std::abs(pr - (255 - r)) <= 2 && std::abs(pg - (255 - g)) <= 2 && std::abs(pb - (255 - b)) <= 2;
  }
  std::printf("raw %d inverted %d\n", rawPixels, invertedPixels);
  std::fflush(stdout);
  app->teardown();
  std::exit(0);
}

}  // namespace

int main() {
  static ViewerApp viewer("localhost");
  app = &viewer;
  initDrawingTables();
  // Tips on an arc of radius 60, 10 ms apart, frame ids 1, 2, ...
  for (int i = 0; i < 60; ++i) {
    const double a = i * 0.05;
    viewer.trails.updateFingerTrails({{1, Eigen::Vector3d(60 * std::cos(a), 60 * std::sin(a), 0)}}, i + 1,
                                     100.0 + 0.01 * i);
  }
  int argc = 0;
  glutInit(&argc, nullptr);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(200, 200);
  glutCreateWindow("filtered trails");
  glutDisplayFunc(Display);
  glutMainLoop();
  return 2;
}
