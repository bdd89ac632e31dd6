#pragma once
// xmppmessenger's configuration: one INI section [XMPP] read through the profile API, every
// value checked, and the password file that only the user may read.

#include <string>
#include <vector>

namespace xmpp {

enum class TlsMode { kStartTls, kDirect };

struct XmppConfig {
  std::string path;          // the file read
  std::string jid;           // bare, normalised
  std::string passwordFile;  // absolute
  std::string server;        // host or IPv4 address
  int port = 5222;
  TlsMode tls = TlsMode::kStartTls;
  bool serverGiven = false;  // SERVER or PORT named: no DNS service records are looked up
  bool tlsGiven = false;     // TLS named: only the service records of that kind count
  std::string caFile;        // empty: the system trust store
  std::string resource = "pontra";
  std::vector<std::string> subscribe;  // bare JIDs
  std::vector<std::string> accept;     // bare JIDs
  std::string desktop;                 // empty: the desktop bus's own rule
  std::string control;                 // path of the control socket
  int pingSeconds = 30;
  int resumeSeconds = 300;
  int window = 64;       // the most messages in flight per stream; below it the window adapts
  int socketBuffer = 0;  // SOCKS5 connections' kernel buffers; 0: the kernel's own sizing
  // How streams travel, most wanted first: "direct", "proxy" (SOCKS5) and "ibb".
  std::vector<std::string> bytestreams = {"direct", "proxy", "ibb"};
  std::string proxy;          // a SOCKS5 proxy's JID; empty: found on the server; "none"
  std::string directAddress;  // IPv4 to announce; empty: the XMPP connection's own address
  // PLAIN sign-in (the password itself, inside TLS) when the server offers no SCRAM-SHA-1.
  bool allowPlain = false;
  // A contact's streamhost may be a loopback, link-local or this machine's own address (two
  // messengers on one machine).
  bool localStreamhosts = false;
};

// The handle limit of the gateways: longer bare JIDs cannot be listed.
constexpr std::size_t kMaxHandleBytes = 49;

// $XDG_CONFIG_HOME/pontra/xmppmessenger.ini (~/.config/... when unset).
std::string defaultConfigPath();
// $XDG_RUNTIME_DIR/pontra/xmppmessenger.ctl, else /run/user/<uid>/pontra/..., else
// ~/.cache/pontra/...
std::string defaultControlPath();

// Reads and checks the file. 1, or 0 with a message naming the key (or the file) in *error.
int loadXmppConfig(const std::string& path, XmppConfig* config, std::string* error);

// The normalised bare form of text ("User@Example.COM" -> "user@example.com"); empty when
// text is not a bare JID (user@domain, no resource).
std::string normalizeBareJid(const std::string& text);

// Reads the password: the file must be a regular file of this user that group and others
// can neither read nor write (opened without waiting, so that a FIFO cannot hold start-up). 1, or 0
// with the reason in *error (never the password).
int readPasswordFile(const std::string& path, std::string* password, std::string* error);

// Creates the folder of a control socket path (mode 0700) if missing; refuses one that another
// user owns or that group or others may write. 1, or 0 with *error.
int prepareControlFolder(const std::string& socketPath, std::string* error);

}  // namespace xmpp
