#pragma once
// Places controls from template dialog units with the dialog font's metrics
// (x: average character width / 4, y: character height / 8).

#include <QFont>
#include <QRect>
#include <QSize>

namespace ui {

// The templates' "ＭＳ Ｐゴシック" at the given point size (96 dpi).
QFont dialogFont(int points);

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  int x(int units) const;
  int y(int units) const;
  QRect rect(int x, int y, int width, int height) const;
  QSize size(int width, int height) const;
  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }

 private:
  int baseX_;
  int baseY_;
};

}  // namespace ui
