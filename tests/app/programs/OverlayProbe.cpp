// Runs an output context with the system's overlays and foreground window
// and the simulated HID device, for the overlay tests under Xvfb. Reads
// commands on standard input, one per line, and answers on standard output:
//   show <window> <image>   move <window> <x> <y>      -> "ok"
//   sizes    -> "sizes" and the 32 windows' display sizes as <w>x<h>
//   desktop  -> "desktop <w>x<h>": the desktop size plug-ins are given
//   active   -> "active none", "active target" or "active overlay": which of
//               the program's windows is active
//   target <x> <y> <w> <h> [title] -> "ok": a plain grey window there that reports
//                              "clicked <x> <y>" for each mouse press
//   foreground -> "foreground <title>|<file name>" or "foreground none"
//   quit
// Arguments: the cursor image folder and the simulated device's log file.
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "app/output/OutputContext.h"

namespace {

void Answer(const std::string& line) { std::cout << line << std::endl; }

class Target final : public QWidget {
 public:
  Target() {
    setWindowTitle("overlay probe target");
    setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(200, 200, 200));
    setPalette(palette);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    const QPoint p = event->globalPosition().toPoint();
    Answer("clicked " + std::to_string(p.x()) + " " + std::to_string(p.y()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: overlay_probe <image folder> <report log>\n");
    return 2;
  }
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  OutputPlatform platform;
  platform.hid = CreateSimulatedHidBackend(argv[2]);
  platform.foreground = CreateX11ForegroundSource();
  platform.overlays = CreateQtOverlayBackend();
  platform.imageFolder = argv[1];
  auto context = std::make_unique<OutputContext>(std::move(platform));
  if (!context->setUp()) return 1;
  Target* target = nullptr;

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      application.quit();
      return;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::istringstream line(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      std::string command;
      line >> command;
      if (command == "show") {
        int w = 0, i = 0;
        line >> w >> i;
        context->showImage(w, i);
        // Answered once the queued change has been applied and drawn.
        QTimer::singleShot(200, [] { Answer("ok"); });
      } else if (command == "move") {
        int w = 0, x = 0, y = 0;
        line >> w >> x >> y;
        context->moveWindow(w, x, y);
        QTimer::singleShot(200, [] { Answer("ok"); });
      } else if (command == "sizes") {
        std::string text = "sizes";
        for (int k = 0; k < Vorn::OverlayCount; ++k) {
          int w = 0, h = 0;
          context->displaySize(k, w, h);
          text += " " + std::to_string(w) + "x" + std::to_string(h);
        }
        Answer(text);
      } else if (command == "desktop") {
        double w = 0, h = 0;
        context->desktopSize(w, h);
        Answer("desktop " + std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h)));
      } else if (command == "active") {
        const QWidget* active = QApplication::activeWindow();
        Answer(std::string("active ") + (!active ? "none" : active == target ? "target" : "overlay"));
      } else if (command == "target") {
        int x = 0, y = 0, w = 0, h = 0;
        line >> x >> y >> w >> h;
        std::string title;
        std::getline(line >> std::ws, title);
        if (!target) target = new Target;
        if (!title.empty()) target->setWindowTitle(QString::fromStdString(title));
        target->setGeometry(x, y, w, h);
        target->show();
        QTimer::singleShot(300, [] { Answer("ok"); });
      } else if (command == "foreground") {
        std::string title, file;
        Answer(context->foregroundWindowNames(title, file) ? "foreground " + title + "|" + file
                                                           : "foreground none");
      } else if (command == "quit") {
        application.quit();
      }
    }
  });
  const int code = application.exec();
  delete target;
  context.reset();
  return code;
}
