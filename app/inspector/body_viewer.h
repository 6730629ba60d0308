#pragma once

#include <QImage>
#include <QLabel>
#include <QStackedLayout>
#include <QTabBar>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/transaction.h"
#include "shared/base/json.h"
#include "shared/http/form_body.h"

namespace wirelark {

class CodeBlock;

// One message body of a captured exchange: works out its kind (JSON, XML, HTML, URL-encoded form,
// multipart form, image, anything else), offers the modes that make sense for it and draws the
// chosen one. Stored bytes are decompressed, parsed and pretty-printed on a worker; the window
// shows the result when it is ready and never waits for it.
class BodyViewer : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { pretty, tree, fields, raw, hex };
  enum class Kind { json, xml, html, urlEncodedForm, multipartForm, image, other };

  static QString title(Mode mode);

  // Bounds on what one body may cost the window. Each stops a hostile or merely huge body from
  // exhausting memory or stalling the display.
  struct Limits {
    // Decompression output: a small compressed body that inflates without end (a zip bomb).
    int64_t maxDecodedBytes = 67108864;
    // Markup detection and re-indenting: the formatter's work grows with the text.
    size_t maxMarkupBytes = 2097152;
    // JSON parsed into a tree: a parsed document takes many times its text in memory.
    size_t maxParsedBytes = 16777216;
    // Text handed to a code block: laying out tens of megabytes of text freezes the window for
    // seconds, so longer text is cut and the cut is said.
    size_t maxShownTextBytes = 4194304;
    // Pretty-printed JSON: deep nests indent every line below them once per level, so a 1 MB
    // body could become hundreds of megabytes. Indentation stops growing past this many levels,
    // and a pretty form longer than the bytes is not made: the raw text is shown, and why.
    int prettyIndentLevels = json::displayIndentLevels;
    size_t maxPrettyBytes = json::displayMaxBytes;
  };

  // Everything derived from one body's inputs; made on a worker, read-only afterwards.
  struct Analysis {
    std::string decoded;
    std::string effectiveContentType;
    Kind kind = Kind::other;
    bool isJSON = false;
    std::optional<std::string> markup;
    std::vector<FormField> formFields;
    std::vector<Mode> available;
    // The parsed JSON root when the body parsed (within the limit); shared with the tree.
    std::shared_ptr<const json::Value> document;
  };

  // The drawn content of one mode.
  struct Rendered {
    Mode mode = Mode::raw;
    std::optional<QString> text;  // pretty, raw, hex, and an image that does not decode
    bool numbered = true;
    int64_t fullTextBytes = 0;  // the text's length before it was cut for display
    // Why the text is not in the form asked for (shown above it).
    std::optional<QString> note;
    std::shared_ptr<const json::Value> tree;
    std::optional<QImage> image;
    std::vector<FormField> fields;
  };

  static Analysis analyze(const std::optional<std::string>& data, const std::optional<BodyRef>& ref,
                          const std::optional<std::string>& contentType, const Limits& limits);
  static Rendered render(const Analysis& analysis, Mode mode, const Limits& limits);
  // The pretty-printed form of a JSON document: sorted keys, slashes unescaped; none when it
  // would pass the limits' bound.
  static std::optional<std::string> prettyJSON(const json::Value& document, const Limits& limits);
  static constexpr const char* prettyTooLargeNote =
      "Too large to pretty-print: showing the raw text.";

  explicit BodyViewer(QWidget* parent = nullptr);
  BodyViewer(Limits limits, QWidget* parent);
  ~BodyViewer() override;

  // New inputs: the stored bytes (still content-encoded), their reference, the message's bare
  // media type. The first body after "No body" opens in its first offered mode.
  void setBody(std::optional<std::string> data, std::optional<BodyRef> ref,
               std::optional<std::string> contentType);
  void setFillsHeight(bool fills);
  bool fillsHeight() const { return fillsHeight_; }

  // The user's choice (kept while the inputs change) and the mode actually drawn.
  Mode mode() const { return mode_; }
  void setMode(Mode mode);
  std::optional<Mode> resolvedMode() const;
  std::vector<Mode> available() const;
  const Analysis* analysis() const { return analysis_.get(); }
  // True once the current inputs' analysis and the drawn mode's content are shown.
  bool isReady() const { return ready_; }
  bool showsNoBody() const;

  QTabBar& modeSelector() { return *selector_; }
  // The widget of the drawn mode, for tests: a CodeBlock, JSONTreeView, FormFieldsTable or the
  // image preview.
  QWidget* contentWidget() const { return content_; }
  QLabel& cutNote() { return *cutNote_; }

 signals:
  void ready();

 private:
  void analysisReady(uint64_t generation, std::shared_ptr<const Analysis> analysis);
  void renderResolved();
  void showRendered(Rendered rendered);
  void rebuildSelector();
  void changeMode(Mode mode);
  void showPlaceholder(const QString& text);

  Limits limits_;
  Mode mode_ = Mode::pretty;
  bool fillsHeight_ = false;
  bool ready_ = false;
  bool showingBody_ = false;
  bool rebuildingSelector_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<const Analysis> analysis_;
  QTabBar* selector_;
  QWidget* contentArea_;
  QWidget* content_ = nullptr;
  QLabel* placeholder_;
  QLabel* cutNote_;
};

}  // namespace wirelark
