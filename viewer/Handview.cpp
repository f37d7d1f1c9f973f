// The hand viewer: builds the application object (its listener and
// controller start connecting at once), then runs the main body. The
// arguments are not looked at.
#include "viewer/gl/RunViewer.h"

int main() {
  static ViewerApp app;
  runViewer(app);
}
