#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <string_view>

namespace wirelark {

// A warning strip across the top of a column: an orange symbol, a headline with a detail line
// under it, and the buttons that fix what it warns about. Hidden (taking no space) when its
// condition does not hold.
class Banner : public QWidget {
  Q_OBJECT

 public:
  Banner(std::string_view symbol, const QString& headline, const QString& detail,
         QWidget* parent = nullptr);

  // Buttons appear in the order they are added; a prominent one is the default action.
  QPushButton* addButton(const QString& title, bool prominent);
  QString headline() const { return headline_->text(); }
  QString detail() const { return detail_->text(); }
  void setDetail(const QString& detail) { detail_->setText(detail); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* headline_;
  QLabel* detail_;
  QWidget* buttons_;
};

}  // namespace wirelark
