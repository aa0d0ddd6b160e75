/*
 * Builds the configurator's window content: one page for each phase of the view model, stacked
 * under a shared title, with one page showing at a time. Edits and button clicks go into the state
 * object, and its change signals come back to refresh the fields or switch the page. Each page
 * switch also resizes the view to fit. The initial configuration check starts when the view is
 * first shown, and Return is routed to the main button of the page on display.
 */
#include "configurator/content_view.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

namespace ostra::configurator {

namespace {

constexpr int kInset = 24;
constexpr int kStackSpacing = 16;
constexpr int kMessageSpacing = 12;
constexpr int kFormSpacing = 14;
constexpr int kFieldSpacing = 4;
// Text sizes relative to the body text (13 points on macOS): second-level
// title 17, callout 12; the headline is body size in bold.
constexpr double kTitle2Scale = 17.0 / 13.0;
constexpr double kCalloutScale = 12.0 / 13.0;
// Secondary text is the primary text colour at half opacity.
constexpr double kSecondaryAlpha = 0.5;
const QColor kRed(255, 59, 48);

// A QFont carries its size in points or in pixels, and the unused one reads as -1, hence the two
// branches. A 13 point font scaled by 17/13 becomes 17; a 16 pixel font scaled by 12/13 gives
// 14.77 and is rounded to 15.
QFont ScaledFont(double scale, bool bold) {
  QFont f = QApplication::font();
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * scale);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(static_cast<int>(std::lround(f.pixelSize() * scale)));
  }
  f.setBold(bold);
  return f;
}

// The label starts without a parent; the layout it is added to gives it one, and with that an
// owner. The same holds for the other widgets built by these helpers.
QLabel* TextLabel(const QString& text, const char* name) {
  auto* l = new QLabel(text);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);  // shown verbatim, never as markup
  l->setWordWrap(true);
  return l;
}

// Changes only the alpha of the label's own text colour, so the hue still comes from the palette
// in use.
void MakeSecondary(QLabel* l) {
  QPalette p = l->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlphaF(kSecondaryAlpha);
  p.setColor(QPalette::WindowText, c);
  l->setPalette(p);
}

// The leading stretch pushes the buttons to the right edge. Either button may be null and is then
// left out, as on the success page, which has no secondary one.
QHBoxLayout* ButtonRow(QPushButton* secondary, QPushButton* primary) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  if (secondary) row->addWidget(secondary, 0, Qt::AlignVCenter);
  if (primary) row->addWidget(primary, 0, Qt::AlignVCenter);
  return row;
}

QLineEdit* Field(const QString& placeholder, const char* name) {
  auto* f = new QLineEdit;
  f->setObjectName(QString::fromLatin1(name));
  f->setPlaceholderText(placeholder);
  f->setFrame(true);
  return f;
}

QWidget* FieldGroup(const QString& label, QLineEdit* field, const char* label_name) {
  auto* group = new QWidget;
  auto* v = new QVBoxLayout(group);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(kFieldSpacing);
  QLabel* l = TextLabel(label, label_name);
  l->setFont(ScaledFont(kCalloutScale, false));
  l->setBuddy(field);
  v->addWidget(l);
  v->addWidget(field);
  return group;
}

}  // namespace

// The state object is a child of the view and is destroyed with it. Pages come first, since the
// connections below use the buttons and fields that building them creates.
ContentView::ContentView(AgentRunner runner, QWidget* parent)
    : QWidget(parent), state_(new ConfigState(std::move(runner), this)) {
  setObjectName(QStringLiteral("contentView"));
  setWindowTitle(QString::fromUtf8(kWindowTitle));

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kInset, kInset, kInset, kInset);
  stack->setSpacing(kStackSpacing);
  stack->setAlignment(Qt::AlignTop);

  QLabel* title = TextLabel(QString::fromUtf8(kWindowTitle), "title");
  title->setFont(ScaledFont(kTitle2Scale, true));
  stack->addWidget(title);

  auto* divider = new QFrame;
  divider->setObjectName(QStringLiteral("divider"));
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  stack->addWidget(divider);

  checking_ = buildProgress(QStringLiteral("Checking current configuration\u2026"));
  checking_->setObjectName(QStringLiteral("checkingPage"));

  reconfigure_ = button(QStringLiteral("Reconfigure"), "reconfigureButton", true);
  already_ = buildMessage(
      QStringLiteral("This Mac is already enrolled."),
      TextLabel(QStringLiteral("The agent has an active enrollment token. You can re-enroll with a new token "
                               "if needed."),
                "alreadyMessage"),
      button(QStringLiteral("Quit"), "alreadyQuitButton", false), reconfigure_, false);
  already_->setObjectName(QStringLiteral("alreadyConfiguredPage"));

  form_ = buildForm();
  form_->setObjectName(QStringLiteral("formPage"));

  submitting_ = buildProgress(QStringLiteral("Saving\u2026"));
  submitting_->setObjectName(QStringLiteral("submittingPage"));

  // A default button gets no click handler from button(), so Done is connected to quitRequested
  // separately below, along with the other default buttons.
  done_ = button(QStringLiteral("Done"), "doneButton", true);
  success_ =
      buildMessage(QStringLiteral("Configuration saved."),
                   TextLabel(QStringLiteral("The agent will enroll within ~30 seconds. You can close this window."),
                             "successMessage"),
                   nullptr, done_, false);
  success_->setObjectName(QStringLiteral("successPage"));

  try_again_ = button(QStringLiteral("Try Again"), "tryAgainButton", true);
  // Starts empty and is kept as a member because showPhase() fills in the message of each failure.
  failure_message_ = TextLabel(QString(), "failureMessage");
  failure_message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failure_ = buildMessage(QStringLiteral("Configuration failed"), failure_message_,
                          button(QStringLiteral("Quit"), "failureQuitButton", false), try_again_, true);
  failure_->setObjectName(QStringLiteral("failurePage"));

  // Hiding each page explicitly keeps it hidden when the window itself is shown; showPhase() then
  // reveals the one that applies.
  for (QWidget* page : {checking_, already_, form_, submitting_, success_, failure_}) {
    page->hide();
    stack->addWidget(page);
  }

  connect(reconfigure_, &QPushButton::clicked, state_, &ConfigState::reconfigure);
  connect(save_, &QPushButton::clicked, state_, &ConfigState::submit);
  connect(try_again_, &QPushButton::clicked, state_, &ConfigState::tryAgain);
  connect(done_, &QPushButton::clicked, this, &ContentView::quitRequested);

  // textEdited fires for the user's typing but not for setText(), so syncFields() can write to a
  // field without the change coming back to the state.
  connect(token_field_, &QLineEdit::textEdited, state_, &ConfigState::setToken);
  connect(url_field_, &QLineEdit::textEdited, state_, &ConfigState::setBaseURL);
  connect(upn_field_, &QLineEdit::textEdited, state_, &ConfigState::setUpnOverride);
  connect(state_, &ConfigState::tokenChanged, this, &ContentView::syncFields);
  connect(state_, &ConfigState::baseURLChanged, this, &ContentView::syncFields);
  connect(state_, &ConfigState::upnOverrideChanged, this, &ContentView::syncFields);
  connect(state_, &ConfigState::phaseChanged, this, &ContentView::showPhase);

  // The signals report only later changes, so both slots are called once by hand to show the
  // starting values and phase.
  syncFields();
  showPhase();
}

// The is_default flag decides behaviour as well as looks: a button made with false quits when
// clicked, while one made with true does nothing until the constructor connects it.
QPushButton* ContentView::button(const QString& text, const char* name, bool is_default) {
  auto* b = new QPushButton(text);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  b->setDefault(is_default);  // drawn as the default button; Return is handled by the view
  if (!is_default) {          // "Quit" and "Cancel"
    connect(b, &QPushButton::clicked, this, &ContentView::quitRequested);
  }
  return b;
}

QWidget* ContentView::buildProgress(const QString& label) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // indeterminate
  bar->setTextVisible(false);
  bar->setFixedWidth(kContentWidth / 2);
  QLabel* text = TextLabel(label, "progressLabel");
  text->setAlignment(Qt::AlignHCenter);
  v->addWidget(bar, 0, Qt::AlignHCenter);
  v->addWidget(text);  // full width, text centred
  return page;
}

// The body label is passed in ready-made so that the caller can keep a pointer to it, as the
// failure page does. The page takes over the label and the buttons through its layout.
QWidget* ContentView::buildMessage(const QString& headline, QLabel* body, QPushButton* secondary, QPushButton* primary,
                                   bool red_headline) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(kMessageSpacing);
  QLabel* head = TextLabel(headline, "headline");
  head->setFont(ScaledFont(1.0, true));
  if (red_headline) {
    QPalette p = head->palette();
    p.setColor(QPalette::WindowText, kRed);
    head->setPalette(p);
  }
  MakeSecondary(body);
  v->addWidget(head);
  v->addWidget(body);
  v->addLayout(ButtonRow(secondary, primary));
  return page;
}

QWidget* ContentView::buildForm() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(kFormSpacing);

  token_field_ = Field(QStringLiteral("paste tenant enrollment token"), "tokenField");
  token_field_->setEchoMode(QLineEdit::Password);
  // The placeholder is the same default that submit() falls back to, so an emptied field shows the
  // URL that will be used.
  url_field_ = Field(DefaultBaseURL(), "urlField");
  upn_field_ = Field(QStringLiteral("optional \u2014 leave blank to detect logged-in user"), "upnField");

  v->addWidget(FieldGroup(QStringLiteral("Enrollment token"), token_field_, "tokenLabel"));
  v->addWidget(FieldGroup(QStringLiteral("Cloud service URL"), url_field_, "urlLabel"));
  v->addWidget(FieldGroup(QStringLiteral("User UPN override"), upn_field_, "upnLabel"));

  save_ = button(QStringLiteral("Save and Enroll"), "saveButton", true);
  v->addLayout(ButtonRow(button(QStringLiteral("Cancel"), "cancelButton", false), save_));
  return page;
}

// Serves all three value signals, so a change to one value compares every field. This is also how
// reconfigure() empties the token and UPN fields.
void ContentView::syncFields() {
  // Only text that differs is set, so typing keeps its cursor position.
  if (token_field_->text() != state_->token()) token_field_->setText(state_->token());
  if (url_field_->text() != state_->baseURL()) url_field_->setText(state_->baseURL());
  if (upn_field_->text() != state_->upnOverride()) upn_field_->setText(state_->upnOverride());
  // Follows the trimmed token: one made only of spaces keeps the button disabled.
  save_->setEnabled(!state_->tokenBlank());
}

void ContentView::showPhase() {
  const Phase& phase = state_->phase();
  QWidget* current = nullptr;
  // Each Kind needs a case here, because current is used below without a null check. A new page
  // must also join the list in this method and the one in the constructor.
  switch (phase.kind) {
    case Phase::Kind::checking:
      current = checking_;
      break;
    case Phase::Kind::alreadyConfigured:
      current = already_;
      break;
    case Phase::Kind::form:
      current = form_;
      break;
    case Phase::Kind::submitting:
      current = submitting_;
      break;
    case Phase::Kind::success:
      current = success_;
      break;
    case Phase::Kind::failure:
      current = failure_;
      break;
  }
  // Set before updateSize(), because a long message wraps and makes the page taller. In other
  // phases the text is cleared, so no old message lingers.
  failure_message_->setText(phase.kind == Phase::Kind::failure ? phase.message : QString());
  // The other pages are hidden before the current one is shown, so two pages never take up room in
  // the stack together.
  for (QWidget* page : {checking_, already_, form_, submitting_, success_, failure_}) {
    if (page != current) page->hide();
  }
  current->show();
  if (current == form_) token_field_->setFocus(Qt::OtherFocusReason);
  updateSize();
}

void ContentView::updateSize() {
  // 520 wide; the height follows the content of the phase shown.
  setMinimumSize(0, 0);
  // The last setFixedSize() pinned both the minimum and the maximum; they are opened again so the
  // old height does not limit the new measurement.
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // Recomputes the layout at once instead of waiting for the event loop, so the height read next
  // belongs to the page just shown.
  if (QLayout* l = layout()) l->activate();
  // Wrapped labels need more height the narrower they are, so the height is asked for at the real
  // width; the plain size hint serves only when nothing depends on width.
  const int height = hasHeightForWidth() ? heightForWidth(kContentWidth) : sizeHint().height();
  setFixedSize(kContentWidth, height);
}

// isVisibleTo(this) looks at hidden flags up to this view, not at whether the window is on screen.
// With one page unhidden, at most one button matches. The checking and submitting pages have none,
// which gives null.
QPushButton* ContentView::defaultButton() const {
  for (QPushButton* b : {reconfigure_, save_, done_, try_again_}) {
    if (b->isVisibleTo(this)) return b;
  }
  return nullptr;
}

// A widget can be shown more than once, for example after being hidden, so the flag limits the
// check to the first time. The call returns at once, as the agent runs on a background thread.
void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shown_) {
    shown_ = true;
    state_->startInitialCheck();
  }
}

// A line edit passes Return on to its parent, so the key also works while typing in the form. It
// is accepted even when nothing is clicked: with a blank token the save button is disabled, and
// Return does nothing and goes no further.
void ContentView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    QPushButton* b = defaultButton();
    if (b && b->isEnabled()) b->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace ostra::configurator
