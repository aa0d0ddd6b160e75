#include "configurator/config_state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <thread>

#include "config/config.h"

namespace ostra::configurator {

namespace {

// Runs `work` on a thread of its own and hands its result to `done` on the
// main thread, unless `state` is gone by then.
template <typename Work, typename Done>
void RunInBackground(ConfigState* state, Work work, Done done) {
  QPointer<ConfigState> guard(state);
  QCoreApplication* app = QCoreApplication::instance();
  std::thread([app, guard, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    QMetaObject::invokeMethod(
        app,
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (guard) done(guard.data(), result);
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace

QString DefaultBaseURL() { return QString::fromUtf8(config::kDefaultBaseURL); }

QString Trimmed(const QString& s) {
  // QString::trimmed removes exactly the Unicode white space and line breaks.
  return s.trimmed();
}

ConfigState::ConfigState(AgentRunner runner, QObject* parent)
    : QObject(parent), runner_(std::move(runner)), base_url_(DefaultBaseURL()) {}

void ConfigState::setToken(const QString& v) {
  if (v == token_) return;
  token_ = v;
  emit tokenChanged();
}

void ConfigState::setBaseURL(const QString& v) {
  if (v == base_url_) return;
  base_url_ = v;
  emit baseURLChanged();
}

void ConfigState::setUpnOverride(const QString& v) {
  if (v == upn_override_) return;
  upn_override_ = v;
  emit upnOverrideChanged();
}

bool ConfigState::tokenBlank() const { return Trimmed(token_).isEmpty(); }

void ConfigState::setPhase(Phase p) {
  if (p == phase_) return;
  phase_ = std::move(p);
  emit phaseChanged();
}

void ConfigState::startInitialCheck() {
  if (check_started_) return;
  check_started_ = true;
  AgentRunner runner = runner_;
  RunInBackground(
      this, [runner]() { return runner.agentHasConfig(); },
      [](ConfigState* self, bool configured) { self->finishCheck(configured); });
}

void ConfigState::finishCheck(bool configured) {
  if (phase_.kind != Phase::Kind::checking) return;
  setPhase(configured ? Phase::alreadyConfigured() : Phase::form());
}

void ConfigState::submit() {
  if (phase_.kind != Phase::Kind::form) return;  // one run at a time, from the form only
  const QString token = Trimmed(token_);
  QString base_url = Trimmed(base_url_);
  const QString upn = Trimmed(upn_override_);
  if (base_url.isEmpty()) base_url = DefaultBaseURL();
  if (token.isEmpty()) {
    setPhase(Phase::failure(QStringLiteral("Enrollment token is required.")));
    return;
  }
  setPhase(Phase::submitting());
  AgentRunner runner = runner_;
  RunInBackground(
      this,
      [runner, t = token.toStdString(), u = base_url.toStdString(), o = upn.toStdString()]() {
        return runner.runConfigure(t, u, o);
      },
      [](ConfigState* self, const ConfigureResult& result) { self->finishSubmit(result); });
}

void ConfigState::finishSubmit(const ConfigureResult& result) {
  if (phase_.kind != Phase::Kind::submitting) return;
  if (result) {
    setPhase(Phase::success());
  } else {
    setPhase(Phase::failure(QString::fromStdString(result.error().description())));
  }
}

void ConfigState::reconfigure() {
  if (phase_.kind == Phase::Kind::submitting) return;
  setToken(QString());
  setUpnOverride(QString());
  setPhase(Phase::form());
}

void ConfigState::tryAgain() {
  if (phase_.kind != Phase::Kind::failure) return;
  setPhase(Phase::form());
}

}  // namespace ostra::configurator
