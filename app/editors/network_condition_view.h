#pragma once

#include <QAbstractSpinBox>
#include <QLabel>
#include <QPushButton>
#include <span>

#include "app/editors/pattern_list_editor.h"
#include "app/editors/rule_editor_kit.h"
#include "shared/rules/network_condition.h"

namespace wirelark {

class RulesDocument;

// One built-in throttling preset as a radio row.
class PresetRow : public QPushButton {
 public:
  explicit PresetRow(const NetworkPreset& preset, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool isSelected() const { return isChecked(); }
  QString figures() const { return figures_->text(); }
  const NetworkPreset& preset() const { return preset_; }

  // A button sizes itself by its text, which this one has none of: the row's labels decide, with
  // the detail line's height for the width the row is given.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  // The screen marks the selected preset from the rules; a click only asks for it. Left to
  // itself the button would uncheck the selected row when it is clicked again.
  void nextCheckState() override {}

 private:
  static constexpr int minimumRowHeight = 44;
  NetworkPreset preset_;
  QLabel* radio_;
  QLabel* title_;
  QLabel* figures_;
};

// The arrows of a stepper: each step walks a fixed ladder of values, never a fixed increment.
class LadderSpinBox : public QAbstractSpinBox {
  Q_OBJECT

 public:
  explicit LadderSpinBox(std::span<const int64_t> ladder, QWidget* parent = nullptr);
  // The next ladder value strictly above (the top when there is none), and strictly below (0
  // when there is none).
  static int64_t stepUp(std::span<const int64_t> ladder, int64_t value);
  static int64_t stepDown(std::span<const int64_t> ladder, int64_t value);

  void setValue(int64_t value) { value_ = value; }
  int64_t value() const { return value_; }
  void stepBy(int steps) override;

 signals:
  void stepped(qint64 value);

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

 private:
  std::span<const int64_t> ladder_;
  int64_t value_ = 0;
};

// A rate in kbit/s with its readable value and a stepper over the rate ladder.
class RateStepper : public QWidget {
  Q_OBJECT

 public:
  static constexpr int64_t ladder[] = {0,    50,   100,  240,   500,   780,   1000,
                                       2000, 4000, 6000, 12000, 25000, 50000, 100000};
  explicit RateStepper(const QString& title, QWidget* parent = nullptr);
  void show(int64_t kbps);
  LadderSpinBox* spinBox() const { return spin_; }
  QString valueText() const { return value_->text(); }

 signals:
  void stepped(qint64 kbps);

 private:
  QString title_;
  QLabel* value_;
  LadderSpinBox* spin_;
};

// The added latency in milliseconds with a stepper over the latency ladder.
class LatencyStepper : public QWidget {
  Q_OBJECT

 public:
  static constexpr int64_t ladder[] = {0, 20, 50, 70, 100, 200, 400, 500, 800, 1200, 2000};
  explicit LatencyStepper(QWidget* parent = nullptr);
  void show(int64_t milliseconds);
  LadderSpinBox* spinBox() const { return spin_; }
  QString valueText() const { return value_->text(); }

 signals:
  void stepped(qint64 milliseconds);

 private:
  QLabel* value_;
  LadderSpinBox* spin_;
};

// The Network Condition screen: throttling on or off, presets, fine tuning and the hosts it
// applies to.
class NetworkConditionView : public RuleScreen {
  Q_OBJECT

 public:
  explicit NetworkConditionView(RulesDocument& document, QWidget* parent = nullptr);

  QCheckBox* throttleToggle() const { return toggle_; }
  QLabel* statusLine() const { return status_; }
  QWidget* sections() const { return sections_; }
  PresetRow* presetRow(const QString& id) const;
  RateStepper* downloadStepper() const { return download_; }
  RateStepper* uploadStepper() const { return upload_; }
  LatencyStepper* latencyStepper() const { return latency_; }
  QLabel* customNote() const { return customNote_; }
  QLabel* applyLine() const { return applyLine_; }
  PatternListEditor* hostList() const { return hosts_; }

 private:
  void refresh();
  void edit(const std::function<void(NetworkCondition&)>& change);

  QCheckBox* toggle_;
  QLabel* status_;
  QWidget* sections_;
  std::vector<PresetRow*> presets_;
  RateStepper* download_;
  RateStepper* upload_;
  LatencyStepper* latency_;
  QLabel* customNote_;
  QLabel* applyLine_;
  PatternListEditor* hosts_;
};

}  // namespace wirelark
