#include "ui/clinklabel.h"

#include <QFocusEvent>

CLinkLabel::CLinkLabel(const QString& html, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setText(html);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  setFocusPolicy(Qt::StrongFocus);
}

CLinkLabel::~CLinkLabel() = default;

void CLinkLabel::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  // A plain QLabel takes one Tab stop for itself and a second for its link; landing on the link
  // at once leaves one stop, and the link shows that it has the focus.
  Qt::FocusReason reason = event->reason();
  if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
      reason == Qt::OtherFocusReason || reason == Qt::ShortcutFocusReason)
    QLabel::focusNextPrevChild(reason != Qt::BacktabFocusReason);
}
