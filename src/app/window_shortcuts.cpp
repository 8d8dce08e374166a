/*
 * Turns each key sequence into a QShortcut owned by the window and connected to a copy of the
 * caller's action, so whatever an action captures by reference must live as long as the window.
 */
#include "app/window_shortcuts.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace zarvek::installer {
namespace {

void Bind(QWidget& window, const QKeySequence& keys, const std::function<void()>& action) {
  // An empty action leaves its key unbound; calling an empty std::function would throw.
  if (!action) return;
  auto* shortcut = new QShortcut(keys, &window);
  shortcut->setContext(Qt::WindowShortcut);
  shortcut->setAutoRepeat(false);
  QObject::connect(shortcut, &QShortcut::activated, &window, action);
}

}  // namespace

void InstallWindowShortcuts(QWidget& window, const WindowKeyActions& actions) {
  // Qt::CTRL is the Command key where the platform has one.
  Bind(window, QKeySequence(Qt::Key_Escape), actions.close);
  Bind(window, QKeySequence(Qt::CTRL | Qt::Key_W), actions.close);
  Bind(window, QKeySequence(Qt::CTRL | Qt::Key_M), actions.minimize);
  Bind(window, QKeySequence(Qt::CTRL | Qt::Key_Q), actions.quit);
}

}  // namespace zarvek::installer
