#include "ui/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include "ui/cled.h"
#include "ui/cmarloonedlg.h"

namespace ui {

namespace {

// Asked with each class name of the object's chain, most derived first; our classes declare no
// meta-object of their own, so they are asked as the Qt class they derive from.
QAccessibleInterface* roleFactory(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (className == QLatin1String("QDialog") && dynamic_cast<CMarloOneDlg*>(widget) != nullptr)
    return new QAccessibleWidget(widget, QAccessible::Window);
  if (className == QLatin1String("QWidget") && dynamic_cast<CLed*>(widget) != nullptr)
    return new QAccessibleWidget(widget, QAccessible::Graphic);
  return nullptr;
}

}  // namespace

void installAccessibleRoles() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(roleFactory);
}

}  // namespace ui
