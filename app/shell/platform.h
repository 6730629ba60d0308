#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace wirelark {

// The kind of keyboard a rule text field asks for. On a desktop it only hints how the field is
// filled (the rule editors carry it with each field).
enum class PlatformKeyboard { default_, url, numberPad };

// How a save through `Platform::saveData` ended.
struct SaveOutcome {
  enum class Result { saved, cancelled, nothingToWrite, writeFailed };
  Result result = Result::cancelled;
  QString path;   // where the user chose to save
  QString error;  // the file system's message when the write failed

  bool saved() const { return result == Result::saved; }
};

// Small helpers over the desktop that several screens share: handing a file to the user, copying
// a text, reading an image's pixel size. They hold no state.
class Platform {
 public:
  using Produce = std::function<std::optional<QByteArray>()>;
  using Done = std::function<void(const SaveOutcome&)>;

  // Asks where to save, in a free-standing (non-modal) dialog that offers `suggestedName` and may
  // create folders, and returns at once. When the user confirms, `produce` runs on a worker and
  // its bytes replace the chosen file in one step (a failed write leaves an existing file as it
  // was); the file is readable by this user only. `done` runs on the main thread with the
  // outcome, also when the user cancels. Returns the dialog, which deletes itself when closed.
  static QFileDialog* saveData(QWidget* parent, const QString& suggestedName, Produce produce,
                               Done done = {});
  // Where save dialogs start: the user's documents folder when there is one, else home.
  static QString documentsFolder();

  // Lets the user save a copy of the file at `path` (named as it is) through `saveData`; the
  // source stays where it is.
  static QFileDialog* shareFile(const QString& path, QWidget* parent = nullptr, Done done = {});

  // Puts exactly one plain-text string on the clipboard, replacing what was there.
  static void copy(const QString& text);

  // The image's size in pixels (not in device-independent units).
  static QSizeF pixelSize(const QImage& image);
  // The pixel size of an encoded image, read from its header without decoding it; none when the
  // bytes are no image format we can read.
  static std::optional<QSizeF> pixelSize(const QByteArray& encoded);
};

}  // namespace wirelark
