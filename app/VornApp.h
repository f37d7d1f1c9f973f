// The tray program's entry: the GUI application, the single-instance guard,
// the plug-in host and its client controller, the main window and the event loop, then the
// orderly way out. Returns only in tests; the program itself ends in
// EndProcess with the exit code.
#pragma once

// Runs the tray program and ends the process with its exit code: 0 when
// another instance of this user answered or after Exit, 1 when the service
// could not start.
int RunVornApp(int argc, char** argv);
