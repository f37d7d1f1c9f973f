// The tray icon's image: a 16 x 16 bar in a rounded grey frame, black for
// colour 0, otherwise lit by a radial glow of the colour whose centre moves
// from left (phase 0) to right (phase 1) across the bar.
#pragma once

#include <QPixmap>

enum TrayColour : int { kTrayNone = 0, kTrayLime = 1, kTrayRed = 2, kTrayGreen = 3 };

QPixmap PaintTrayIconPixmap(double phase, int colour);
// The x of the glow's centre at `phase`.
inline double GlowCentreX(double phase) { return phase * 4.0 * 15.0 - 22.5; }
