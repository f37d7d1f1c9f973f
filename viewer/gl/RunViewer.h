// The viewer's main body: the window, the GL state, the freeglut callbacks
// and the picture. runViewer takes the application object that main built
// first, and never returns. Esc and a window close first tear the application
// down (the capture thread is woken and joined, then the controller and its
// link threads go), then freeglut destroys the window and the GL context and
// the process exits with 0: no thread of the viewer runs while the libraries'
// exit handlers do. An exit handler tears down on any other exit.
#pragma once

#include "viewer/ViewerApp.h"

// Everything after the application object's set-up, up to the main loop.
[[noreturn]] void runViewer(ViewerApp& app);

// The callbacks, separable for hosts that drive them (the application of
// runViewer).
void viewerIdle();
void viewerDisplay();
void drawScene(ViewerApp& app);
void drawOverlayTexts(ViewerApp& app);
// The fourth trail style: the filtered trails in inverted colours and the
// filters' predicted paths.
void drawFilteredTrails(ViewerApp& app);
// The hand model's drawing (does nothing while its switch is off).
void drawHandModel(ViewerApp& app, bool pell);
