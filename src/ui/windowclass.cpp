/*
 * Changes the instance part of a window's WM_CLASS property on X11 while keeping the class part.
 * Both parts share one value, so the old one is read back, rebuilt with the new instance and
 * written whole. The result is 1 once the request is sent, and 0 without xcb support or a
 * connection.
 */
#include "ui/windowclass.h"

#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <string>

#ifdef PONTRA_HAS_XCB
#include <xcb/xcb.h>
#endif

namespace ui {

#ifdef PONTRA_HAS_XCB
namespace {

// The class part of the window's WM_CLASS as Qt wrote it; empty when there is none.
std::string currentClass(xcb_connection_t* connection, xcb_window_t id) {
  xcb_get_property_cookie_t cookie =
      xcb_get_property(connection, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return "";
  const char* value = static_cast<const char*>(xcb_get_property_value(reply));
  // The value contains NULs, so it is copied by its length rather than as a C string.
  std::string text(value, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  std::size_t end = text.find('\0');
  if (end == std::string::npos) return "";
  // For app, NUL, Tool, NUL the first NUL is at 3 and the second at 8, so 4 characters from 4 give
  // Tool.
  return text.substr(end + 1, text.find('\0', end + 1) - end - 1);
}

}  // namespace
#endif

int setWindowInstanceName(QWidget& window, const char* instance) {
#ifdef PONTRA_HAS_XCB
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return 0;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return 0;
  xcb_connection_t* connection = x11->connection();
  // winId creates the native window if there is none yet, so this also works before the window is
  // shown.
  auto id = static_cast<xcb_window_t>(window.winId());
  std::string klass = currentClass(connection, id);
  if (klass.empty()) klass = QGuiApplication::applicationName().toStdString();
  // Two NUL-ended strings: instance, then class.
  std::string value = std::string(instance) + '\0' + klass + '\0';
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(value.size()), value.data());
  // xcb queues requests; the flush sends them without waiting for the server's answer.
  xcb_flush(connection);
  return 1;
#else
  (void)window;
  (void)instance;
  return 0;
#endif
}

}  // namespace ui
