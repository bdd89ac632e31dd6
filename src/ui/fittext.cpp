#include "ui/fittext.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace ui {

namespace {

constexpr int kGap = 2;  // pixels kept free before a neighbour or an edge

// Asks the style for the area it leaves to the text, which excludes the check mark and its
// spacing.
QRect contentsOf(QAbstractButton* button, QStyle::SubElement element) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  return button->style()->subElementRect(element, &option, button);
}

// A button's text as drawn: the mnemonic's "&" takes no room.
int textWidth(const QWidget* w, const QString& text) {
  return QFontMetrics(w->font()).size(Qt::TextShowMnemonic, text).width();
}

QString visibleText(const QLabel* label) {
  QString text = label->text();
  if (label->textFormat() == Qt::RichText)
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
  return text;
}

// How far w may reach to the right: the next sibling on its row, a group box drawn around it,
// or the parent's edge.
int rightLimit(QWidget* w) {
  QWidget* parent = w->parentWidget();
  if (parent == nullptr) return w->geometry().right();
  QRect own = w->geometry();
  int limit = parent->width() - 1 - kGap;
  for (QWidget* other : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (other == w || !other->isVisibleTo(parent)) continue;
    QRect r = other->geometry();
    bool sameRow = r.top() <= own.bottom() && r.bottom() >= own.top();
    // The group box is a sibling of the controls drawn inside it, so it is recognised by
    // containment and limits them by its right edge.
    if (qobject_cast<QGroupBox*>(other) != nullptr && r.contains(own)) {
      limit = std::min(limit, r.right() - kGap * 2);
    } else if (sameRow && r.left() > own.left()) {
      limit = std::min(limit, r.left() - kGap);
    }
  }
  // A control already beyond the limit keeps its present edge, so grow can never shrink it.
  return std::max(limit, own.right());
}

void grow(QWidget* w, int missing) {
  if (missing <= 0) return;
  QRect r = w->geometry();
  // With the right edge at 100, 12 pixels missing and a limit of 107, the edge stops at 107 and 5
  // pixels stay cut.
  r.setRight(std::min(r.right() + missing, rightLimit(w)));
  w->setGeometry(r);
}

}  // namespace

void fitTexts(QWidget& window) {
  for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
      QRect room = contentsOf(check, QStyle::SE_CheckBoxContents);
      grow(w, textWidth(w, check->text()) - room.width());
    } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      QRect room = contentsOf(radio, QStyle::SE_RadioButtonContents);
      grow(w, textWidth(w, radio->text()) - room.width());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      int room = label->contentsRect().width() - std::max(0, label->indent());
      grow(w, QFontMetrics(w->font()).horizontalAdvance(visibleText(label)) - room);
    }
  }
}

}  // namespace ui
