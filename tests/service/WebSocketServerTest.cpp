/*
 * Runs the WebSocket server on a thread through the shared fixture and checks with real client
 * sockets what it greets, broadcasts, refuses and logs. A typical test picks a free port, starts
 * the server, connects clients and polls the connection count before it broadcasts, since a
 * broadcast reaches only the connections in the set at that moment. The clients' texts are then
 * read back in order through one helper that turns a close or a timeout into a marker string. Port
 * and interface settings pass through the shared configuration store, which the fixture resets
 * around each test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/LinkTable.h"
#include "tests/service/WebSocketTestSupport.h"

namespace {

using namespace wstest;
using Result = WebSocketClient::Result;

// Reads the next text, or "<closed>" / "<timeout>".
std::string Next(WebSocketClient& c, int timeoutMs = 5000) {
  std::string text;
  switch (c.Read(text, timeoutMs)) {
    case Result::Text: return text;
    case Result::Closed: return "<closed>";
    case Result::Timeout: return "<timeout>";
  }
  // Reached only if Read gives a value outside the three cases; the empty text then matches no
  // expected one.
  return "";
}

class WebSocketServerTest : public WebSocketFixture {};

TEST_F(WebSocketServerTest, GreetingComesFirstThenOneTextPerBroadcast) {
  const int port = FreePort();
  StartServer(port);

  WebSocketClient a, b;
  ASSERT_TRUE(a.Connect(port));
  // The client can be connected before the server has counted it, so without this wait the first
  // broadcast could miss `a`.
  ASSERT_TRUE(WaitUntil([&] { return Server()->ConnectionCount() == 1; }));
  Server()->Broadcast("{\"id\":1}");
  ASSERT_TRUE(b.Connect(port));  // joins between two frames: its first text is still the greeting
  ASSERT_TRUE(WaitUntil([&] { return Server()->ConnectionCount() == 2; }));
  Server()->Broadcast("{\"id\":2}");
  Server()->Broadcast("{\"id\":3}");

  for (const char* expected : {"{\"version\":1}", "{\"id\":1}", "{\"id\":2}", "{\"id\":3}"}) EXPECT_EQ(Next(a), expected);
  for (const char* expected : {"{\"version\":1}", "{\"id\":2}", "{\"id\":3}"}) EXPECT_EQ(Next(b), expected);
  // Nothing more may be queued for `a`. Waiting out the timeout is the passing case here, hence
  // 100 ms and not the default 5 s.
  EXPECT_EQ(Next(a, 100), "<timeout>");
  EXPECT_EQ(Server()->SkippedSends(), 0u);
  EXPECT_NE(LogText().find("[Info] WebSocket server on port " + std::to_string(port) + "\n"), std::string::npos)
      << log.str();
}

TEST_F(WebSocketServerTest, ClosedConnectionsLeaveTheSet) {
  const int port = FreePort();
  StartServer(port);
  EXPECT_TRUE(Server()->HasNoConnections());
  Server()->Broadcast("nobody listens");  // no connection: nothing happens
  {
    // The client lives only in this block. The server notices the lost connection in its own time,
    // so the check after the block polls.
    WebSocketClient a;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return !Server()->HasNoConnections(); }));
    EXPECT_EQ(Server()->ConnectionCount(), 1u);
  }
  EXPECT_TRUE(WaitUntil([&] { return Server()->HasNoConnections(); }));
}

TEST_F(WebSocketServerTest, ClientMessagesChangeNothingAndOversizedOnesCloseOnlyTheirConnection) {
  const int port = FreePort();
  StartServer(port);
  WebSocketClient talker, listener, giant;
  ASSERT_TRUE(talker.Connect(port) && listener.Connect(port) && giant.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return Server()->ConnectionCount() == 3; }));

  talker.SendText("{\"enableGestures\":true}");
  talker.SendText("not json at all");
  // One byte above the limit is the smallest message that must be refused. The greeting went out
  // at connect, so `giant` still reads it before the close.
  giant.SendText(std::string(kWebSocketMaxIncomingMessage + 1, 'x'));
  EXPECT_EQ(Next(giant), "{\"version\":1}");
  EXPECT_EQ(Next(giant), "<closed>");
  EXPECT_TRUE(WaitUntil([&] { return Server()->ConnectionCount() == 2; }));

  Server()->Broadcast("frame");
  for (WebSocketClient* c : {&talker, &listener}) {
    EXPECT_EQ(Next(*c), "{\"version\":1}");
    EXPECT_EQ(Next(*c), "frame");
  }
}

TEST_F(WebSocketServerTest, PortsOutsideTheRangeAreRefused) {
  for (int port : {0, 65536, -1}) {
    SCOPED_TRACE(port);
    log.str("");
    StartServer(port, false);
    // A refused port lets the thread's body return by itself, which sets the flag; StopServer then
    // only has to join.
    ASSERT_TRUE(WaitUntil([&] { return finished_.load(); }));
    StopServer();
    // Without this reset the next port's wait would pass at once on the flag left by this one.
    finished_ = false;
    // The server reaches the fixture through a callback, and a refused port must end the run
    // before that callback is called.
    EXPECT_EQ(Server(), nullptr);
    const std::string text = LogText();
    EXPECT_NE(text.find("[Warning] Invalid WebSocket port number: " + std::to_string(port) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("WebSocket server on port"), std::string::npos) << text;
  }
}

// The port setting is a port only when it is a whole number from 1 to 65535
// (or a text of only such a number); anything else is shown as written.
TEST_F(WebSocketServerTest, ThePortSettingIsAPortOnlyWhenItIsOneWholeNumberInRange) {
  // The value 4294973733 guards the order of checks: cut to 32 bits it would become 6437, a valid
  // port, so the range has to be tested on the full number.
  const struct Case {
    Value value;
    int32_t port;  // 0: refused
    const char* shown;
  } cases[] = {
      {Value(1), 1, "1"},
      {Value(65535), 65535, "65535"},
      {Value(6437.0), 6437, "6437"},
      {Value("7000"), 7000, "\"7000\""},
      {Value(65536), 0, "65536"},
      {Value(0), 0, "0"},
      {Value(-6437), 0, "-6437"},
      {Value(6437.5), 0, "6437.5"},
      {Value(4294973733LL), 0, "4294973733"},  // 2^32 + 6437
      {Value("6437x"), 0, "\"6437x\""},
      {Value(" 6437"), 0, "\" 6437\""},
      {Value("99999"), 0, "\"99999\""},
      {Value(true), 0, "true"},
      {Value(), 0, "null"},
      {Value(Value::Array{Value(6437)}), 0, "[6437]"},
      {Value(std::string(100, 'x')), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown ? c.shown : "a long text");
    ASSERT_TRUE(SetConfigValue("websockets_port", c.value, false));
    // Starts at -1, which no case expects, so a refused setting passes only if the call itself
    // writes 0.
    int32_t port = -1;
    std::string shown;
    EXPECT_EQ(ReadWebSocketPort(port, shown), c.port != 0);
    EXPECT_EQ(port, c.port);
    // A long text is shown cut: the opening quote, 39 characters and three dots, 43 characters in
    // all, with no closing quote.
    const std::string expected = c.shown != nullptr ? c.shown : "\"" + std::string(39, 'x') + "...";
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(WebSocketServerTest, PortInUseIsLoggedAsCriticalAndTheServerStaysUsable) {
  // Hold a listening socket on the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname reads the
  // choice back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  StartServer(port, false);
  // The test's socket keeps the port until the server's thread has ended; closed sooner, it could
  // let the server listen after all.
  ASSERT_TRUE(WaitUntil([&] { return finished_.load(); }));
  ::close(fd);
  const std::shared_ptr<WebSocketServer> server = Server();
  ASSERT_NE(server, nullptr);  // handed out before listening, valid after the failure
  EXPECT_FALSE(server->Listening());
  EXPECT_TRUE(server->HasNoConnections());
  // Broadcast and Stop have no running event loop to work with here; both must simply return.
  server->Broadcast("after the failure");
  server->Stop();
  const std::string text = LogText();
  EXPECT_EQ(text.find("WebSocket server on port"), std::string::npos) << "said before the port was open\n" << text;
  EXPECT_NE(text.find("[Critical] WebSocket exception: cannot listen on 127.0.0.1 port " + std::to_string(port) +
                      ": Address already in use"),
            std::string::npos)
      << text;
}

// The server runs on the test's own thread here, so a stop that got lost would show as a hang and
// not as a failed check.
TEST_F(WebSocketServerTest, StopBeforeTheEventLoopRunsIsKept) {
  ASSERT_TRUE(SetConfigValue("websockets_port", Value(FreePort()), false));
  LogClient client;
  std::shared_ptr<WebSocketServer> server;
  // Stopped as soon as it exists, before its endpoint does: the call returns.
  RunWebSocketServer(client, [&](const std::shared_ptr<WebSocketServer>& s) {
    server = s;
    s->Stop();
  });
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->Listening());
}

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string OtherInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // getifaddrs may list an interface with a null address, so the pointer is tested before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(WebSocketServerTest, ListensOnLoopbackUnlessTheInterfaceSettingNamesAnother) {
  const std::string other = OtherInterfaceAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 interface";
  struct Case {
    const char* interfaceName;
    bool reachableFromOther;
  };
  for (const Case& c : {Case{"", false}, Case{"127.0.0.1", false}, Case{"*", true}, Case{other.c_str(), true}}) {
    SCOPED_TRACE(c.interfaceName);
    ASSERT_TRUE(SetConfigValue(kLinkBindInterfaceSetting, Value(c.interfaceName), false));
    const int port = FreePort();
    StartServer(port);
    WebSocketClient local, remote;
    EXPECT_EQ(local.Connect(port, "127.0.0.1"), !c.reachableFromOther || std::string(c.interfaceName) == "*");
    EXPECT_EQ(remote.Connect(port, other), c.reachableFromOther);
    // The thread must be joined before the next round, because assigning to a std::thread that is
    // still joinable ends the program.
    StopServer();
  }
}

TEST_F(WebSocketServerTest, ClientThatNeverReadsAndGarbageLeaveTheOthersServed) {
  const int port = FreePort();
  StartServer(port);
  WebSocketClient good, staller, garbage, badFrames;
  ASSERT_TRUE(good.Connect(port));
  ASSERT_EQ(Next(good), "{\"version\":1}");
  ASSERT_TRUE(staller.Connect(port, "127.0.0.1", true, 4096));  // then never reads a byte
  // The bytes sent next are built with an explicit length of 11, since a string made from the
  // pointer alone would stop at the zero in fifth place.
  ASSERT_TRUE(garbage.Connect(port, "127.0.0.1", false));
  // A TLS greeting, then more bytes than any request header may hold.
  garbage.SendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40000, '\xff'));
  ASSERT_TRUE(badFrames.Connect(port));
  // 0x81 marks a final text frame and 0x05 gives its length with the mask bit clear: 2 header
  // bytes and 5 letters make the 7.
  badFrames.SendRaw(std::string("\x81\x05hello", 7));  // an unmasked client frame: a protocol error
  EXPECT_EQ(Next(badFrames), "{\"version\":1}");
  EXPECT_EQ(Next(badFrames), "<closed>");
  EXPECT_TRUE(garbage.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return Server()->ConnectionCount() == 2; }));

  // Frames far beyond what the staller's socket buffers hold; each waits
  // until the good client has it, so only the staller's backlog grows.
  const std::string frame(64 * 1024, 'f');
  // 400 frames of 64 KiB come to 25 MiB for each client.
  const int frames = 400;
  for (int i = 0; i < frames; ++i) {
    Server()->Broadcast(frame);
    ASSERT_EQ(Next(good, 10000).size(), frame.size()) << "frame " << i;
  }
  // A client that does not keep up has sends skipped but stays connected: the count of 2 is `good`
  // and the staller.
  EXPECT_GT(Server()->SkippedSends(), 0u);
  EXPECT_EQ(Server()->ConnectionCount(), 2u);
}

}  // namespace

// The highest port is valid; it is fixed, so the test runs alone.
class WebSocketServerFixedPort : public wstest::WebSocketFixture {};

TEST_F(WebSocketServerFixedPort, HighestPortIsAccepted) {
  if (fixtures::PortTaken(65535)) GTEST_SKIP() << "port 65535 is taken by another program: it cannot be tested here";
  StartServer(65535);
  wstest::WebSocketClient c;
  ASSERT_TRUE(c.Connect(65535));
  EXPECT_EQ(Next(c), "{\"version\":1}");
}
