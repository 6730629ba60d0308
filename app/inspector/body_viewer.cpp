/*
 * Shows a message body in one of several modes chosen from a tab bar: pretty text, JSON tree, form
 * fields, raw text or hex. setBody runs analyze in the background; analyze decompresses the bytes,
 * classifies the body and lists the modes it supports. analysisReady stores that result, rebuilds
 * the tabs and calls renderResolved. renderResolved renders the chosen mode in the background and
 * passes the result to showRendered, which builds the content widget. A generation counter, bumped
 * by each setBody, drops results that belong to superseded bodies, and ready is emitted once a
 * body or placeholder is on screen.
 */
#include "app/inspector/body_viewer.h"

#include <QBuffer>
#include <QImageReader>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/code_block.h"
#include "app/kit/display_format.h"
#include "app/kit/form_fields_table.h"
#include "app/kit/hex_view.h"
#include "app/kit/json_tree_view.h"
#include "app/kit/theme.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/background.h"
#include "persistence/body_decoding.h"
#include "shared/base/text.h"
#include "shared/http/media_type.h"
#include "shared/inspect/markup_formatter.h"

namespace wirelark {

namespace {

// Height caps: for code blocks, for the JSON tree when the viewer does not fill its parent's
// height, and for image previews (images taller than this are scaled down).
constexpr int codeMaxHeight = 380;
constexpr int treeMaxHeight = 360;
constexpr int imageMaxHeight = 360;

// The return after the switch covers a mode value outside the named enumerators.
AnalyticsEvent::BodyViewerMode analyticsMode(BodyViewer::Mode mode) {
  switch (mode) {
    case BodyViewer::Mode::pretty:
      return AnalyticsEvent::BodyViewerMode::pretty;
    case BodyViewer::Mode::tree:
      return AnalyticsEvent::BodyViewerMode::tree;
    case BodyViewer::Mode::fields:
      return AnalyticsEvent::BodyViewerMode::fields;
    case BodyViewer::Mode::raw:
      return AnalyticsEvent::BodyViewerMode::raw;
    case BodyViewer::Mode::hex:
      return AnalyticsEvent::BodyViewerMode::hex;
  }
  return AnalyticsEvent::BodyViewerMode::pretty;
}

// True when the first non-whitespace character is '{' or '['; empty or all-whitespace text gives
// false. It only decides whether an unlabelled body is worth validating as JSON.
bool startsAsContainer(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Cuts a text for display at a UTF-8 boundary at or below `limit` bytes.
std::string_view shownPart(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // If text[limit] is a continuation byte (top bits 10), cut steps back to the lead byte so no
  // character is split. For example, with limit 5 and a 3-byte character at bytes 4–6, text[5] is
  // a continuation, cut becomes 4, and four bytes are kept.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void textContent(BodyViewer::Rendered& rendered, std::string_view text, bool numbered,
                 const BodyViewer::Limits& limits) {
  // The full size is recorded so showRendered can compare it with the shown UTF-8 length and add
  // the "Showing the first" note.
  rendered.fullTextBytes = static_cast<int64_t>(text.size());
  rendered.text = fromUtf8(shownPart(text, limits.maxShownTextBytes));
  rendered.numbered = numbered;
}

void hexContent(BodyViewer::Rendered& rendered, std::string_view decoded) {
  // Only the first HexView::displayedBytes of the body are dumped. fullTextBytes is the dump's own
  // length.
  std::string dump = HexView::dump(decoded.substr(0, HexView::displayedBytes));
  rendered.fullTextBytes = static_cast<int64_t>(dump.size());
  rendered.text = fromUtf8(dump);
  rendered.numbered = false;
}

}  // namespace

QString BodyViewer::title(Mode mode) {
  switch (mode) {
    case Mode::pretty:
      return QStringLiteral("Pretty");
    case Mode::tree:
      return QStringLiteral("Tree");
    case Mode::fields:
      return QStringLiteral("Fields");
    case Mode::raw:
      return QStringLiteral("Raw");
    case Mode::hex:
      return QStringLiteral("Hex");
  }
  return {};
}

// Sorted keys and unescaped slashes, bounded by the indent depth and byte cap in Limits. Any
// WriteError becomes nullopt, and render then falls back to the decoded text with a note.
std::optional<std::string> BodyViewer::prettyJSON(const json::Value& document,
                                                  const Limits& limits) {
  try {
    return json::write(document, {.pretty = true,
                                  .sortedKeys = true,
                                  .escapeSlashes = false,
                                  .maxIndentLevels = limits.prettyIndentLevels,
                                  .maxBytes = limits.maxPrettyBytes});
  } catch (const json::WriteError&) {
    return std::nullopt;
  }
}

// Static and free of widget state, so it can run on a worker thread.
BodyViewer::Analysis BodyViewer::analyze(const std::optional<std::string>& data,
                                         const std::optional<BodyRef>& ref,
                                         const std::optional<std::string>& contentType,
                                         const Limits& limits) {
  Analysis analysis;
  if (data) {
    std::optional<std::string> decompressed;
    // Decompresses only when the reference names an encoding, with the name lowercased first. If
    // decompress returns nothing, the stored bytes are used as they are.
    if (ref && ref->contentEncoding) {
      decompressed = BodyDecoding::decompress(*data, text::asciiLowercased(*ref->contentEncoding),
                                              limits.maxDecodedBytes);
    }
    analysis.decoded = decompressed ? std::move(*decompressed) : *data;
  }
  // An explicit content type wins over the reference's media type; with neither, the effective
  // type stays empty.
  if (contentType) {
    analysis.effectiveContentType = *contentType;
  } else if (ref && ref->mediaType) {
    analysis.effectiveContentType = *ref->mediaType;
  }
  const std::string& effective = analysis.effectiveContentType;
  std::string base = MediaType::base(effective);
  const std::string& decoded = analysis.decoded;

  // A base type containing "json" (e.g. application/problem+json) is taken as JSON without
  // checking. Unlabelled text is validated only when it starts like an object or array.
  if (base.find("json") != std::string::npos) {
    analysis.isJSON = true;
  } else if (startsAsContainer(decoded)) {
    analysis.isJSON = json::isValid(decoded);
  }
  // Parses only within maxParsedBytes and keeps only objects or arrays. Otherwise document stays
  // null: tree mode then has no document, and pretty mode shows the decoded text.
  if (analysis.isJSON && decoded.size() <= limits.maxParsedBytes) {
    if (auto parsed = json::parse(decoded); parsed && (parsed->is_object() || parsed->is_array())) {
      analysis.document = std::make_shared<const json::Value>(std::move(*parsed));
    }
  }
  // Markup formatting is tried on any valid UTF-8 within maxMarkupBytes, whatever the type. A
  // result lets an otherwise unclassified body count as xml below.
  if (decoded.size() <= limits.maxMarkupBytes && text::isValidUTF8(decoded)) {
    analysis.markup = MarkupFormatter::pretty(decoded, MediaType::isHTML(effective), "  ");
  }

  // Declared types are checked before sniffed JSON. For example, a body typed text/html that
  // happens to be valid JSON is classed as html. If nothing matches, kind keeps its default.
  if (base.starts_with("image/")) {
    analysis.kind = Kind::image;
  } else if (MediaType::isXML(effective)) {
    analysis.kind = Kind::xml;
  } else if (MediaType::isHTML(effective)) {
    analysis.kind = Kind::html;
  } else if (MediaType::isURLEncodedForm(effective)) {
    analysis.kind = Kind::urlEncodedForm;
  } else if (MediaType::isMultipartForm(effective)) {
    analysis.kind = Kind::multipartForm;
  } else if (analysis.isJSON) {
    analysis.kind = Kind::json;
  } else if (analysis.markup) {
    analysis.kind = Kind::xml;
  }

  if (analysis.kind == Kind::multipartForm) {
    // The boundary comes from the effective type first, then from the reference's media type when
    // an explicit content type lacked one.
    auto boundary = MediaType::parameter("boundary", effective);
    if (!boundary && ref && ref->mediaType)
      boundary = MediaType::parameter("boundary", *ref->mediaType);
    if (boundary) {
      if (auto fields = FormBody::multipart(decoded, *boundary))
        analysis.formFields = std::move(*fields);
    }
  } else if (analysis.kind == Kind::urlEncodedForm) {
    // The decoded text goes through repairUTF8 before the url-encoded fields are split out.
    analysis.formFields = FormBody::urlEncoded(text::repairUTF8(decoded));
  }

  // The first mode in each list is the one a newly appearing body opens in. A multipart body whose
  // fields could not be parsed gets no Fields tab.
  switch (analysis.kind) {
    case Kind::json:
      analysis.available = {Mode::pretty, Mode::tree, Mode::raw, Mode::hex};
      break;
    case Kind::xml:
    case Kind::html:
    case Kind::other:
      analysis.available = {Mode::pretty, Mode::raw, Mode::hex};
      break;
    case Kind::urlEncodedForm:
      analysis.available = {Mode::fields, Mode::raw, Mode::hex};
      break;
    case Kind::multipartForm:
      analysis.available = analysis.formFields.empty()
                               ? std::vector<Mode>{Mode::raw, Mode::hex}
                               : std::vector<Mode>{Mode::fields, Mode::raw, Mode::hex};
      break;
    case Kind::image:
      analysis.available = {Mode::pretty, Mode::hex};
      break;
  }
  return analysis;
}

// Static: it produces data (text, image, tree pointer or fields), not widgets, so it can run off
// the UI thread.
BodyViewer::Rendered BodyViewer::render(const Analysis& analysis, Mode mode, const Limits& limits) {
  Rendered rendered;
  rendered.mode = mode;
  const std::string& decoded = analysis.decoded;
  switch (mode) {
    case Mode::pretty:
      switch (analysis.kind) {
        case Kind::json:
          if (analysis.document) {
            if (auto pretty = prettyJSON(*analysis.document, limits)) {
              textContent(rendered, *pretty, true, limits);
              break;
            }
            // The note is set only when pretty-printing failed; control then falls through to show
            // the decoded text.
            rendered.note = QString::fromUtf8(prettyTooLargeNote);
          }
          textContent(rendered, decoded, true, limits);
          break;
        case Kind::xml:
        case Kind::html:
          textContent(rendered, analysis.markup ? *analysis.markup : decoded, true, limits);
          break;
        case Kind::image: {
          // fromRawData wraps the decoded bytes without copying, so the buffer and reader stay
          // valid only while analysis is alive. An image Qt cannot read falls back to a hex dump.
          QByteArray bytes =
              QByteArray::fromRawData(decoded.data(), static_cast<qsizetype>(decoded.size()));
          QBuffer buffer(&bytes);
          QImageReader reader(&buffer);
          QImage image = reader.read();
          if (!image.isNull()) {
            rendered.image = std::move(image);
          } else {
            hexContent(rendered, decoded);
          }
          break;
        }
        default:
          textContent(rendered, decoded, true, limits);
          break;
      }
      break;
    case Mode::tree:
      // May be null when the body was too large to parse or was not an object or array.
      rendered.tree = analysis.document;
      break;
    case Mode::fields:
      rendered.fields = analysis.formFields;
      break;
    case Mode::raw:
      textContent(rendered, decoded, true, limits);
      break;
    case Mode::hex:
      hexContent(rendered, decoded);
      break;
  }
  return rendered;
}

BodyViewer::BodyViewer(QWidget* parent) : BodyViewer(Limits{}, parent) {}

BodyViewer::BodyViewer(Limits limits, QWidget* parent) : QWidget(parent), limits_(limits) {
  setObjectName("bodyViewer");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  selector_ = new QTabBar;
  selector_->setObjectName("bodyModes");
  selector_->setDrawBase(false);
  selector_->setExpanding(false);
  selector_->setDocumentMode(true);
  selector_->setAccessibleName("View");
  // Each tab's data holds its Mode as an int. rebuildingSelector_ mutes the signal while tabs are
  // removed and re-added, and index -1 appears when the bar empties.
  connect(selector_, &QTabBar::currentChanged, this, [this](int index) {
    if (rebuildingSelector_ || index < 0) return;
    changeMode(static_cast<Mode>(selector_->tabData(index).toInt()));
  });
  layout->addWidget(selector_, 0, Qt::AlignLeft);
  contentArea_ = new QWidget;
  auto* contentLayout = new QVBoxLayout(contentArea_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(contentArea_, 1);
  cutNote_ = new QLabel;
  cutNote_->setObjectName("cutNote");
  cutNote_->setFont(Fonts::caption());
  cutNote_->hide();
  layout->addWidget(cutNote_);
  placeholder_ = new QLabel;
  placeholder_->setObjectName("bodyPlaceholder");
  placeholder_->setFont(Fonts::rowSub());
  QPalette palette = placeholder_->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  placeholder_->setPalette(palette);
  layout->addWidget(placeholder_);
  layout->addStretch(0);
  showPlaceholder("No body");
}

BodyViewer::~BodyViewer() = default;

void BodyViewer::setFillsHeight(bool fills) {
  fillsHeight_ = fills;
  if (auto* block = qobject_cast<CodeBlock*>(content_)) block->setFillsHeight(fills);
  if (auto* tree = qobject_cast<JSONTreeView*>(content_)) {
    tree->setMaximumHeight(fills ? QWIDGETSIZE_MAX : treeMaxHeight);
  }
}

// Hides the tabs, the content and the cut note, so only the placeholder text is visible.
void BodyViewer::showPlaceholder(const QString& text) {
  selector_->hide();
  contentArea_->hide();
  cutNote_->hide();
  placeholder_->setText(text);
  placeholder_->show();
}

void BodyViewer::setBody(std::optional<std::string> data, std::optional<BodyRef> ref,
                         std::optional<std::string> contentType) {
  // Every call bumps the generation. Analysis and render callbacks from older bodies then fail
  // their checks in analysisReady and renderResolved and are dropped.
  uint64_t generation = ++generation_;
  ready_ = false;
  // Missing or empty data settles synchronously and emits ready at once.
  if (!data || data->empty()) {
    analysis_.reset();
    showingBody_ = false;
    showPlaceholder("No body");
    ready_ = true;
    emit ready();
    return;
  }
  // "Reading the body…" appears only when no body is on screen; a body already shown stays visible
  // while the next one is analysed.
  if (!showingBody_) showPlaceholder(QStringLiteral("Reading the body\u2026"));
  runInBackground(
      this,
      [data = std::move(data), ref = std::move(ref), contentType = std::move(contentType),
       limits = limits_]() {
        // Everything is captured by value, including a copy of the limits, so the worker reads no
        // member state.
        return std::make_shared<const Analysis>(analyze(data, ref, contentType, limits));
      },
      [this, generation](std::shared_ptr<const Analysis> analysis) {
        analysisReady(generation, std::move(analysis));
      });
}

void BodyViewer::analysisReady(uint64_t generation, std::shared_ptr<const Analysis> analysis) {
  if (generation != generation_) return;
  // A body that decompresses to nothing is treated as no body.
  if (analysis->decoded.empty()) {
    analysis_.reset();
    showingBody_ = false;
    showPlaceholder("No body");
    ready_ = true;
    emit ready();
    return;
  }
  analysis_ = std::move(analysis);
  // The mode is reset only when a body replaces the placeholder. When one body replaces another,
  // mode_ is kept and resolvedMode adapts it to what the new body offers.
  bool appearing = !showingBody_;
  showingBody_ = true;
  if (appearing) {
    // A body that appears opens in the first mode offered for its kind.
    Mode first = analysis_->available.front();
    if (first != mode_) {
      mode_ = first;
      Telemetry::log(AnalyticsEvent::bodyViewerModeChanged(analyticsMode(first)));
    }
  }
  rebuildSelector();
  renderResolved();
}

std::vector<BodyViewer::Mode> BodyViewer::available() const {
  return analysis_ ? analysis_->available : std::vector<Mode>{};
}

// mode_ when the current body offers it, otherwise the first offered. For example, mode_ tree with
// an XML body offering pretty/raw/hex resolves to pretty. mode_ is left as tree, so a later JSON
// body opens in tree again.
std::optional<BodyViewer::Mode> BodyViewer::resolvedMode() const {
  if (!analysis_) return std::nullopt;
  const auto& modes = analysis_->available;
  return std::find(modes.begin(), modes.end(), mode_) != modes.end() ? mode_ : modes.front();
}

// Tells the "No body" placeholder apart from "Reading the body…", which also has no analysis.
bool BodyViewer::showsNoBody() const { return !analysis_ && placeholder_->text() == "No body"; }

// Needs analysis_ to be set, since it dereferences resolvedMode.
void BodyViewer::rebuildSelector() {
  rebuildingSelector_ = true;
  while (selector_->count() > 0) selector_->removeTab(0);
  Mode resolved = *resolvedMode();
  for (Mode mode : analysis_->available) {
    int index = selector_->addTab(title(mode));
    selector_->setTabData(index, static_cast<int>(mode));
    if (mode == resolved) selector_->setCurrentIndex(index);
  }
  rebuildingSelector_ = false;
}

// Goes through the tab bar when the mode has a tab, so the selection and mode_ change together via
// currentChanged. Otherwise it remembers the mode directly for a later body that offers it.
void BodyViewer::setMode(Mode mode) {
  for (int index = 0; index < selector_->count(); ++index) {
    if (selector_->tabData(index).toInt() == static_cast<int>(mode)) {
      selector_->setCurrentIndex(index);
      return;
    }
  }
  changeMode(mode);
}

// Telemetry is logged only on an actual change. With no analysis the mode is just remembered.
void BodyViewer::changeMode(Mode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  Telemetry::log(AnalyticsEvent::bodyViewerModeChanged(analyticsMode(mode)));
  if (analysis_) {
    ready_ = false;
    renderResolved();
  }
}

void BodyViewer::renderResolved() {
  // Snapshots the generation and mode. The callback discards the result if the body changed, the
  // analysis was cleared, or another mode was chosen meanwhile, so a slow render never overwrites
  // a newer one.
  uint64_t generation = generation_;
  Mode mode = *resolvedMode();
  runInBackground(
      this,
      [analysis = analysis_, mode, limits = limits_] { return render(*analysis, mode, limits); },
      [this, generation, mode](Rendered rendered) {
        if (generation != generation_ || !analysis_ || mode != *resolvedMode()) return;
        showRendered(std::move(rendered));
      });
}

void BodyViewer::showRendered(Rendered rendered) {
  // The old widget is hidden and deleted later rather than at once.
  if (content_) {
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  cutNote_->hide();
  if (rendered.text) {
    auto* block = new CodeBlock(*rendered.text, rendered.numbered, codeMaxHeight);
    block->setFillsHeight(fillsHeight_);
    if (rendered.mode == Mode::hex) block->setFitsLines(true);
    content_ = block;
    // Compares the UTF-8 size of the text shown with the full size. If the text was cut at
    // maxShownTextBytes, the note names both sizes, after any pretty-printing note and joined to
    // it by a space.
    auto shown = static_cast<int64_t>(rendered.text->toUtf8().size());
    QStringList notes;
    if (rendered.note) notes << *rendered.note;
    if (rendered.fullTextBytes > shown) {
      notes << QStringLiteral("Showing the first %1 of %2.")
                   .arg(QString::fromStdString(DisplayFormat::byteCount(shown)),
                        QString::fromStdString(DisplayFormat::byteCount(rendered.fullTextBytes)));
    }
    if (!notes.isEmpty()) {
      cutNote_->setText(notes.join(' '));
      cutNote_->show();
    }
  } else if (rendered.mode == Mode::tree) {
    auto* tree = new JSONTreeView;
    if (rendered.tree) tree->setDocument(rendered.tree);
    tree->setMaximumHeight(fillsHeight_ ? QWIDGETSIZE_MAX : treeMaxHeight);
    content_ = tree;
  } else if (rendered.mode == Mode::fields) {
    // The table is as tall as its rows; the viewer scrolls it.
    auto* scroll = new QScrollArea;
    scroll->setObjectName("fieldsScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new FormFieldsTable(rendered.fields));
    column->addStretch(1);
    scroll->setWidget(holder);
    // When not filling the height, the scroll area sizes itself to the table's contents.
    if (!fillsHeight_) scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    content_ = scroll;
  } else if (rendered.image) {
    auto* preview = new QWidget;
    preview->setObjectName("imagePreview");
    auto* layout = new QVBoxLayout(preview);
    layout->setSpacing(6);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QLabel;
    picture->setObjectName("imagePicture");
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 10px;").arg(Palette::surfaceHi().name()));
    QPixmap pixmap = QPixmap::fromImage(*rendered.image);
    // Images are only ever scaled down; the caption below still reports the original pixel
    // dimensions.
    if (pixmap.height() > imageMaxHeight) {
      pixmap = pixmap.scaledToHeight(imageMaxHeight, Qt::SmoothTransformation);
    }
    picture->setPixmap(pixmap);
    layout->addWidget(picture);
    auto* caption = new QLabel(
        QStringLiteral("%1 x %2").arg(rendered.image->width()).arg(rendered.image->height()));
    caption->setObjectName("imageSize");
    caption->setFont(Fonts::monoSmall());
    caption->setAlignment(Qt::AlignCenter);
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, Palette::textDim());
    caption->setPalette(palette);
    layout->addWidget(caption);
    layout->addStretch(1);
    content_ = preview;
  }
  placeholder_->hide();
  selector_->show();
  contentArea_->show();
  // A hex dump that falls back from an unreadable image arrives as text, so it takes the first
  // branch; content_ stays null only for an empty render.
  if (content_) contentArea_->layout()->addWidget(content_);
  ready_ = true;
  emit ready();
}

}  // namespace wirelark
