// Makes the overlay windows' cursor images: circle_<n>_64.png for n from 1
// to 32 in the folder given, each a 64 x 64 ring of its own colour around a
// half-transparent disc, on a transparent background.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int n = 1; n <= 32; ++n) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = QColor::fromHsv((n - 1) * 360 / 32, 220, 255);
    QColor fill = colour;
    fill.setAlpha(110);
    painter.setBrush(fill);
    painter.setPen(QPen(colour, 4));
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    painter.end();
    const QString name = folder + "/circle_" + QString::number(n) + "_64.png";
    if (!image.save(name, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", name.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
