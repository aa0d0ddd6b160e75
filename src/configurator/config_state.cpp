#include "configurator/config_state.h"

#include <QTimer>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "config/config.h"

namespace ostra::configurator {

namespace {

// How often the main thread looks for the outcome of a background run while
// one is outstanding (only then).
constexpr std::chrono::milliseconds kPollInterval{20};

// Runs `work` on a thread of its own and hands its result to `done` on the
// main thread. The outcome crosses through a std::future, looked at by a timer
// owned by `context`: nothing is left to run if `context` is destroyed first,
// and the hand-over uses only the standard library's synchronisation.
template <typename Work, typename Done>
void RunInBackground(QObject* context, Work work, Done done) {
  using T = decltype(work());
  std::promise<T> promise;
  auto future = std::make_shared<std::future<T>>(promise.get_future());
  std::thread([promise = std::move(promise), work = std::move(work)]() mutable { promise.set_value(work()); }).detach();

  auto* timer = new QTimer(context);
  timer->setInterval(kPollInterval);
  QObject::connect(timer, &QTimer::timeout, context, [timer, future, done = std::move(done)]() {
    if (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    timer->stop();
    timer->deleteLater();
    done(future->get());
  });
  timer->start();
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
      this, [runner]() { return runner.agentHasConfig(); }, [this](bool configured) { finishCheck(configured); });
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
      [this](const ConfigureResult& result) { finishSubmit(result); });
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
