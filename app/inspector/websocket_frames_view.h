#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/inspector/ws_frame_row.h"

namespace wirelark {

template <typename Value>
class SegmentedTabs;

// The messages of one WebSocket exchange: a summary, a direction filter, a search field, a switch
// that decodes graphql-ws messages, and a card per message that passes the filters, in capture
// order. Ping, pong and close messages, and graphql-ws keep-alives while decoding is on, are
// dimmed one-line rows.
class WebSocketFramesView : public QWidget {
  Q_OBJECT

 public:
  enum class Direction { all, sent, received };

  WebSocketFramesView(std::vector<WSFrameRow> frames, std::optional<std::string> subprotocol,
                      QWidget* parent = nullptr);

  // Decoding starts on exactly when the subprotocol names graphql, in any letter case.
  static bool decodesByDefault(const std::optional<std::string>& subprotocol);
  static std::vector<WSFrameRow> visible(const std::vector<WSFrameRow>& frames, Direction direction,
                                         const QString& search, bool decodeGraphQL);
  // Whether a frame is drawn as a dimmed one-line row.
  static bool isCompact(const WSFrameRow& frame, bool decodeGraphQL);
  // "+0ms" below a second, else "+2.00s".
  static QString relativeTime(TimePoint at, TimePoint since);
  // The payload pretty-printed when it is a JSON object or array (keys in their order).
  static std::optional<QString> prettyJSON(const std::string& payload);

  void setDirection(Direction direction);
  void setSearch(const QString& text);
  void setDecodeGraphQL(bool decode);
  Direction direction() const { return direction_; }
  bool decodeGraphQL() const { return decode_; }
  // The ids of the frames shown, in order.
  std::vector<int64_t> shownIds() const;
  // The ids of the frames whose cards exist so far: cards are made in batches as the list scrolls.
  size_t cardsMade() const { return made_; }
  QLineEdit* searchField() const { return search_; }
  QScrollArea& scrollArea() { return *scroll_; }

  static constexpr size_t cardBatch = 40;

 private:
  void rebuildList();
  void addCards();
  QWidget* card(const WSFrameRow& frame);

  std::vector<WSFrameRow> frames_;
  std::optional<std::string> subprotocol_;
  std::optional<TimePoint> firstAt_;
  Direction direction_ = Direction::all;
  bool decode_ = false;
  QLineEdit* search_ = nullptr;
  QCheckBox* decodeToggle_ = nullptr;
  SegmentedTabs<Direction>* directions_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<WSFrameRow> kept_;
  std::vector<int64_t> shown_;
  size_t made_ = 0;
  QScrollArea* scroll_ = nullptr;
};

}  // namespace wirelark
