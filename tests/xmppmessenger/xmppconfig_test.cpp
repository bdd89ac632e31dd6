#include "xmppconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/bus_fixture.h"

namespace xmpp {
namespace {

class XmppConfigTest : public ::testing::Test {
 protected:
  // Overwrites any file of the same name, so a test that loops over cases sees just the current
  // text.
  std::string write(const std::string& text, const std::string& name = "x.ini") {
    std::string path = dir_.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  testsupport::TempDesktop dir_;
};

TEST_F(XmppConfigTest, ReadsEveryKeyInAnyCase) {
  write("-----BEGIN CERTIFICATE-----\n", "ca.pem");
  std::string path = write(
      "[xmpp]\n"
      "jid = Alice@A.Example\n"
      "PasswordFile = secret\n"
      "SERVER = 10.0.0.3\n"
      "port = 5300\n"
      "TLS = Direct\n"
      "CAFILE = ca.pem\n"
      "RESOURCE = laptop\n"
      "SUBSCRIBE = bob@b.example, Carol@C.example  dave@d.example\n"
      "ACCEPT = erin@e.example\n"
      "DESKTOP = desk\n"
      "CONTROL = /run/x.ctl\n"
      "PINGSECONDS = 5\n"
      "RESUMESECONDS = 0\n"
      "WINDOW = 16\n"
      "SOCKS5BUFFER = 262144\n"
      "BYTESTREAMS = Proxy, ibb\n"
      "PROXY = proxy.a.example\n"
      "DIRECTADDRESS = 192.0.2.7\n"
      "AllowPlain = 1\n"
      "LOCALSTREAMHOSTS = 1\n");
  XmppConfig c;
  std::string error;
  ASSERT_EQ(1, loadXmppConfig(path, &c, &error)) << error;
  EXPECT_EQ("alice@a.example", c.jid);
  EXPECT_EQ(dir_.dir() + "/secret", c.passwordFile);
  EXPECT_EQ("10.0.0.3", c.server);
  EXPECT_EQ(5300, c.port);
  EXPECT_EQ(TlsMode::kDirect, c.tls);
  EXPECT_EQ(dir_.dir() + "/ca.pem", c.caFile);
  EXPECT_EQ("laptop", c.resource);
  EXPECT_EQ((std::vector<std::string>{"bob@b.example", "carol@c.example", "dave@d.example"}),
            c.subscribe);
  EXPECT_EQ(std::vector<std::string>{"erin@e.example"}, c.accept);
  EXPECT_EQ(dir_.dir() + "/desk", c.desktop);
  EXPECT_EQ("/run/x.ctl", c.control);
  EXPECT_EQ(5, c.pingSeconds);
  EXPECT_EQ(0, c.resumeSeconds);
  EXPECT_EQ(16, c.window);
  EXPECT_EQ(262144, c.socketBuffer);
  EXPECT_TRUE(c.serverGiven);
  EXPECT_TRUE(c.tlsGiven);
  EXPECT_EQ((std::vector<std::string>{"proxy", "ibb"}), c.bytestreams);
  EXPECT_EQ("proxy.a.example", c.proxy);
  EXPECT_EQ("192.0.2.7", c.directAddress);
  EXPECT_TRUE(c.allowPlain);
  EXPECT_TRUE(c.localStreamhosts);
}

// SERVER or PORT name the place to connect to; then no service records are looked up.
TEST_F(XmppConfigTest, PortAloneNamesThePlaceToo) {
  XmppConfig c;
  std::string error;
  ASSERT_EQ(1,
            loadXmppConfig(write("[XMPP]\nJID = alice@a.example\nPASSWORDFILE = /p\nPORT = 5999\n"),
                           &c, &error))
      << error;
  EXPECT_TRUE(c.serverGiven);
  EXPECT_EQ("a.example", c.server);
  EXPECT_EQ(5999, c.port);
}

TEST_F(XmppConfigTest, DefaultsFollowTheJid) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  std::string path = write("[XMPP]\nJID = alice@a.example\nPASSWORDFILE = /p\n");
  XmppConfig c;
  std::string error;
  ASSERT_EQ(1, loadXmppConfig(path, &c, &error)) << error;
  EXPECT_EQ("a.example", c.server);
  EXPECT_EQ(5222, c.port);
  EXPECT_EQ(TlsMode::kStartTls, c.tls);
  EXPECT_EQ("", c.caFile);
  EXPECT_EQ("pontra", c.resource);
  EXPECT_EQ("", c.desktop);
  EXPECT_EQ("/run/user/4242/pontra/xmppmessenger.ctl", c.control);
  EXPECT_EQ(30, c.pingSeconds);
  EXPECT_EQ(300, c.resumeSeconds);
  EXPECT_EQ(64, c.window);
  EXPECT_EQ(0, c.socketBuffer);
  EXPECT_FALSE(c.serverGiven);  // the DNS service records are looked up
  EXPECT_FALSE(c.tlsGiven);
  EXPECT_EQ((std::vector<std::string>{"direct", "proxy", "ibb"}), c.bytestreams);
  EXPECT_EQ("", c.proxy);
  EXPECT_EQ("", c.directAddress);
  EXPECT_FALSE(c.allowPlain) << "the password goes to no server unless the user says so";
  EXPECT_FALSE(c.localStreamhosts);
  // Direct TLS has its own port unless one is given.
  path = write("[XMPP]\nJID = alice@a.example\nPASSWORDFILE = /p\nTLS = direct\n");
  ASSERT_EQ(1, loadXmppConfig(path, &c, &error)) << error;
  EXPECT_EQ(5223, c.port);
}

TEST_F(XmppConfigTest, BadValuesNameTheirKey) {
  const std::string base = "[XMPP]\nJID = alice@a.example\nPASSWORDFILE = /p\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[XMPP]\nPASSWORDFILE = /p\n", "JID: missing"},
      {"[XMPP]\nJID = alice\nPASSWORDFILE = /p\n", "JID: 'alice' is not a bare JID"},
      {"[XMPP]\nJID = alice@a.example/home\nPASSWORDFILE = /p\n", "JID: 'alice@a.example/home'"},
      {"[XMPP]\nJID = " + std::string(40, 'a') + "@a.example\nPASSWORDFILE = /p\n",
       "JID: '" + std::string(40, 'a') + "@a.example' is longer than 49 bytes"},
      {"[XMPP]\nJID = alice@a.example\n", "PASSWORDFILE: missing"},
      {base + "PORT = 0\n", "PORT: '0' is not a whole number from 1 to 65535"},
      {base + "PORT = 70000\n", "PORT: '70000'"},
      {base + "PORT = 52x\n", "PORT: '52x'"},
      {base + "TLS = none\n", "TLS: 'none' is neither starttls nor direct"},
      {base + "CAFILE = nothere.pem\n", "CAFILE: cannot read"},
      {base + "RESOURCE = a b\n", "RESOURCE: 'a b'"},
      {base + "SUBSCRIBE = bob@b.example, bob\n", "SUBSCRIBE: 'bob' is not a bare JID"},
      {base + "ACCEPT = @x\n", "ACCEPT: '@x'"},
      {base + "SERVER = bad host!\n", "SERVER: 'bad host!'"},
      {base + "PINGSECONDS = 0\n", "PINGSECONDS: '0'"},
      {base + "RESUMESECONDS = -1\n", "RESUMESECONDS: '-1'"},
      {base + "WINDOW = 65\n", "WINDOW: '65'"},
      {base + "SOCKS5BUFFER = 100\n", "SOCKS5BUFFER: '100' is below 4096"},
      {base + "SOCKS5BUFFER = 99999999\n", "SOCKS5BUFFER: '99999999'"},
      {base + "CONTROL = /" + std::string(120, 'c') + "\n", "CONTROL: the socket path"},
      {base + "BYTESTREAMS = direct, socks\n", "BYTESTREAMS: 'socks' is not direct, proxy or ibb"},
      {base + "BYTESTREAMS = ibb,ibb\n", "BYTESTREAMS: 'ibb' twice"},
      {base + "BYTESTREAMS = ,\n", "BYTESTREAMS: '' is not direct"},
      {base + "PROXY = proxy.a.example/res\n", "PROXY: 'proxy.a.example/res' is not a JID"},
      {base + "DIRECTADDRESS = host.example\n", "DIRECTADDRESS: 'host.example' is not an IPv4"},
      {base + "ALLOWPLAIN = yes\n", "ALLOWPLAIN: 'yes' is not a whole number from 0 to 1"},
      {base + "LOCALSTREAMHOSTS = 2\n", "LOCALSTREAMHOSTS: '2' is not a whole number from 0 to 1"},
  };
  for (const Case& c : cases) {
    XmppConfig config;
    std::string error;
    EXPECT_EQ(0, loadXmppConfig(write(c.text), &config, &error)) << c.text;
    EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.text << " gave: " << error;
  }
  XmppConfig config;
  std::string error;
  EXPECT_EQ(0, loadXmppConfig(dir_.dir() + "/none.ini", &config, &error));
  EXPECT_EQ(0u, error.rfind("cannot read config file " + dir_.dir() + "/none.ini", 0)) << error;
}

// XDG_CONFIG_HOME wins when it is set; without it the path falls back to .config under HOME.
TEST_F(XmppConfigTest, DefaultConfigFollowsXdg) {
  ::setenv("XDG_CONFIG_HOME", "/etc/xdgtest", 1);
  EXPECT_EQ("/etc/xdgtest/pontra/xmppmessenger.ini", defaultConfigPath());
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/home/someone/.config/pontra/xmppmessenger.ini", defaultConfigPath());
}

class PasswordFileTest : public XmppConfigTest {
 protected:
  // The mode is set with chmod after writing, so the umask of the test run has no influence on it.
  std::string make(const std::string& text, mode_t mode) {
    std::string path = write(text, "pw");
    EXPECT_EQ(0, ::chmod(path.c_str(), mode));
    return path;
  }
};

// One line ending, \n or \r\n, is removed and a missing one is accepted, while spaces inside the
// password stay.
TEST_F(PasswordFileTest, TakesOneLineFromAFileOnlyTheUserCanRead) {
  struct Case {
    std::string text;
    std::string password;
  } cases[] = {
      {"s3cret\n", "s3cret"}, {"two words\r\n", "two words"}, {"no newline", "no newline"}};
  for (const Case& c : cases) {
    std::string password, error;
    ASSERT_EQ(1, readPasswordFile(make(c.text, 0600), &password, &error)) << error;
    EXPECT_EQ(c.password, password);
  }
  std::string password, error;
  // Read-only for the owner is enough. This case comes last because an ordinary user could not
  // write the file again afterwards.
  EXPECT_EQ(1, readPasswordFile(make("x\n", 0400), &password, &error)) << error;
}

TEST_F(PasswordFileTest, RefusesFilesOthersCanReadAndSaysWhyButNotThePassword) {
  struct Case {
    std::string text;
    mode_t mode;
    const char* why;
  } cases[] = {
      {"hunter2\n", 0640, "group or others can read it (mode 0640)"},
      {"hunter2\n", 0604, "group or others can read it (mode 0604)"},
      {"hunter2\n", 0644, "chmod 600"},
      // Whoever may write it may put in a password of their own, for a server of their own.
      {"hunter2\n", 0620, "group or others can write it (mode 0620)"},
      {"hunter2\n", 0602, "group or others can write it (mode 0602)"},
      {"\n", 0600, "empty"},
      {"hunter2\nmore\n", 0600, "more than one line"},
  };
  for (const Case& c : cases) {
    std::string password, error;
    std::string path = make(c.text, c.mode);
    EXPECT_EQ(0, readPasswordFile(path, &password, &error)) << c.why;
    EXPECT_EQ(0u, error.rfind("PASSWORDFILE: " + path + ": ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find(c.why)) << error;
    EXPECT_EQ(std::string::npos, error.find("hunter2")) << error;
    EXPECT_TRUE(password.empty());
  }
  std::string password, error;
  EXPECT_EQ(0, readPasswordFile(dir_.dir(), &password, &error));
  EXPECT_NE(std::string::npos, error.find("not a regular file"));
  EXPECT_EQ(0, readPasswordFile(dir_.dir() + "/missing", &password, &error));
  EXPECT_NE(std::string::npos, error.find("No such file"));
  // A FIFO would block the open until someone writes to it: start-up must not hang there.
  std::string fifo = dir_.dir() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  auto read = std::async(std::launch::async, [&] {
    std::string p, e;
    int rc = readPasswordFile(fifo, &p, &e);
    return std::make_pair(rc, e);
  });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO hangs";
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go on
    read.wait();
    if (writer >= 0) ::close(writer);
  } else {
    auto [rc, why] = read.get();
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos, why.find("not a regular file")) << why;
  }
  if (::getuid() == 0) {
    std::string path = make("hunter2\n", 0600);
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    EXPECT_EQ(0, readPasswordFile(path, &password, &error));
    EXPECT_NE(std::string::npos, error.find("belongs to another user"));
  }
}

TEST_F(XmppConfigTest, TheControlFolderIsMadePrivateAndAnOpenOneRefused) {
  std::string socket = dir_.dir() + "/run/pontra/xmppmessenger.ctl";
  std::string error;
  ASSERT_EQ(1, prepareControlFolder(socket, &error)) << error;
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_.dir() + "/run/pontra").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, ::chmod((dir_.dir() + "/run/pontra").c_str(), 0777));
  EXPECT_EQ(0, prepareControlFolder(socket, &error));
  EXPECT_EQ(0u, error.rfind("CONTROL: ", 0)) << error;
  // A folder above it that group or others could change is refused too, before anything is made.
  ASSERT_EQ(0, ::chmod((dir_.dir() + "/run").c_str(), 0775));
  std::string other = dir_.dir() + "/run/other/xmppmessenger.ctl";
  EXPECT_EQ(0, prepareControlFolder(other, &error));
  EXPECT_EQ("CONTROL: control folder " + dir_.dir() + "/run/other cannot be used: " + dir_.dir() +
                "/run above it is writable by group or others (mode 0775)",
            error);
  EXPECT_FALSE(std::filesystem::exists(dir_.dir() + "/run/other"));
}

// An empty string means refused. A resource, a space, a missing part and even a trailing newline
// all lead to it, so nothing is trimmed or cut off to make a bad JID fit.
TEST(BareJid, IsNormalisedOrRefused) {
  EXPECT_EQ("alice@a.example", normalizeBareJid("Alice@A.EXAMPLE"));
  for (const char* bad :
       {"", "alice", "@a.example", "alice@", "alice@a.example/r", "a b@c.d", "alice@a.example\n"})
    EXPECT_EQ("", normalizeBareJid(bad)) << bad;
}

}  // namespace
}  // namespace xmpp
