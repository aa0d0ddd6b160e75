#pragma once

// The configurator window's view model: the phase it shows and the values
// typed into it. Lives on the main thread; the agent runs on background
// threads whose outcomes are handed back to the main thread.

#include <QObject>
#include <QString>

#include "configurator/agent_runner.h"

namespace ostra::configurator {

struct Phase {
  enum class Kind { checking, alreadyConfigured, form, submitting, success, failure };

  Kind kind = Kind::checking;
  QString message;  // failure only

  static Phase checking() { return {Kind::checking, {}}; }
  static Phase alreadyConfigured() { return {Kind::alreadyConfigured, {}}; }
  static Phase form() { return {Kind::form, {}}; }
  static Phase submitting() { return {Kind::submitting, {}}; }
  static Phase success() { return {Kind::success, {}}; }
  static Phase failure(QString message) { return {Kind::failure, std::move(message)}; }

  bool operator==(const Phase&) const = default;
};

// The default base URL of the cloud service, as the agent has it.
QString DefaultBaseURL();

// White space and line breaks removed at both ends.
QString Trimmed(const QString& s);

class ConfigState : public QObject {
  Q_OBJECT

 public:
  explicit ConfigState(AgentRunner runner, QObject* parent = nullptr);

  const Phase& phase() const { return phase_; }
  const QString& token() const { return token_; }
  const QString& baseURL() const { return base_url_; }
  const QString& upnOverride() const { return upn_override_; }

  void setToken(const QString& v);
  void setBaseURL(const QString& v);
  void setUpnOverride(const QString& v);

  // True while the trimmed token is empty (nothing to submit).
  bool tokenBlank() const;

  // Asks the agent, off the main thread, whether it has a configuration; the
  // answer moves `checking` to `alreadyConfigured` or `form`.
  void startInitialCheck();
  // Validates the inputs and runs the agent's configure mode in the background.
  void submit();
  // Clears token and UPN override and shows the form; the URL stays.
  void reconfigure();
  // From a failure back to the form, keeping the typed values.
  void tryAgain();

 signals:
  void phaseChanged();
  void tokenChanged();
  void baseURLChanged();
  void upnOverrideChanged();

 private:
  void setPhase(Phase p);
  void finishCheck(bool configured);
  void finishSubmit(const ConfigureResult& result);

  AgentRunner runner_;
  Phase phase_ = Phase::checking();
  QString token_;
  QString base_url_;
  QString upn_override_;
  bool check_started_ = false;
};

}  // namespace ostra::configurator
