/*
 * Runs the desktop chores the screens share. `saveData` shows Qt's own non-modal save dialog and,
 * on confirmation, calls `produce` and `writeFile` on a worker, then reports to `done` on the main
 * thread. `shareFile` wraps `saveData` with a `produce` that reads an existing file. `writeFile`
 * replaces the target in one step through `QSaveFile`, restricted to the owner before any byte is
 * written.
 */
#include "app/shell/platform.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QSaveFile>
#include <QStandardPaths>

#include "app/shell/background.h"

namespace wirelark {

namespace {

SaveOutcome writeFile(const QString& path, const std::optional<QByteArray>& bytes) {
  // Starts as saved at `path` with no error; only the failure branches below change it.
  SaveOutcome outcome{SaveOutcome::Result::saved, path, {}};
  // When `produce` answered nothing, no file is opened at all, so an existing file is left
  // untouched.
  if (!bytes) {
    outcome.result = SaveOutcome::Result::nothingToWrite;
    return outcome;
  }
  QSaveFile file(path);
  // Exports hold captured traffic (cookies, tokens): this user's only, from before any byte.
  bool ok = file.open(QIODevice::WriteOnly) && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) == 0 &&
            file.write(*bytes) == bytes->size() && file.commit();
  // Any failing step (open, chmod, a short write or the commit) lands here. `cancelWriting` drops
  // the temporary file, so the target keeps its previous content.
  if (!ok) {
    outcome.result = SaveOutcome::Result::writeFailed;
    outcome.error = file.errorString();
    file.cancelWriting();
  }
  return outcome;
}

}  // namespace

QString Platform::documentsFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // An empty location, or one that does not exist on disk, falls back to the home directory.
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  return folder;
}

QFileDialog* Platform::saveData(QWidget* parent, const QString& suggestedName, Produce produce,
                                Done done) {
  auto* dialog = new QFileDialog(parent);
  dialog->setObjectName("saveDialog");
  // The dialog deletes itself on close, so the returned pointer is only valid until then.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // Qt's own dialog: it is the same on every desktop and its confirmation is ours to handle.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(Qt::NonModal);
  // Started from the user's documents, not from wherever the program happened to be started.
  dialog->setDirectory(documentsFolder());
  dialog->selectFile(suggestedName);
  // `produce` and `done` live in one shared pair, so the finished handler and the worker task can
  // both still reach them after the dialog is gone.
  auto shared = std::make_shared<std::pair<Produce, Done>>(std::move(produce), std::move(done));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, shared](int result) {
    auto files = dialog->selectedFiles();
    // A rejected dialog or an empty selection reports a default `SaveOutcome`, which is
    // `cancelled` with an empty path.
    if (result != QDialog::Accepted || files.isEmpty()) {
      if (shared->second) shared->second(SaveOutcome{});
      return;
    }
    QString path = files.front();
    // The worker outlives the dialog, so the outcome is delivered through the application.
    runInBackground(
        QCoreApplication::instance(), [shared, path] { return writeFile(path, shared->first()); },
        [shared](SaveOutcome outcome) {
          if (shared->second) shared->second(outcome);
        });
  });
  dialog->show();
  return dialog;
}

QFileDialog* Platform::shareFile(const QString& path, QWidget* parent, Done done) {
  return saveData(
      parent, QFileInfo(path).fileName(),
      [path]() -> std::optional<QByteArray> {
        QFile source(path);
        // An unreadable source yields nothing, which `writeFile` reports as `nothingToWrite`.
        if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
        return source.readAll();
      },
      std::move(done));
}

void Platform::copy(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  // Ownership of the `QMimeData` passes to the clipboard, so it is not deleted here.
  QGuiApplication::clipboard()->setMimeData(data);
}

QSizeF Platform::pixelSize(const QImage& image) { return QSizeF(image.size()); }

std::optional<QSizeF> Platform::pixelSize(const QByteArray& encoded) {
  QBuffer buffer;
  buffer.setData(encoded);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  // `QImageReader::size` is invalid when the format is unknown or cannot report a size from its
  // header; that case answers none.
  if (!size.isValid()) return std::nullopt;
  return QSizeF(size);
}

}  // namespace wirelark
