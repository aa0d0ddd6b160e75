#pragma once

// The configurator's one window: a title, a divider and the content of the
// current phase of its ConfigState.

#include <QWidget>

#include "configurator/config_state.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostra::configurator {

inline constexpr char kWindowTitle[] = "Ostra Device Agent \u2014 Configuration";
inline constexpr int kContentWidth = 520;

class ContentView : public QWidget {
  Q_OBJECT

 public:
  explicit ContentView(AgentRunner runner, QWidget* parent = nullptr);

  ConfigState& state() { return *state_; }

 signals:
  // "Quit", "Cancel" or "Done": the application should terminate.
  void quitRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* buildProgress(const QString& label);
  QWidget* buildMessage(const QString& headline, QLabel* body, QPushButton* secondary, QPushButton* primary,
                        bool red_headline);
  QWidget* buildForm();
  QPushButton* button(const QString& text, const char* name, bool is_default);
  void showPhase();
  void syncFields();
  void updateSize();
  QPushButton* defaultButton() const;

  ConfigState* state_;
  QWidget* checking_ = nullptr;
  QWidget* already_ = nullptr;
  QWidget* form_ = nullptr;
  QWidget* submitting_ = nullptr;
  QWidget* success_ = nullptr;
  QWidget* failure_ = nullptr;
  QLabel* failure_message_ = nullptr;
  QLineEdit* token_field_ = nullptr;
  QLineEdit* url_field_ = nullptr;
  QLineEdit* upn_field_ = nullptr;
  QPushButton* reconfigure_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* done_ = nullptr;
  QPushButton* try_again_ = nullptr;
  bool shown_ = false;
};

}  // namespace ostra::configurator
