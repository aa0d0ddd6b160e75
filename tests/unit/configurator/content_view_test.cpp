// The configurator window on the offscreen platform: every phase with its
// texts, buttons, default action and layout, driven through real agent and
// runner stand-ins. Each phase is saved as a PNG in $OSTRA_SCREENSHOT_DIR
// (default: below the build directory).

#include "configurator/content_view.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>

#include "configurator/fake_agent.h"

using namespace ostra::configurator;
using ostra::configurator::testing::FakeInstall;
using Kind = Phase::Kind;

namespace {

constexpr int kBound = 60000;  // generous: the machine may be busy

QString ScreenshotDir() {
  // An unset and an empty variable are treated alike: both give the default directory, which the
  // build has to define as a string literal.
  const QByteArray env = qgetenv("OSTRA_SCREENSHOT_DIR");
  return env.isEmpty() ? QStringLiteral(OSTRA_SCREENSHOT_DEFAULT_DIR) : QString::fromLocal8Bit(env);
}

// One installation with a visible window on it and a spy on its quit signal. The order of the
// members matters: the view is built from the installation and the spy watches the view, so they
// must be destroyed in reverse.
struct Window {
  FakeInstall install;
  std::unique_ptr<ContentView> view;
  std::unique_ptr<QSignalSpy> quit;

  explicit Window(const std::function<void(FakeInstall&)>& prepare = {}) {
    // Has to run before the view exists. The view starts the initial check on its own, so a hold
    // file or status written later could miss it.
    if (prepare) prepare(install);
    view = std::make_unique<ContentView>(install.Runner());
    quit = std::make_unique<QSignalSpy>(view.get(), &ContentView::quitRequested);
    view->show();
  }
  ConfigState& state() { return view->state(); }
  Kind kind() { return view->state().phase().kind; }

  QWidget* page(const char* name) { return view->findChild<QWidget*>(name); }
  // Looks inside one page because child names repeat: "headline" exists on the success, failure
  // and alreadyConfigured pages, and a search of the whole window could return the wrong one.
  // Gives null if the page or the child is missing.
  template <typename T = QWidget>
  T* in(const char* page_name, const char* child) {
    QWidget* p = page(page_name);
    return p ? p->findChild<T*>(child) : nullptr;
  }
  QPushButton* button(const char* name) { return view->findChild<QPushButton*>(name); }
  QLineEdit* field(const char* name) { return view->findChild<QLineEdit*>(name); }

  // The texts of the push buttons that can be seen, left to right.
  QStringList visibleButtons() {
    QList<QPushButton*> shown;
    for (QPushButton* b : view->findChildren<QPushButton*>()) {
      // The buttons of other pages exist too but are hidden with their page, so visibility picks
      // out those of the current phase.
      if (b->isVisible()) shown.append(b);
    }
    // Positions are compared in window coordinates, since x() is relative to the parent and
    // buttons may have different parents.
    std::sort(shown.begin(), shown.end(), [](QPushButton* a, QPushButton* b) {
      return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x();
    });
    QStringList texts;
    for (QPushButton* b : shown) texts << b->text();
    return texts;
  }

  // Saves the window as a picture, after checking that no visible text is cut:
  // every label is as tall as its text needs at its width, and inside the window.
  void screenshot(const QString& phase) {
    // Lets pending layout work finish first; otherwise the sizes below could belong to the
    // previous phase.
    QApplication::processEvents();
    for (QLabel* l : view->findChildren<QLabel*>()) {
      if (!l->isVisible()) continue;
      // A wrapped label needs a height that depends on its actual width; its size hint may assume
      // another width.
      const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
      // On failure this returns from screenshot() only. The test is marked as failed, but the
      // caller carries on.
      QVERIFY2(l->height() >= needed, qPrintable(phase + ": " + l->text()));
      QVERIFY2(l->width() >= l->minimumSizeHint().width(), qPrintable(phase + ": " + l->text()));
      const QRect r(l->mapTo(view.get(), QPoint()), l->size());
      QVERIFY2(view->rect().contains(r), qPrintable(phase + ": " + l->text()));
    }
    QDir().mkpath(ScreenshotDir());
    // The phase text becomes part of the file name, so each caller needs its own or it overwrites
    // another picture.
    const QString path = ScreenshotDir() + "/configurator-" + phase + ".png";
    QVERIFY2(view->grab().save(path), qPrintable(path));
  }

  // Without a target the key goes to the window itself, where it triggers the default button. The
  // event is delivered before the call returns, so callers can check the new phase at once.
  void pressReturn(QWidget* target = nullptr) { QTest::keyClick(target ? target : view.get(), Qt::Key_Return); }
};

// The visible labels of a page, top to bottom.
QStringList LabelTexts(QWidget* page) {
  // Hidden labels are left out, and the order comes from the position on screen and not from the
  // order of creation. Labels at the same height would have no defined order.
  QList<QLabel*> labels;
  for (QLabel* l : page->findChildren<QLabel*>()) {
    if (l->isVisible()) labels.append(l);
  }
  std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) {
    return a->mapTo(a->window(), QPoint()).y() < b->mapTo(b->window(), QPoint()).y();
  });
  QStringList texts;
  for (QLabel* l : labels) texts << l->text();
  return texts;
}

}  // namespace

// The offscreen platform cannot pass size hints on to a window system and
// says so on every resize; nothing else is dropped.
QtMessageHandler g_previous_handler = nullptr;

// Qt takes a plain function pointer as handler, so the previous one is kept in a global. Other
// messages are passed on to it, so the test framework still sees them; standard error is the
// fallback when there was none.
void DropSizeHintNotices(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (msg.contains(QStringLiteral("does not support propagateSizeHints"))) return;
  if (g_previous_handler) {
    g_previous_handler(type, context, msg);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(msg));
  }
}

// QTest runs the private slots in the order of their declaration, with initTestCase before the
// tests. Each test builds its own Window, so none depends on another. Q_OBJECT in a .cpp file is
// the reason for the .moc include at the end.
class ContentViewTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void frameOfEveryPhase();
  void checkingThenForm();
  void formEnablesSaveOnlyWithAToken();
  void submitShowsSavingThenSuccess();
  void alreadyConfiguredThenReconfigure();
  void failureShowsTheWholeMessageAndTryAgain();
  void cancellationAndQuitButtons();
};

void ContentViewTest::initTestCase() {
  // Installed here, on top of the test framework's own handler.
  g_previous_handler = qInstallMessageHandler(DropSizeHintNotices);
}

void ContentViewTest::frameOfEveryPhase() {
  Window w;
  QCOMPARE(w.view->windowTitle(), QString::fromUtf8("Ostra Device Agent \xE2\x80\x94 Configuration"));
  auto* title = w.view->findChild<QLabel*>("title");
  QVERIFY(title);
  QCOMPARE(title->text(), QString::fromUtf8("Ostra Device Agent \xE2\x80\x94 Configuration"));
  QVERIFY(title->font().bold());
  // Compared with the application font, not with a fixed size, because the default font differs
  // between machines.
  QVERIFY(title->font().pointSizeF() > QApplication::font().pointSizeF());
  auto* divider = w.view->findChild<QFrame*>("divider");
  QVERIFY(divider && divider->frameShape() == QFrame::HLine);

  // The cast gives null for any other kind of layout, which the next line reports before the
  // pointer is used.
  auto* stack = qobject_cast<QVBoxLayout*>(w.view->layout());
  QVERIFY(stack);
  QCOMPARE(stack->spacing(), 16);
  QCOMPARE(stack->contentsMargins(), QMargins(24, 24, 24, 24));
  // Title, divider, phase content from top to bottom, left-aligned at the inset.
  QCOMPARE(stack->indexOf(title), 0);
  QCOMPARE(stack->indexOf(divider), 1);
  QCOMPARE(title->geometry().left(), 24);
  QVERIFY(divider->geometry().top() > title->geometry().bottom());

  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
  QCOMPARE(w.view->width(), 520);
  // Measured now, because the form is gone once the phase changes.
  const int form_height = w.view->height();
  // The height follows the content: the short success page is lower than the form.
  w.state().setToken("t");
  w.state().submit();
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::success, kBound);
  QCOMPARE(w.view->width(), 520);
  QVERIFY2(w.view->height() < form_height, qPrintable(QString("%1 vs %2").arg(w.view->height()).arg(form_height)));
  // Being lower than the form is not enough: the window must have exactly the height its content
  // needs at this width, with no space left over from the form.
  QCOMPARE(w.view->height(), w.view->heightForWidth(520));
}

void ContentViewTest::checkingThenForm() {
  // The hold file keeps the check from ending, so the page stays up for as long as the test
  // inspects it.
  Window w([](FakeInstall& i) { i.Write("hold-check", ""); });
  // The check runs in the background: the window shows its progress meanwhile.
  QTRY_VERIFY_WITH_TIMEOUT(w.page("checkingPage")->isVisible(), kBound);
  QCOMPARE(w.kind(), Kind::checking);
  QCOMPARE(LabelTexts(w.page("checkingPage")),
           QStringList{QString::fromUtf8("Checking current configuration\xE2\x80\xA6")});
  auto* bar = w.page("checkingPage")->findChild<QProgressBar*>();
  QVERIFY(bar && bar->isVisible());
  // A range from 0 to 0 is how Qt is told to show a busy bar without a percentage.
  QCOMPARE(bar->minimum(), 0);
  QCOMPARE(bar->maximum(), 0);  // indeterminate
  QCOMPARE(w.visibleButtons(), QStringList{});
  // Centred across the full width.
  const QRect content = w.page("checkingPage")->geometry();
  // The page fills the window between its side margins: 520 - 48 = 472.
  QCOMPARE(content.width(), 520 - 2 * 24);
  const int bar_centre = bar->geometry().center().x();
  // Half of 472 is 236. One pixel of tolerance is needed because the centre of a QRect is rounded
  // to whole pixels.
  QVERIFY(qAbs(bar_centre - content.width() / 2) <= 1);
  w.screenshot("checking");

  w.install.Remove("hold-check");
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
  QVERIFY(w.page("formPage")->isVisible());
  QVERIFY(!w.page("checkingPage")->isVisible());
}

void ContentViewTest::formEnablesSaveOnlyWithAToken() {
  Window w;
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
  QCOMPARE(LabelTexts(w.page("formPage")), (QStringList{"Enrollment token", "Cloud service URL", "User UPN override"}));
  QCOMPARE(w.visibleButtons(), (QStringList{"Cancel", "Save and Enroll"}));
  QLineEdit* token = w.field("tokenField");
  QLineEdit* url = w.field("urlField");
  QLineEdit* upn = w.field("upnField");
  QCOMPARE(token->echoMode(), QLineEdit::Password);
  QCOMPARE(token->placeholderText(), QString("paste tenant enrollment token"));
  QCOMPARE(url->placeholderText(), QString("https://cloud.ostra.example"));
  // The default is real text in the field, not only the placeholder, so it is submitted unless it
  // is edited.
  QCOMPARE(url->text(), QString("https://cloud.ostra.example"));
  QCOMPARE(upn->placeholderText(), QString::fromUtf8("optional \xE2\x80\x94 leave blank to detect logged-in user"));
  QCOMPARE(upn->echoMode(), QLineEdit::Normal);
  QVERIFY(token->hasFrame() && url->hasFrame() && upn->hasFrame());
  // The gaps below are measured in window coordinates: the top of the lower widget minus the top
  // plus height of the upper one. This holds whatever parents the widgets have.
  auto* token_label = w.in<QLabel>("formPage", "tokenLabel");
  QVERIFY(token_label->font().pointSizeF() < QApplication::font().pointSizeF());
  // Groups: label 4 above its field; groups 14 apart.
  QCOMPARE(token->mapTo(w.view.get(), QPoint()).y() -
               (token_label->mapTo(w.view.get(), QPoint()).y() + token_label->height()),
           4);
  auto* url_label = w.in<QLabel>("formPage", "urlLabel");
  QCOMPARE(url_label->mapTo(w.view.get(), QPoint()).y() - (token->mapTo(w.view.get(), QPoint()).y() + token->height()),
           14);

  QPushButton* save = w.button("saveButton");
  QVERIFY(save->isDefault());
  QVERIFY(!save->isEnabled());
  // Return with an empty or all-space token does nothing.
  w.pressReturn(token);
  QCOMPARE(w.kind(), Kind::form);
  QTest::keyClicks(token, "   ");
  // The state takes the text as typed, spaces included. The button still stays off, because a
  // blank token is judged by its trimmed text.
  QCOMPARE(w.state().token(), QString("   "));
  QVERIFY(!save->isEnabled());
  w.pressReturn(token);
  // Gives a run started by mistake the chance to show itself before the phase and the args file
  // are checked.
  QApplication::processEvents();
  QCOMPARE(w.kind(), Kind::form);
  QVERIFY(!w.install.Exists("args"));

  QTest::keyClicks(token, "tok");
  QCOMPARE(w.state().token(), QString("   tok"));
  QVERIFY(save->isEnabled());
  QCOMPARE(token->text(), QString("   tok"));
  QVERIFY(token->displayText() != token->text());  // masked
  QTest::keyClicks(upn, "admin@example.com");
  QCOMPARE(w.state().upnOverride(), QString("admin@example.com"));
  w.screenshot("form");

  // Deleting the token greys the button out again.
  token->selectAll();
  // One key press empties the field because the whole text is selected.
  QTest::keyClick(token, Qt::Key_Backspace);
  QCOMPARE(w.state().token(), QString());
  QVERIFY(!save->isEnabled());
}

void ContentViewTest::submitShowsSavingThenSuccess() {
  Window w([](FakeInstall& i) { i.Write("hold-configure", ""); });
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
  QLineEdit* url = w.field("urlField");
  // The field already holds the default URL; with all of it selected, typing replaces it instead
  // of adding to it.
  url->selectAll();
  QTest::keyClicks(url, "https://edited.example");
  QCOMPARE(w.state().baseURL(), QString("https://edited.example"));
  QTest::keyClicks(w.field("tokenField"), " my token ");
  // Return is the default action: Save and Enroll.
  w.pressReturn(w.field("upnField"));
  // Checked without waiting: the phase changes within the key press, while the agent is still
  // held.
  QCOMPARE(w.kind(), Kind::submitting);
  QVERIFY(w.page("submittingPage")->isVisible());
  QCOMPARE(LabelTexts(w.page("submittingPage")), QStringList{QString::fromUtf8("Saving\xE2\x80\xA6")});
  QCOMPARE(w.visibleButtons(), QStringList{});
  // Waits until the agent has really been started, so the Return key below is pressed during a
  // live run.
  QTRY_VERIFY_WITH_TIMEOUT(w.install.Exists("args"), kBound);
  w.screenshot("submitting");
  // No action can start a second run meanwhile.
  w.pressReturn();
  QCOMPARE(w.kind(), Kind::submitting);

  w.install.Remove("hold-configure");
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::success, kBound);
  // The token was typed as " my token " and arrives without its outer spaces, while the space
  // inside stays.
  QCOMPARE(w.install.ConfigureArgs(), (std::vector<std::string>{"--configure", "--token", "my token", "--base-url",
                                                                "https://edited.example", "--upn-override", ""}));
  QCOMPARE(
      LabelTexts(w.page("successPage")),
      (QStringList{"Configuration saved.", "The agent will enroll within ~30 seconds. You can close this window."}));
  auto* headline = w.in<QLabel>("successPage", "headline");
  QVERIFY(headline->font().bold());
  auto* body = w.in<QLabel>("successPage", "successMessage");
  // Checks that the text is drawn partly transparent, without fixing the exact colour.
  QVERIFY(body->palette().color(QPalette::WindowText).alphaF() < 0.9);  // secondary colour
  QCOMPARE(w.visibleButtons(), QStringList{"Done"});
  QVERIFY(w.button("doneButton")->isDefault());
  w.screenshot("success");
  // Checked before the key press, so the one signal counted afterwards can only come from Done.
  QCOMPARE(w.quit->count(), 0);
  w.pressReturn();
  QCOMPARE(w.quit->count(), 1);
}

void ContentViewTest::alreadyConfiguredThenReconfigure() {
  Window w([](FakeInstall& i) { i.Write("has-config-status", "0"); });
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::alreadyConfigured, kBound);
  QCOMPARE(LabelTexts(w.page("alreadyConfiguredPage")),
           (QStringList{"This Mac is already enrolled.",
                        "The agent has an active enrollment token. You can re-enroll with a new token if needed."}));
  QVERIFY(w.in<QLabel>("alreadyConfiguredPage", "headline")->font().bold());
  QCOMPARE(w.visibleButtons(), (QStringList{"Quit", "Reconfigure"}));
  QVERIFY(w.button("reconfigureButton")->isDefault());
  auto* layout = qobject_cast<QVBoxLayout*>(w.page("alreadyConfiguredPage")->layout());
  QCOMPARE(layout->spacing(), 12);
  w.screenshot("already-configured");

  // Values left from earlier typing: Reconfigure clears token and UPN, keeps the URL.
  w.state().setToken("old");
  // Set through the state while the form is hidden. The field checks below therefore also prove
  // that the form follows changes it did not cause itself.
  w.state().setUpnOverride("old@example.com");
  w.state().setBaseURL("https://kept.example");
  w.pressReturn();  // default action
  QCOMPARE(w.kind(), Kind::form);
  QCOMPARE(w.field("tokenField")->text(), QString());
  QCOMPARE(w.field("upnField")->text(), QString());
  QCOMPARE(w.field("urlField")->text(), QString("https://kept.example"));
  // The button was last enabled for "old"; clearing the token has to switch it off again.
  QVERIFY(!w.button("saveButton")->isEnabled());
  QCOMPARE(w.quit->count(), 0);
}

void ContentViewTest::failureShowsTheWholeMessageAndTryAgain() {
  // Pasted unescaped into a JSON string below, so it must contain no double quotes or backslashes.
  const std::string agent_error =
      "Configuration failed: failed to write /Library/Application Support/OstraDeviceAgent/config.yaml: "
      "open /Library/Application Support/OstraDeviceAgent/config.yaml: read-only file system";
  Window w([&](FakeInstall& i) {
    i.Osascript(R"({"answer": "fail", "stderr": "0:181: execution error: )" + agent_error +
                R"( (1)\n<b>second</b> line\nthird line\n", "exit": 1})");
  });
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
  // The token holds both kinds of quotes and a backslash; the end of the test checks that the
  // field still shows it unchanged after the failed run.
  QTest::keyClicks(w.field("tokenField"), "tok'\"\\");
  QTest::keyClicks(w.field("upnField"), "me@example.com");
  // A mouse click here, where the other tests submit with Return, so both ways to save are
  // covered.
  QTest::mouseClick(w.button("saveButton"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::failure, kBound);

  // The final line break of the error output is trimmed away, but the inner ones and the markup
  // characters must stay.
  const QString message = QString::fromStdString(
      "Configuration command failed:\n0:181: execution error: " + agent_error + " (1)\n<b>second</b> line\nthird line");
  QCOMPARE(w.state().phase().message, message);
  auto* headline = w.in<QLabel>("failurePage", "headline");
  QCOMPARE(headline->text(), QString("Configuration failed"));
  QVERIFY(headline->font().bold());
  const QColor red = headline->palette().color(QPalette::WindowText);
  // Bounds on the channels accept any clear red, so the exact shade can change.
  QVERIFY(red.red() > 200 && red.green() < 100 && red.blue() < 100);
  auto* body = w.in<QLabel>("failurePage", "failureMessage");
  QCOMPARE(body->text(), message);
  QCOMPARE(body->textFormat(), Qt::PlainText);  // verbatim, no markup
  QVERIFY(body->wordWrap());
  // Shown whole: the label is as tall as its wrapped text and lies in the window.
  const QRect needed = body->fontMetrics().boundingRect(QRect(0, 0, body->width(), 100000), Qt::TextWordWrap, message);
  QVERIFY2(body->height() >= needed.height(), qPrintable(QString("%1 < %2").arg(body->height()).arg(needed.height())));
  // The message has three line breaks and so at least four lines. This guards the comparison above
  // against a measured height that is too small to mean anything.
  QVERIFY(needed.height() >= 4 * body->fontMetrics().lineSpacing());
  // The label has to end above the bottom margin of 24, not merely inside the window.
  QVERIFY(body->mapTo(w.view.get(), QPoint(0, body->height())).y() <= w.view->height() - 24);
  QCOMPARE(w.visibleButtons(), (QStringList{"Quit", "Try Again"}));
  QVERIFY(w.button("tryAgainButton")->isDefault());
  w.screenshot("failure");

  // Try Again (the default action) shows the form with the submitted values.
  w.pressReturn();
  QCOMPARE(w.kind(), Kind::form);
  QCOMPARE(w.field("tokenField")->text(), QString("tok'\"\\"));
  // Never edited in this test, so the form must show the default again.
  QCOMPARE(w.field("urlField")->text(), QString("https://cloud.ostra.example"));
  QCOMPARE(w.field("upnField")->text(), QString("me@example.com"));
  QVERIFY(w.button("saveButton")->isEnabled());
  QCOMPARE(w.quit->count(), 0);
}

void ContentViewTest::cancellationAndQuitButtons() {
  {
    Window w([](FakeInstall& i) { i.Osascript(R"({"answer": "cancel"})"); });
    QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
    QTest::keyClicks(w.field("tokenField"), "tok");
    // Sent to the window and not to a field: the default button answers either way.
    w.pressReturn();
    QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::failure, kBound);
    QCOMPARE(w.in<QLabel>("failurePage", "failureMessage")->text(), QString("Authorization canceled."));
    w.screenshot("failure-canceled");
    QTest::mouseClick(w.button("failureQuitButton"), Qt::LeftButton);
    QCOMPARE(w.quit->count(), 1);
    // Quit only emits the signal; the view keeps its phase and leaves closing to whoever listens.
    QCOMPARE(w.kind(), Kind::failure);
  }
  {
    Window w;
    QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::form, kBound);
    QTest::mouseClick(w.button("cancelButton"), Qt::LeftButton);
    QCOMPARE(w.quit->count(), 1);
    // Cancel on the form must leave without having run the configure command.
    QVERIFY(!w.install.Exists("args"));
  }
  {
    Window w([](FakeInstall& i) { i.Write("has-config-status", "0"); });
    QTRY_VERIFY_WITH_TIMEOUT(w.kind() == Kind::alreadyConfigured, kBound);
    QTest::mouseClick(w.button("alreadyQuitButton"), Qt::LeftButton);
    QCOMPARE(w.quit->count(), 1);
    QCOMPARE(w.kind(), Kind::alreadyConfigured);
  }
}

int main(int argc, char** argv) {
  // Must come before the QApplication, which loads its platform plugin while it is constructed. A
  // value set from outside is respected, so the tests can also be watched on a real screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ContentViewTest test;
  // The result is 0 only when no test failed, so it can serve as the exit status.
  return QTest::qExec(&test, argc, argv);
}

#include "content_view_test.moc"
