// The yardstick of the start-up benchmark: the least a Qt Widgets program
// does to show a window of the installer's size with some text in it.
#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QLabel label("Zarvek");
  label.setAlignment(Qt::AlignCenter);
  label.setFixedSize(640, 400);
  label.show();
  return QApplication::exec();
}
