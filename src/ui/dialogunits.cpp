#include "ui/dialogunits.h"

#include <QFontMetrics>
#include <QStringList>

namespace ui {

namespace {

// Rounded a * b / c, as the window system maps dialog units.
int mulDiv(int a, int b, int c) {
  long long product = static_cast<long long>(a) * b;
  return static_cast<int>((product + (product >= 0 ? c / 2 : -c / 2)) / c);
}

}  // namespace

QFont dialogFont(int points) {
  QFont font;
  font.setFamilies(QStringList{"IPAPGothic", "Noto Sans CJK JP"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(mulDiv(points, 96, 72));
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  QFontMetrics metrics(font);
  int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  baseX_ = (width / 26 + 1) / 2;
  baseY_ = metrics.height();
  if (baseX_ < 1) baseX_ = 1;
  if (baseY_ < 1) baseY_ = 1;
}

int DialogUnits::x(int units) const {
  return mulDiv(units, baseX_, 4);
}

int DialogUnits::y(int units) const {
  return mulDiv(units, baseY_, 8);
}

QRect DialogUnits::rect(int x0, int y0, int width, int height) const {
  // Both corners are mapped, so neighbouring controls meet as in the template.
  int left = x(x0);
  int top = y(y0);
  return QRect(left, top, x(x0 + width) - left, y(y0 + height) - top);
}

QSize DialogUnits::size(int width, int height) const {
  return QSize(x(width), y(height));
}

}  // namespace ui
