/*
 * Answers message boxes from a timer, which still fires inside a box's own nested event loop, so a
 * test queues its answers before the call that blocks on the box.
 */
#include "modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace zarvek::testing {
namespace {

constexpr int kPollMs = 10;
constexpr char kAnsweredProperty[] = "zarvekTestAnswered";

}  // namespace

ModalAnswerer::ModalAnswerer() {
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::Poll);
  timer_.start();
}

void ModalAnswerer::Queue(Action action) { actions_.push_back(std::move(action)); }

void ModalAnswerer::QueueClick(int index) {
  // The index is looked up when the box is open and must lie within its button list.
  Queue([index](QMessageBox& box) { box.buttons().at(index)->click(); });
}

void ModalAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible() || box->property(kAnsweredProperty).toBool()) return;
  // With nothing queued the box stays unmarked and unrecorded, so an action queued later can still
  // answer it.
  if (actions_.empty()) return;
  // Without the mark, a box still open after its action would use up the next one too.
  box->setProperty(kAnsweredProperty, true);

  Seen shown;
  shown.text = box->text();
  shown.informative = box->informativeText();
  for (const QAbstractButton* button : box->buttons()) shown.buttons << button->text();
  shown.direction = box->layoutDirection();
  shown.parent = box->parentWidget();
  if (box->defaultButton() != nullptr) shown.defaultButton = box->defaultButton()->text();
  if (box->escapeButton() != nullptr) shown.escapeButton = box->escapeButton()->text();
  seen.push_back(shown);

  // Off the queue before it runs, so idle() is already true during the last action.
  Action action = std::move(actions_.front());
  actions_.pop_front();
  action(*box);
}

}  // namespace zarvek::testing
