/*
 * Runs the sessions screen from a TrafficStore of its own. rebuild() reads the store's session
 * summaries and recreates one SessionCard per session on every sessionsChanged and every capture
 * state change. Each card's actions are closures over a copy of its summary that lead to select,
 * beginRename, share or beginDelete. Rename and delete go through window-modal dialogs built once,
 * with renaming_ and deleting_ holding the target until the dialog finishes. The chosen scope is
 * kept in user defaults under sessionFilterKey.
 */
#include "app/screens/sessions_view.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/card.h"
#include "app/kit/display_format.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/kv_row.h"
#include "app/kit/row_button.h"
#include "app/kit/screen.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"
#include "app/screens/session_card.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/har_share.h"
#include "persistence/body_decoding.h"
#include "persistence/body_files.h"

namespace wirelark {

namespace {

// Shorthand for session ids and names, which are std::string.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The body as it travels in a HAR: stored bytes with their content encoding undone, so a gzip
// answer reads as its text; bytes that do not decode are kept as stored.
std::optional<std::string> decodedBody(const BodyRef& ref, const std::filesystem::path& folder) {
  // A failed read, an empty body and a body without a content encoding all return what was read
  // unchanged, so a missing file stays nullopt.
  auto stored = BodyFiles::read(ref, folder);
  if (!stored || stored->empty() || !ref.contentEncoding) return stored;
  // The output is capped at BodyDecoding's default maximum, and a failed decompression falls back
  // to the stored bytes.
  auto decoded =
      BodyDecoding::decompress(*stored, *ref.contentEncoding, BodyDecoding::defaultMaxOutput);
  return decoded ? decoded : stored;
}

}  // namespace

SessionsView::SessionsView(ProxyController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName("sessionsView");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* screen =
      new Screen("Sessions", "Every capture run, newest first. Click one to scope Traffic to it.");
  outer->addWidget(screen);
  QVBoxLayout* content = screen->contentLayout();

  // Only one of the empty card and the list is visible at a time; rebuild() switches between them
  // depending on whether the store has sessions.
  auto* empty = new Card(0, 16);
  empty->setObjectName("noSessions");
  empty->addWidget(wrappingTextLabel(
      QString::fromUtf8("No sessions yet \u2014 start capture and the first one appears here."),
      Fonts::rowSub(), Palette::textDim()));
  empty_ = empty;
  content->addWidget(empty_);

  list_ = new QWidget;
  auto* list = new QVBoxLayout(list_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(18);
  auto* allCard = new Card(0, 0);
  allSessions_ = new RowButton;
  allSessions_->setObjectName("allSessions");
  auto* row = new QHBoxLayout(allSessions_);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* tile = new QLabel;
  tile->setFixedSize(26, 26);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(
      QString("background: %1; border-radius: 8px;").arg(Palette::surfaceHi().name()));
  tile->setPixmap(symbolIcon("square.stack.3d.up").pixmap(15, 15));
  row->addWidget(tile, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(textLabel("All sessions", Fonts::rowTitle(), Palette::text()));
  allSessionsSubtitle_ = textLabel({}, Fonts::rowSub(), Palette::textSub());
  allSessionsSubtitle_->setObjectName("allSessionsSubtitle");
  texts->addWidget(allSessionsSubtitle_);
  row->addLayout(texts, 1);
  row->addSpacing(8);
  allSessionsCheck_ = new QLabel;
  allSessionsCheck_->setObjectName("allSessionsCheckmark");
  allSessionsCheck_->setPixmap(symbolIcon("checkmark").pixmap(13, 13));
  row->addWidget(allSessionsCheck_, 0, Qt::AlignVCenter);
  // Clicking the All-sessions row clears the filter by the same path as choosing a card.
  connect(allSessions_, &QPushButton::clicked, this, [this] { select(std::nullopt); });
  allCard->addWidget(allSessions_);
  list->addWidget(allCard);
  list->addWidget(new GroupCaption("Runs"));
  auto* cardsHolder = new QWidget;
  // cards() finds the SessionCards in this layout by casting its items.
  cards_ = new QVBoxLayout(cardsHolder);
  cards_->setContentsMargins(0, 0, 0, 0);
  cards_->setSpacing(10);
  list->addWidget(cardsHolder);
  content->addWidget(list_);
  content->addStretch(1);

  // The rename prompt.
  renamePrompt_ = new QDialog(this);
  renamePrompt_->setObjectName("renamePrompt");
  renamePrompt_->setWindowTitle("Rename session");
  // Window-modal and shown with open(), so beginRename returns at once and the session being
  // renamed waits in renaming_.
  renamePrompt_->setWindowModality(Qt::WindowModal);
  auto* prompt = new QVBoxLayout(renamePrompt_);
  auto* heading = textLabel("Rename session", Fonts::rowTitle(), Palette::text());
  prompt->addWidget(heading);
  prompt->addWidget(wrappingTextLabel("Shown instead of the start time. Leave empty to clear.",
                                      Fonts::rowSub(), Palette::textSub()));
  renameField_ = new QLineEdit;
  renameField_->setObjectName("renameField");
  renameField_->setPlaceholderText("Name");
  renameField_->setAccessibleName("Name");
  prompt->addWidget(renameField_);
  auto* buttons = new QDialogButtonBox;
  auto* save = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
  save->setObjectName("renameSave");
  save->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole)->setObjectName("renameCancel");
  connect(buttons, &QDialogButtonBox::accepted, renamePrompt_, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, renamePrompt_, &QDialog::reject);
  prompt->addWidget(buttons);
  // Only Save accepts; Cancel, Escape or closing the window reject the dialog and never reach
  // saveRename.
  connect(renamePrompt_, &QDialog::accepted, this, &SessionsView::saveRename);
  // Any way the prompt goes away ends the renaming.
  connect(renamePrompt_, &QDialog::finished, this, [this] { renaming_.reset(); });

  // The delete confirmation.
  deleteConfirmation_ = new QMessageBox(this);
  deleteConfirmation_->setObjectName("deleteConfirmation");
  deleteConfirmation_->setWindowModality(Qt::WindowModal);
  deleteConfirmation_->setIcon(QMessageBox::Warning);
  deleteConfirmation_->setWindowTitle("Delete this session and all its requests?");
  deleteConfirmation_->setText("Delete this session and all its requests?");
  deleteConfirmation_->setInformativeText("This cannot be undone.");
  // Kept so the buttonClicked handler can tell Delete from Cancel, and so beginDelete can put the
  // request count into its text.
  deleteButton_ = deleteConfirmation_->addButton("Delete", QMessageBox::DestructiveRole);
  deleteButton_->setObjectName("confirmDelete");
  deleteConfirmation_->addButton(QMessageBox::Cancel);
  // Cancel is the default button, so pressing Enter does not delete.
  deleteConfirmation_->setDefaultButton(QMessageBox::Cancel);
  connect(deleteConfirmation_, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
    if (button == deleteButton_) confirmDelete();
  });
  connect(deleteConfirmation_, &QDialog::finished, this, [this] { deleting_.reset(); });

  // Any change the store reports to its sessions recreates every card.
  connect(&store_, &TrafficStore::sessionsChanged, this, &SessionsView::rebuild);
  // A state change can make a session current or not current, which changes its dot, badge and
  // subtitle, so the cards are rebuilt.
  connect(&controller_, &ProxyController::stateChanged, this, [this] {
    rebuild();
    // The engine has written the run's end by the time capture reads as stopped; read it now so
    // the card shows the run closed, with its length, while the screen stays up.
    if (controller_.state() == ProxyController::State::stopped()) store_.reload();
  });
  rebuild();
}

// Ends the store's subscription, which is still running if the screen is destroyed while shown.
SessionsView::~SessionsView() { store_.stop(); }

QString SessionsView::sessionFilter() const {
  // An empty string means all sessions; it is also the default when nothing is stored.
  return userDefaults()->value(sessionFilterKey, QString()).toString();
}

void SessionsView::setSessionFilter(const QString& id) {
  // The id is written first, so rebuild() reads the new value when it places the checkmarks. The
  // main window is told afterwards.
  userDefaults()->setValue(sessionFilterKey, id);
  rebuild();
  emit sessionFilterChanged(id);
}

bool SessionsView::isCurrent(const SessionSummary& summary) const {
  const auto& sessions = store_.sessions();
  // Relies on the store listing the newest session first. Only the front summary can be current,
  // and only while capture runs and that session has no end.
  return controller_.state().isRunning() && !summary.session.endedAt && !sessions.empty() &&
         sessions.front().session.id == summary.session.id;
}

int64_t SessionsView::totalCount() const {
  int64_t total = 0;
  // The sum over the store's summaries, shown in the All-sessions subtitle.
  for (const auto& summary : store_.sessions()) total += summary.transactionCount;
  return total;
}

QString SessionsView::allSessionsSubtitle(size_t sessions, int64_t requests) {
  return DisplayFormat::counted(int64_t(sessions), "session") + QString::fromUtf8(" \u00B7 ") +
         DisplayFormat::counted(requests, "request");
}

std::vector<SessionCard*> SessionsView::cards() const {
  std::vector<SessionCard*> result;
  for (int index = 0; index < cards_->count(); ++index) {
    // Layout items without a widget, or with a widget of another type, are skipped.
    if (auto* card = qobject_cast<SessionCard*>(cards_->itemAt(index)->widget())) {
      result.push_back(card);
    }
  }
  return result;
}

void SessionsView::rebuild() {
  const auto& sessions = store_.sessions();
  // With no sessions only the empty card shows, and the list with its All-sessions row is hidden.
  empty_->setVisible(sessions.empty());
  list_->setVisible(!sessions.empty());
  QString filter = sessionFilter();
  allSessionsSubtitle_->setText(allSessionsSubtitle(sessions.size(), totalCount()));
  // The All-sessions checkmark shows only when no session scopes the traffic.
  allSessionsCheck_->setVisible(filter.isEmpty());
  allSessions_->setAccessibleName("All sessions, " + allSessionsSubtitle_->text());
  // The cards are collected first, then taken out of the layout and deleted later. rebuild() can
  // run inside a card's own click handler (select, then setSessionFilter), and deleting the card
  // at once would destroy the sender mid-signal.
  for (auto* card : cards()) {
    cards_->removeWidget(card);
    card->deleteLater();
  }
  for (const auto& summary : sessions) {
    SessionCard::Actions actions;
    // Each closure holds its own copy of the summary, so it does not depend on the store's list
    // once that changes.
    actions.onSelect = [this, summary] { select(summary); };
    actions.onRename = [this, summary] { beginRename(summary); };
    actions.onShare = [this, summary] { share(summary); };
    actions.onDelete = [this, summary] { beginDelete(summary); };
    // A card is checked when its id equals the stored filter, so with an empty filter no card is.
    // The card starts without a parent, and the layout reparents it into the holder.
    cards_->addWidget(new SessionCard(summary, isCurrent(summary), filter == qs(summary.session.id),
                                      std::move(actions)));
  }
}

void SessionsView::select(const std::optional<SessionSummary>& summary) {
  // Choosing the chosen session again keeps it chosen: there is no toggle.
  setSessionFilter(summary ? qs(summary->session.id) : QString());
  emit dismissRequested();
}

void SessionsView::beginRename(const SessionSummary& summary) {
  // The field starts with the current name, or empty when the session has none.
  renameField_->setText(qs(summary.session.name.value_or("")));
  renaming_ = summary;
  renamePrompt_->open();
  renameField_->setFocus();
}

void SessionsView::saveRename() {
  // Nothing is renamed unless a rename was begun and the prompt has not yet finished.
  if (!renaming_) return;
  // The store trims white space and line breaks and keeps an empty result as no name.
  store_.renameSession(renaming_->session.id, renameField_->text().toStdString());
}

void SessionsView::beginDelete(const SessionSummary& summary) {
  deleting_ = summary;
  // The Delete button's text is rewritten for each session because the dialog is reused.
  deleteButton_->setText("Delete " + DisplayFormat::counted(summary.transactionCount, "request"));
  deleteConfirmation_->open();
}

void SessionsView::confirmDelete() {
  // Nothing is deleted unless a deletion was begun and the confirmation has not yet finished.
  if (!deleting_) return;
  // A copy, because deleting_ is reset when the confirmation finishes.
  SessionSummary summary = *deleting_;
  // Read before the deletion, while the session is still in the store's list that isCurrent
  // checks.
  bool recording = isCurrent(summary);
  // The scope goes back to all sessions when it pointed at the session being deleted.
  if (sessionFilter() == qs(summary.session.id)) setSessionFilter(QString());
  store_.deleteSession(summary.session.id);
  // The engine goes on recording under the deleted run's id: its row comes back empty, started
  // now, so what is captured next belongs to a listed run (still marked live) that can be
  // renamed, exported and deleted like any other.
  if (recording)
    store_.startSession({summary.session.id, currentTime(), std::nullopt, std::nullopt});
}

void SessionsView::share(const SessionSummary& summary) {
  // Logged on every share request, whatever becomes of the export afterwards.
  Telemetry::log(AnalyticsEvent::sessionExported(AnalyticsEvent::ExportFormat::har));
  auto transactions = store_.sessionTransactions(summary.session.id);
  auto folder = store_.bodiesDirectory();
  HARShare::present(
      std::move(transactions),
      [folder](const BodyRef& ref) -> std::optional<std::string> {
        if (!folder) return std::nullopt;
        return decodedBody(ref, *folder);
      },
      this);
}

void SessionsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The check keeps a second show from starting the subscription twice.
  if (!store_.isObserving()) store_.start();
}

void SessionsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The capture database stays open; only the subscription ends.
  store_.stop();
}

}  // namespace wirelark
