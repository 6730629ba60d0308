#pragma once

#include <QAbstractButton>
#include <QString>
#include <functional>
#include <optional>

namespace wirelark {

// The large call to action: a full-width, rounded button with a top-to-bottom gradient, green to
// start something, red to stop it, with a white symbol and title.
class PrimaryButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Role { go, stop };

  PrimaryButton(const QString& title, const std::optional<QString>& systemImage, Role role,
                std::function<void()> action, QWidget* parent = nullptr);

  Role role() const { return role_; }
  std::optional<QString> systemImage() const { return systemImage_; }
  // The gradient's top and bottom colours for a role.
  static std::pair<QColor, QColor> gradient(Role role);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QString> systemImage_;
  Role role_;
};

}  // namespace wirelark
