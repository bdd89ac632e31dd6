#pragma once
// What the two gate panels share: the open/close button, the indicators, the selected
// contact, the status line with its timers and the status bar. CClientDlg and CServerDlg add
// what differs between the modes.

#include <QColor>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <string>

#include "ui/clogodlg.h"
#include "ui/cmsg.h"

class CPontraPropaty;
class CPontraForTcpCom;
class QLabel;
class QPushButton;

class CGateDlg : public QWidget, public CLogoDlgListener {
  Q_DECLARE_TR_FUNCTIONS(CGateDlg)

 public:
  static constexpr int kTemplateWidth = 187;
  static constexpr int kTemplateHeight = 41;
  // Control ids of the template, for control().
  static constexpr int kOpenButton = 1021;
  static constexpr int kTcpIndicator = 1002;
  static constexpr int kPeerIndicator = 1003;
  static constexpr int kSelectButton = 1022;
  static constexpr int kUserName = 1009;
  static constexpr int kStatusLine = 1010;

  static QColor backgroundColor() { return QColor(100, 100, 100); }
  static QColor offColor() { return QColor(0, 0, 0); }
  static QColor onColor() { return QColor(0, 255, 0); }
  static QColor warningColor() { return QColor(255, 0, 0); }
  static QColor textColor() { return QColor(255, 255, 255); }

  ~CGateDlg() override;

  void setSettings(CPontraPropaty* settings) { settings_ = settings; }
  void setEngine(CPontraForTcpCom* engine) { engine_ = engine; }
  // Creates the window as a child of parent at (0, 0) with its template size and shows it.
  void createPanel(QWidget* parent);
  void destroyPanel();

  // The main window's calls.
  void changeAttachStatus(int status);
  void updateSelectedUser();
  void setGateState(int open);
  void setThroughput(double sent, double received);
  void openGate();
  void closeGate();
  virtual void OnBselect() = 0;
  virtual void OnBconnect() = 0;
  // CLogoDlgListener
  void onPropaty() override;
  // The mode text of the status bar again, after the entries may have changed.
  void refreshModeText() { setModeText(); }

  // Timer handlers (500 ms, 500 ms, 100 ms).
  void onTimer1();
  virtual void onTimer2() = 0;
  virtual void onTimer3() = 0;
  // The 100 ms timer runs only while its handler has something to do: a wake-up for nothing
  // costs as much as one with work. Again after the settings may have changed.
  void updateTimer3();
  bool timer3Active() const { return timer3_.isActive(); }

  QWidget* control(int id) const;
  // What a control shows (the name field and the status line cut a long text with "…").
  QString controlText(int id) const;
  // The whole name of the selected contact and the whole status text.
  QString selectedUserName() const { return userNameText_; }
  QString statusText() const { return statusFull_; }
  CLogoDlg& statusBar() { return *statusBar_; }
  CMsg& statusLine() { return msg_; }
  int selectedUserState() const { return selectedUserState_; }
  bool timersActive() const;

 protected:
  CGateDlg();
  virtual void setModeText() = 0;
  virtual const char* attachTraceFormat() const = 0;
  virtual bool tcpIndicatorOn() const = 0;
  virtual bool usesTimer3() const = 0;
  // The local indicator's name and state in words, for its tooltip and the accessibility tree.
  virtual QString tcpIndicatorName() const = 0;
  virtual QString tcpIndicatorState() const = 0;
  void setIndicatorTexts(const char* tcpText);
  // The indicators' samples over every entry (all 0 unless attached); the status bar's count.
  void sampleIndicators(bool waiting);
  void applyColors();
  // The button, the buttons it locks and the status line after the gate or its keeping may
  // have changed: a kept gate that shut offers to close it.
  void showGateState();
  void showMessage(const QString& text);
  // The open button shows "open" (the gate is closed).
  bool openCaptionShown() const;
  void selectNext();

  CPontraPropaty* settings_ = nullptr;
  CPontraForTcpCom* engine_ = nullptr;
  int tcpWaiting_ = 0;
  int tcpConnected_ = 0;
  int peerConnected_ = 0;

 private:
  void OnInitDialog();
  void layoutControls();
  // The LED for an attach status; other statuses than 0 to 3 leave it as it is.
  void showAttachStatus(int status);
  // The states of the indicators and the name field in words, beside their colours.
  void describeIndicators();
  void setUserNameText(const QString& name);
  void setStatusText(const QString& text);

  CLogoDlg* statusBar_;
  QPushButton* openButton_;
  QLabel* tcpIndicator_;
  QLabel* peerIndicator_;
  QPushButton* selectButton_;
  QLabel* userName_;
  QLabel* statusText_;
  CMsg msg_;
  int selectedUserState_ = 0;
  // The gate is shut but kept: it opens again by itself.
  bool gateWaits_ = false;
  QString userNameText_;
  QString statusFull_;
  QTimer timer1_;
  QTimer timer2_;
  QTimer timer3_;
};
