// The service's TCP links on their standard ports: each pair of roles
// exchanges an enciphered message over loopback. A service running on this
// machine holds those ports; the test then says so and is skipped.
#include <gtest/gtest.h>

#include "tests/fixtures/FreePorts.h"
#include "tests/runtime/LinkTestHelpers.h"

using linktest::Part;
using linktest::ScopedLink;

namespace {

TEST(LinkServicePortsFixedPort, CommandEventAndControllerLinks) {
  for (int port : {6438, 6439, 6440}) {
    if (fixtures::PortTaken(port))
      GTEST_SKIP() << "port " << port << " is taken by another program (a running service?): "
                   << "the standard ports cannot be tested here";
  }
  LinkInit();
  struct Case {
    const char* name;
    int port;
    LinkPattern pattern;
    LinkType server, client;
    bool serverSends;
  };
  const Case cases[] = {
      {"CommandLink", 6438, kLinkPatternRequestReply, kLinkRep, kLinkReq, false},
      {"EventLink", 6439, kLinkPatternPublishSubscribe, kLinkPub, kLinkSub, true},
      {"ControllerLink", 6440, kLinkPatternPushPull, kLinkPull, kLinkPush, false},
  };
  for (const auto& c : cases) {
    LinkRegister("", kLinkTransportTcp, c.name, c.pattern, c.port);
    LinkDefinition d;
    ASSERT_TRUE(LinkTable::Instance().Definition(c.name, d));
    EXPECT_EQ(d.bindAddress, "tcp://127.0.0.1:" + std::to_string(c.port));
    EXPECT_EQ(d.connectAddress, "tcp://localhost:" + std::to_string(c.port));
    ScopedLink server(c.name, c.server), client(c.name, c.client);
    ASSERT_TRUE(server && client) << c.name;
    const int from = c.serverSends ? server.slot() : client.slot();
    const int to = c.serverSends ? client.slot() : server.slot();
    if (c.pattern == kLinkPatternPublishSubscribe) {
      ASSERT_TRUE(linktest::WaitForSubscription(from, to));
    }
    ASSERT_TRUE(linktest::SendMessage(from, {std::string("\x00\x00\x00\x00\x04\x00\x00\x00", 8), "text"}));
    const std::vector<Part> got = linktest::ReceiveMessage(to);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[1].bytes, "text");
    if (c.pattern == kLinkPatternRequestReply) {
      ASSERT_TRUE(linktest::SendMessage(to, {"answer"}));
      EXPECT_EQ(linktest::ReceiveMessage(from).at(0).bytes, "answer");
    }
  }
}

}  // namespace
