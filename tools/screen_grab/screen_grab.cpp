// Saves a picture of one window of the X display as PNG, for the
// configurator demo:  screen_grab WINDOW-ID OUT.png
// (WINDOW-ID decimal or 0x-hexadecimal, as xdotool prints it).

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("usage: screen_grab WINDOW-ID OUT.png\n", stderr);
    return 2;
  }
  bool ok = false;
  const WId id = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!ok || !screen) {
    std::fprintf(stderr, "screen_grab: bad window id %s or no screen\n", argv[1]);
    return 1;
  }
  const QPixmap picture = screen->grabWindow(id);
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "screen_grab: could not save window %s to %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
