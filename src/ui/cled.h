#pragma once
// A static that draws itself as a rounded LED: a white ring around a coloured core.

#include <QColor>
#include <QString>
#include <QWidget>

class CLed : public QWidget {
 public:
  static constexpr int kGreen = 0;
  static constexpr int kBlue = 1;
  static constexpr int kRed = 2;
  static constexpr int kYellow = 3;

  explicit CLed(QWidget* parent = nullptr);
  ~CLed() override;

  // The caller repaints (update()).
  void setState(int state) { state_ = state; }
  int state() const { return state_; }
  // Colour of the core for a state; states outside 0..3 are green.
  static QColor colorOf(int state);
  // Background of the LED's cell, left to the owner; invalid = none.
  void setCellColor(const QColor& color) { cellColor_ = color; }
  // What the LED stands for and its state in words, beside the colour: for its tooltip and the
  // accessibility tree.
  void describe(const QString& name, const QString& state);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int state_ = 0;
  QColor cellColor_;
};
