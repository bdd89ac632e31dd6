#include "ui/cmodaldlg.h"

#include <QScreen>
#include <algorithm>

#include "ui/dialogunits.h"
#include "ui/messagebox.h"

CModalDlg::CModalDlg(QWidget* parent) : QDialog(parent) {
  setFont(ui::dialogFont(9));
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

CModalDlg::~CModalDlg() = default;

int CModalDlg::DoModal() {
  OnInitDialog();
  centreOverParent();
  return ui::runModal(*this);
}

void CModalDlg::centreOverParent() {
  QWidget* owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
  if (owner == nullptr || !owner->isVisible()) return;
  // Qt guesses the frame of a window not yet shown; the owner's frame is the better guess, and
  // without a window manager it is exact.
  QRect ownerFrame = owner->frameGeometry();
  QSize frame = size() + (ownerFrame.size() - owner->size());
  QRect target(QPoint(), frame);
  target.moveCenter(ownerFrame.center());
  if (QScreen* screen = owner->screen()) {
    QRect area = screen->availableGeometry();
    target.moveLeft(std::clamp(target.left(), area.left(),
                               std::max(area.left(), area.right() - target.width() + 1)));
    target.moveTop(std::clamp(target.top(), area.top(),
                              std::max(area.top(), area.bottom() - target.height() + 1)));
  }
  // A window's position is that of its frame.
  move(target.topLeft());
}
