#include "ui/savesettings.h"

#include <QCoreApplication>
#include <QString>

#include "support/cpropaty.h"
#include "ui/appinfo.h"
#include "ui/messagebox.h"

namespace ui {

int saveSettings(QWidget* parent, CPontraPropaty* settings) {
  auto* file = dynamic_cast<CPropaty*>(settings);
  if (file == nullptr || file->save() == 1) return 1;
  messageBox(
      parent,
      QCoreApplication::translate(
          "SaveSettings", "設定を保存できませんでした。\n%1\n変更はこの実行の間だけ有効です。")
          .arg(QString::fromStdString(file->saveError())),
      QString::fromUtf8(kWindowTitle), QMessageBox::Ok, QMessageBox::Warning);
  return 0;
}

}  // namespace ui
