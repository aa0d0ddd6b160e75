// OstraAgentConfigurator: one window in which an administrator gives the agent
// lying beside the app its enrollment token, cloud service URL and UPN override.

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "configurator/agent_runner.h"
#include "configurator/content_view.h"

int main(int argc, char** argv) {
  using namespace ostra::configurator;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kAppBaseName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(kWindowTitle));

  AgentRunner runner(AgentPaths::ForExecutable(QCoreApplication::applicationFilePath().toStdString()));
  ContentView view(runner);
  QObject::connect(&view, &ContentView::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
  view.show();
  const int rc = QApplication::exec();
  // A configure run may still be waiting on its thread: leave without running
  // destructors under it.
  std::fflush(nullptr);
  std::_Exit(rc);
}
