#include "ui/cled.h"

#include <QPainter>

#include "ui/accessible.h"

CLed::CLed(QWidget* parent) : QWidget(parent) {
  ui::installAccessibleRoles();
}

CLed::~CLed() = default;

void CLed::describe(const QString& name, const QString& state) {
  if (accessibleName() != name) setAccessibleName(name);
  if (accessibleDescription() != state) setAccessibleDescription(state);
  setToolTip(name + QStringLiteral(": ") + state);
}

QColor CLed::colorOf(int state) {
  switch (state) {
    case kBlue:
      return QColor(0, 0, 255);
    case kRed:
      return QColor(255, 0, 0);
    case kYellow:
      return QColor(255, 255, 0);
    default:
      return QColor(0, 255, 0);
  }
}

void CLed::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = rect();
  if (cellColor_.isValid()) painter.fillRect(area, cellColor_);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(Qt::white);
  // Corner ellipses of 6 x 6 pixels, outline inside the rectangle.
  painter.drawRoundedRect(area.adjusted(0, 0, -1, -1), 3, 3);
  // One white pixel stays between the two black outlines: at 20 pixels wide they lie at x 0 and
  // 19, then 2 and 17.
  painter.setBrush(colorOf(state_));
  painter.drawRoundedRect(area.adjusted(2, 2, -3, -3), 3, 3);
}
