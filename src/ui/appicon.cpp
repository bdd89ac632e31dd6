/*
 * Supplies the program icon from the embedded PNG when that resource exists, and otherwise from a
 * picture painted in code.
 */
#include "ui/appicon.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace ui {

QIcon appIcon() {
  if (QFile::exists(QStringLiteral(":/icons/icon128.png"))) {
    return QIcon(QStringLiteral(":/icons/icon128.png"));
  }
  return QIcon(QPixmap::fromImage(drawAppIcon()));
}

QImage drawAppIcon() {
  QImage image(128, 128, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it is cleared first; the area outside the rounded tile
  // then stays transparent.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // An orange tile with two gates joined by a tunnel.
  QLinearGradient tile(0, 0, 0, 128);
  tile.setColorAt(0, QColor(255, 170, 40));
  tile.setColorAt(1, QColor(220, 110, 0));
  p.setPen(QPen(QColor(120, 60, 0), 3));
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 22, 22);

  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 60, 60));
  p.drawRoundedRect(QRectF(16, 34, 24, 60), 6, 6);
  p.drawRoundedRect(QRectF(88, 34, 24, 60), 6, 6);
  p.setBrush(QColor(0, 230, 0));
  // The bar fills exactly the gap between the gates: the left one ends at 16 + 24 = 40 and the
  // right one starts at 88.
  p.drawRect(QRectF(40, 56, 48, 16));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(28, 64), 6, 6);
  p.drawEllipse(QPointF(100, 64), 6, 6);

  // The painter must let go of the image before the image is returned.
  p.end();
  return image;
}

}  // namespace ui
