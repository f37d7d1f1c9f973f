// Progress of a transfer on a QProgressBar, whose range is an int.
#pragma once

#include <QProgressBar>
#include <QtGlobal>

// Shows `done` of `total` bytes; transfers past 2^31 bytes are scaled down
// to fit the bar's range, so the bar shows the true share. An unknown total
// (negative) makes the bar a busy indicator.
void ShowProgress(QProgressBar* bar, qint64 done, qint64 total);
