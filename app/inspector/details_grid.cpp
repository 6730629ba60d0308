/*
 * Turns one exchange into label and value rows and lays them out in a two-column grid. fields()
 * decides which rows appear and in what order, formatting sizes, durations and the start time with
 * the shared display helpers. The constructor draws what fields() returns, one grid row per pair,
 * in that order.
 */
#include "app/inspector/details_grid.h"

#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>

#include "app/kit/display_format.h"
#include "app/kit/theme.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

QString sizeText(int64_t bytes) {
  // Zero or negative sizes show an em dash rather than a byte count.
  if (bytes < 1) return QString::fromUtf8("\u2014");
  return QString::fromStdString(DisplayFormat::byteCount(bytes));
}

QString seconds(TimePoint from, TimePoint to) {
  return QString::fromStdString(DisplayFormat::durationLabel((to - from).count()));
}

}  // namespace

QString DetailsGrid::startedText(TimePoint time) {
  // The time point's count is scaled by 1000 to whole milliseconds for QDateTime; the cast drops
  // any fraction of a millisecond.
  auto millis = static_cast<qint64>(time.time_since_epoch().count() * 1000);
  QDateTime at = QDateTime::fromMSecsSinceEpoch(millis).toLocalTime();
  QLocale locale = QLocale::system();
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  // The standard time style names no time zone.
  timeFormat.remove(QStringLiteral(" t")).remove(QStringLiteral("t "));
  return locale.toString(at.date(), QStringLiteral("MMM d, yyyy")) + ", " +
         locale.toString(at.time(), timeFormat);
}

std::vector<std::pair<QString, QString>> DetailsGrid::fields(const Transaction& transaction) {
  auto text = [](const std::string& value) { return QString::fromStdString(value); };
  bool tunnelled = transaction.state == Transaction::State::tunnelled;
  std::vector<std::pair<QString, QString>> rows;
  if (transaction.clientApp) rows.emplace_back("App", text(*transaction.clientApp));
  if (transaction.clientAppID) rows.emplace_back("App ID", text(*transaction.clientAppID));
  rows.emplace_back("Host", text(transaction.authority));
  // The Protocol row is left out when readNoRequest holds. Otherwise the version gets an "HTTP/"
  // prefix, so "1.1" shows as "HTTP/1.1".
  if (!TransactionPresentation::readNoRequest(transaction)) {
    rows.emplace_back("Protocol", transaction.httpVersion == "2"
                                      ? QStringLiteral("HTTP/2")
                                      : "HTTP/" + text(transaction.httpVersion));
  }
  rows.emplace_back("Scheme", text(transaction.scheme));
  rows.emplace_back("Client", text(transaction.clientAddress));
  if (transaction.serverAddress) rows.emplace_back("Server", text(*transaction.serverAddress));
  rows.emplace_back("Started", startedText(transaction.startedAt));
  // A tunnelled exchange returns here, so it has no timing or body-size rows.
  if (tunnelled) return rows;
  // Each timing is measured from the start and appears only once its end point exists, so an
  // exchange with no end time shows no total time.
  if (transaction.firstByteAt) {
    rows.emplace_back("Time to first byte",
                      seconds(transaction.startedAt, *transaction.firstByteAt));
  }
  if (transaction.endedAt) {
    rows.emplace_back("Total time", seconds(transaction.startedAt, *transaction.endedAt));
  }
  rows.emplace_back("Request body", sizeText(transaction.requestBodySize));
  rows.emplace_back("Response body", sizeText(transaction.responseBodySize));
  return rows;
}

DetailsGrid::DetailsGrid(const Transaction& transaction, QWidget* parent) : QWidget(parent) {
  setObjectName("detailsGrid");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  int row = 0;
  for (const auto& [name, value] : fields(transaction)) {
    auto* label = new QLabel(name);
    label->setFont(Fonts::caption());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Palette::textSub());
    label->setPalette(palette);
    grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignTop);
    auto* shown = new QLabel(value);
    shown->setObjectName("detailValue");
    shown->setFont(Fonts::monoSmall());
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    shown->setTextFormat(Qt::PlainText);
    grid->addWidget(shown, row, 1, Qt::AlignLeft | Qt::AlignTop);
    ++row;
  }
  // Column 1 takes all the spare width, and the empty row after the last one takes the spare
  // height, which keeps the rows packed at the top left.
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(row, 1);
}

}  // namespace wirelark
