#include "ui/cbutton.h"

#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {

// The frame the styles draw around a button face.
constexpr int kFrameX = 2;
constexpr int kFrameY = 1;

}  // namespace

CButton::CButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

CButton::~CButton() = default;

bool CButton::fitsStyleContents() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  QFontMetrics metrics(font());
  // The mnemonic's "&" takes no room.
  return metrics.size(Qt::TextShowMnemonic, text()).width() <= contents.width() &&
         metrics.height() <= contents.height() + 1;
}

QRect CButton::labelRect() const {
  if (fitsStyleContents()) {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  }
  // The frame is taken off both sides: a 40 x 20 button leaves 36 x 18 for the label.
  return rect().adjusted(kFrameX, kFrameY, -kFrameX, -kFrameY);
}

void CButton::paintEvent(QPaintEvent* event) {
  if (fitsStyleContents()) {
    QPushButton::paintEvent(event);
    return;
  }
  // The style's own steps for a button, with the label given the whole face.
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  painter.drawControl(QStyle::CE_PushButtonBevel, option);
  QStyleOptionButton label = option;
  label.rect = labelRect();
  painter.drawControl(QStyle::CE_PushButtonLabel, label);
  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    // Copies only the base option fields, such as state and palette; the rectangle is then
    // replaced by the style's focus area.
    focus.QStyleOption::operator=(option);
    focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}
