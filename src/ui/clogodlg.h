#pragma once
// The status bar along the top of a gate panel: property button, mode text, link to the
// maker's home page and the LED of the messenger link. Orange in client mode, yellow in server.

#include <QColor>
#include <QCoreApplication>
#include <QString>
#include <QWidget>
#include <vector>

#include "ui/cled.h"

class QLabel;
class QPushButton;

class CLogoDlgListener {
 public:
  virtual void onPropaty() = 0;

 protected:
  ~CLogoDlgListener() = default;
};

class CLogoDlg : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(CLogoDlg)

 public:
  static constexpr int kTemplateWidth = 216;
  static constexpr int kTemplateHeight = 13;
  static QColor clientColor() { return QColor(253, 140, 2); }
  static QColor serverColor() { return QColor(255, 255, 0); }
  static QColor ledCellColor() { return QColor(255, 255, 180); }
  static QColor textColor() { return QColor(0, 0, 0); }
  static QColor linkColor() { return QColor(0, 0, 160); }

  explicit CLogoDlg(QWidget* parent = nullptr);
  ~CLogoDlg() override;

  void addListener(CLogoDlgListener* listener) { listeners_.push_back(listener); }
  void setClientMode(int port);
  void setServerMode(int port);
  // Local connections the gateway carries now, shown with the mode in place of the port (none:
  // the mode and the port).
  void setConnectionCount(int connections);

  CLed& led() { return *led_; }
  QPushButton* propatyButton() { return propaty_; }
  QString modeText() const { return modeText_; }
  int clientMode() const { return clientMode_; }
  QColor backgroundColor() const { return clientMode_ ? clientColor() : serverColor(); }
  // The template's own size, in pixels of its font.
  QSize templateSize() const;
  // The link's click: opens the home page.
  void onLinkClicked();
  void onPropatyClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutControls();
  void setModeText(const QString& text);
  void showModeText();

  CLed* led_;
  QPushButton* propaty_;
  QLabel* mode_;
  QLabel* link_;
  QString modeText_;
  QString baseModeText_;
  int connections_ = 0;
  std::vector<CLogoDlgListener*> listeners_;
  int clientMode_ = 0;
};
