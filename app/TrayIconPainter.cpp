/*
 * Draws the 16 x 16 tray pixmap in layers: a black bar, the glow over it for a known colour, and
 * the grey frame last, so that it lies over the bar's edges.
 */
#include "app/TrayIconPainter.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

QPixmap PaintTrayIconPixmap(double phase, int colour) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPen pen(QColor(200, 200, 200, 255), 1.5);
  // With radius 20 the glow ends at x = -2.5 for phase 0 and starts at 17.5 for phase 1, so the
  // bar (1.5 to 14.5) is fully black at both ends of a sweep.
  QRadialGradient gradient(QPointF(GlowCentreX(phase), 8.0), 20.0);
  gradient.setColorAt(1.0, Qt::black);
  const QRectF bar(1.5, 5.5, 13.0, 5.0);
  painter.fillRect(bar, Qt::black);
  QColor glow;
  switch (colour) {
    case kTrayLime:
      glow = QColor(165, 255, 50, 255);
      break;
    case kTrayRed:
      glow = Qt::red;
      break;
    case kTrayGreen:
      glow = Qt::green;
      break;
    default:
      break;
  }
  if (glow.isValid()) {
    gradient.setColorAt(0.0, glow);
    painter.fillRect(bar, QBrush(gradient));
  }
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(0.5, 4.5, 15.0, 7.0), 2.0, 2.0, Qt::AbsoluteSize);
  painter.end();
  return pixmap;
}
