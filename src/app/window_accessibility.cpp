/*
 * Keeps a set of registered widgets that one accessibility factory consults: registering adds the
 * widget's address, and its destroyed signal takes the address out again.
 */
#include "app/window_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QObject>
#include <QSet>
#include <QWidget>

namespace zarvek::installer {
namespace {

QSet<QObject*>& Windows() {
  static QSet<QObject*> windows;
  return windows;
}

QAccessibleInterface* WindowFactory(const QString&, QObject* object) {
  // Null leaves any other object to Qt's remaining factories. The cast below holds because
  // registration takes a QWidget.
  if (object == nullptr || !Windows().contains(object)) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

}  // namespace

void ExposeAsAccessibleWindow(QWidget& window) {
  static const bool installed = [] {
    QAccessible::installFactory(WindowFactory);
    return true;
  }();
  (void)installed;
  Windows().insert(&window);
  QObject::connect(&window, &QObject::destroyed, [](QObject* gone) { Windows().remove(gone); });
}

}  // namespace zarvek::installer
