// The hand viewer with its hand model switched on: the same application
// object and main body as Handview, with the test-only switch set before the
// main loop. Built with the tests only; the installed viewer has no way to
// set it.
#include "viewer/gl/RunViewer.h"

int main() {
  static ViewerApp app;
  app.switchHandModelOn();
  runViewer(app);
}
