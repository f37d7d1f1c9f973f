// The service's TCP links on their standard ports: each pair of roles
// exchanges an enciphered message over loopback. A service running on this
// machine holds those ports; the test then says what holds them and is
// skipped. And VORN_SERVICE_PORTS, which moves the ports.
#include <gtest/gtest.h>

#include "runtime/ServicePorts.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/FreePorts.h"
#include "tests/runtime/LinkTestHelpers.h"

using linktest::Part;
using linktest::ScopedLink;

namespace {

TEST(LinkServicePortsFixedPort, CommandEventAndControllerLinks) {
  const std::string taken = fixtures::TakenPorts({6438, 6439, 6440});
  if (!taken.empty()) GTEST_SKIP() << "the standard ports are taken (" << taken << "): they cannot be tested here";
  LinkInit();
  // serverSends picks the end that sends first: a publisher can only send and a pull end can only
  // receive, so the direction follows from the pattern.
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
    // The server binds to the numeric loopback address, while clients connect by the name
    // localhost.
    EXPECT_EQ(d.bindAddress, "tcp://127.0.0.1:" + std::to_string(c.port));
    EXPECT_EQ(d.connectAddress, "tcp://localhost:" + std::to_string(c.port));
    ScopedLink server(c.name, c.server), client(c.name, c.client);
    ASSERT_TRUE(server && client) << c.name;
    const int from = c.serverSends ? server.slot() : client.slot();
    const int to = c.serverSends ? client.slot() : server.slot();
    if (c.pattern == kLinkPatternPublishSubscribe) {
      // A publisher drops what it sends while nobody has subscribed, so sending earlier could lose
      // the message.
      ASSERT_TRUE(linktest::WaitForSubscription(from, to));
    }
    // The explicit length of 8 matters: built from the bare literal, the string would end at its
    // first NUL and be empty.
    ASSERT_TRUE(linktest::SendMessage(from, {std::string("\x00\x00\x00\x00\x04\x00\x00\x00", 8), "text"}));
    const std::vector<Part> got = linktest::ReceiveMessage(to);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[1].bytes, "text");
    // Request and reply sockets alternate strictly, so the server may answer only now that it has
    // received the request. The at(0) call throws if no answer arrived, instead of reading past an
    // empty vector.
    if (c.pattern == kLinkPatternRequestReply) {
      ASSERT_TRUE(linktest::SendMessage(to, {"answer"}));
      EXPECT_EQ(linktest::ReceiveMessage(from).at(0).bytes, "answer");
    }
  }
}

// VORN_SERVICE_PORTS, which a service and its clients read alike.
TEST(ServicePortsVariable, TwoOrThreePortsOrNone) {
  struct Case {
    const char* value;  // null: unset
    bool given;
    ServicePorts ports;
  };
  // The order is command, event, controller. Two ports leave the controller at 6440. One bad entry
  // discards the whole text: "7000,65536" yields 6438 for the command port, not 7000. Ports run
  // from 1 to 65535, and a trailing comma or a fourth port is refused.
  const Case cases[] = {
      {nullptr, false, {6438, 6439, 6440}},
      {"", false, {6438, 6439, 6440}},
      {"7000,7001", true, {7000, 7001, 6440}},
      {"7000,7001,7002", true, {7000, 7001, 7002}},
      {"1,65535,2", true, {1, 65535, 2}},
      {"7000", false, {6438, 6439, 6440}},
      {"7000,7001,", false, {6438, 6439, 6440}},
      {"7000,7001,7002,7003", false, {6438, 6439, 6440}},
      {"7000,7001x", false, {6438, 6439, 6440}},
      {"0,7001", false, {6438, 6439, 6440}},
      {"7000,65536", false, {6438, 6439, 6440}},
      {"7000,7001,-1", false, {6438, 6439, 6440}},
      {"a,b", false, {6438, 6439, 6440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    fixtures::ScopedEnv variable(kServicePortsVariable, c.value);
    // Starts as the opposite of the expected answer, so a call that never sets the flag fails the
    // test.
    bool given = !c.given;
    const ServicePorts ports = ServicePortsFromEnvironment(&given);
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(ports.command, c.ports.command);
    EXPECT_EQ(ports.event, c.ports.event);
    EXPECT_EQ(ports.controller, c.ports.controller);
  }
}

}  // namespace
