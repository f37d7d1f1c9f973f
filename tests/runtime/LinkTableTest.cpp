/*
 * Tests named message links from registration to delivery, together with the cipher applied to
 * their TCP parts. Tests register a link under a fresh name, open its ends as slots, pass
 * multi-part messages through them and compare the bytes, return values and errno. The cipher is
 * first checked alone against fixed vectors, and the same vectors then serve in the TCP tests,
 * where a plain ZeroMQ socket plays the far end and shows what travels on the wire. The link table
 * is shared by the whole process, so tests use unique names and close what they open. LinkInit
 * comes before the first registration and again after a settings change.
 */
#include "runtime/LinkTable.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "tests/runtime/LinkTestHelpers.h"

using linktest::Part;
using linktest::ScopedLink;

namespace {

// Takes two digits at a time, so "a315" gives the two bytes a3 and 15. A single digit left at the
// end is ignored.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The loop variable is unsigned so that a byte such as 0xa3 gives the indexes 10 and 3; as a
// negative char it would index before the digit table.
std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Vectors from tools/link_cipher_vector.py, which calls libcrypto through
// ctypes with key material built in Python.
const char* kDefaultMaterial72 =
    "c3e170381c8e47239148a452a9d4eaf57a3d9ecfe773399c4e271309040201c3e170381c8e47239148a452a9d4eaf57a3d9ecfe773399c4e"
    "271309040201c3e170381c8e47239148";
const char* kPlain16 = "000102030405060708090a0b0c0d0e0f";
// These are the 16 bytes above enciphered with the key material of the default seed, so a change
// to that seed or to the cipher makes this value and the one for the longer text stale.
const char* kCipher16 = "a31541a9810de14665460979ab083fd2";
// The text is 43 bytes long, and its ciphertext is 43 bytes too, which covers a length that is not
// a multiple of 16.
const char* kFoxText = "The quick brown fox jumps over the lazy dog";
const char* kFoxCipher =
    "f77c268af47d8e223462cd4bbdbdc8ef4718bd8f65d1e2a0368fa88ec74e5693cc22769b8351027593b940";

// The expected bytes are the low bytes of the seed as it is halved toward zero, starting over from
// the seed once zero is reached. For 256 that is 00, 80, 40, 20, 10, 08, 04, 02, 01 and then 00
// again, a run of nine bytes.
TEST(LinkCipherTest, KeyMaterialFromSeed) {
  struct Case {
    int32_t seed;
    std::string first72Hex;
  };
  const Case cases[] = {
      {kDefaultLinkKeySeed, kDefaultMaterial72},
      {-5, "fbfeff"},  // -5, -2, -1, then back to the seed
      {1, "01"},
      {256, "008040201008040201"},
  };
  for (const auto& c : cases) {
    const LinkKeyMaterial m = BuildLinkKeyMaterial(c.seed);
    const std::string bytes(reinterpret_cast<const char*>(m.data()), m.size());
    // The comparison covers 144 hex digits, which are 72 bytes. The expected runs of 3, 1 and 9
    // bytes all divide 72, so the repeated pattern is compared up to the last of those bytes,
    // while the default seed's vector fills them in one step.
    const std::string hex = ToHex(bytes);
    // Short patterns repeat from the seed.
    for (size_t i = 0; i + c.first72Hex.size() <= 144; i += c.first72Hex.size())
      EXPECT_EQ(hex.substr(i, c.first72Hex.size()), c.first72Hex) << c.seed << " at " << i;
  }
}

TEST(LinkCipherTest, MatchesTheIndependentVector) {
  // One keyed object does all the work without being keyed again between calls. The second vector
  // and each decipher step therefore pass only if nothing from an earlier call changes the result.
  LinkCipher cipher;
  cipher.SetKey(BuildLinkKeyMaterial(kDefaultLinkKeySeed));
  struct Case {
    std::string plain;
    std::string cipherHex;
  };
  const Case cases[] = {{FromHex(kPlain16), kCipher16}, {kFoxText, kFoxCipher}};
  for (const auto& c : cases) {
    // Output is sized like the input because the cipher adds no padding or header.
    std::string out(c.plain.size(), '\0');
    cipher.Encipher(c.plain.data(), out.data(), c.plain.size());
    EXPECT_EQ(ToHex(out), c.cipherHex);
    std::string back = out;
    cipher.Decipher(back.data(), back.data(), back.size());  // in place
    EXPECT_EQ(back, c.plain);
  }
}

// Shows how host, transport and port become the two addresses. For TCP the host goes only into the
// connect address, an empty one becoming localhost, while the bind address keeps the default
// interface. In-process links ignore the host and the port in both addresses and use the link
// name, yet the port is still kept in the definition.
TEST(LinkTableTest, RegistrationAddresses) {
  LinkInit();
  struct Case {
    std::string host;
    LinkTransport transport;
    int32_t port;
    std::string bind;  // with the name appended for in-process links
    std::string connect;
  };
  const Case cases[] = {
      {"", kLinkTransportTcp, 6438, "tcp://127.0.0.1:6438", "tcp://localhost:6438"},
      {"tracker.example", kLinkTransportTcp, 6439, "tcp://127.0.0.1:6439", "tcp://tracker.example:6439"},
      {"ignored", kLinkTransportInProcess, 77, "inproc://", "inproc://"},
  };
  for (const auto& c : cases) {
    // A fresh name per case keeps each registration separate from those of other tests in the
    // process.
    const std::string name = linktest::UniqueName("Reg");
    EXPECT_TRUE(LinkRegister(c.host, c.transport, name, kLinkPatternRequestReply, c.port));
    LinkDefinition d;
    ASSERT_TRUE(LinkTable::Instance().Definition(name, d));
    const std::string suffix = c.transport == kLinkTransportInProcess ? name : "";
    EXPECT_EQ(d.bindAddress, c.bind + suffix);
    EXPECT_EQ(d.connectAddress, c.connect + suffix);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.openCount, 0);
    EXPECT_EQ(d.pattern, kLinkPatternRequestReply);
  }
}

// The key seed and the bind interface are settings whose defaults every
// program shares; a program without settings gets the same defaults quietly.
TEST(LinkTableTest, SettingsChooseTheKeySeedAndTheBindInterface) {
  const auto material = [] { return LinkTable::Instance().KeyMaterial(); };
  // Each call registers a new link, so the address it returns reflects the interface in force at
  // that moment and not one stored by an earlier registration.
  const auto bindAddress = [] {
    const std::string name = linktest::UniqueName("Bind");
    LinkRegister("", kLinkTransportTcp, name, kLinkPatternPushPull, 7001);
    LinkDefinition d;
    LinkTable::Instance().Definition(name, d);
    return d.bindAddress;
  };
  GetConfigStore().ResetToDefaults({});  // no settings at all
  // Output is captured around the run without settings because falling back to the defaults must
  // print nothing.
  testing::internal::CaptureStdout();
  LinkInit();
  EXPECT_EQ(material(), BuildLinkKeyMaterial(kDefaultLinkKeySeed));
  EXPECT_EQ(bindAddress(), "tcp://127.0.0.1:7001");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  RegisterConfigDefaults();
  // Settings take effect through LinkInit, so it is called after each change and before the key
  // material or an address is looked at.
  LinkInit();
  EXPECT_EQ(material(), BuildLinkKeyMaterial(kDefaultLinkKeySeed));
  EXPECT_EQ(bindAddress(), "tcp://127.0.0.1:7001");
  ASSERT_TRUE(SetConfigValue(kLinkKeySeedSetting, Value(256), true));
  ASSERT_TRUE(SetConfigValue(kLinkBindInterfaceSetting, Value("*"), true));
  LinkInit();
  EXPECT_EQ(material(), BuildLinkKeyMaterial(256));
  EXPECT_EQ(bindAddress(), "tcp://*:7001");

  // Puts the defaults back and applies them, so that later tests in this process do not run with
  // seed 256 or bind to all interfaces.
  RegisterConfigDefaults();
  LinkInit();
  EXPECT_EQ(material(), BuildLinkKeyMaterial(kDefaultLinkKeySeed));
}

// A negative port asks for an automatic one, whatever its value: -1 and -3 give two neighbouring
// numbers. The first is only bounded from below, which leaves room for ports handed out to earlier
// registrations.
TEST(LinkTableTest, AutomaticPortsCountUpFrom51000) {
  LinkInit();
  const std::string a = linktest::UniqueName("Auto"), b = linktest::UniqueName("Auto");
  LinkRegister("", kLinkTransportTcp, a, kLinkPatternPushPull, -1);
  LinkRegister("", kLinkTransportTcp, b, kLinkPatternPushPull, -3);
  LinkDefinition da, db;
  ASSERT_TRUE(LinkTable::Instance().Definition(a, da));
  ASSERT_TRUE(LinkTable::Instance().Definition(b, db));
  EXPECT_GE(da.port, kFirstAutomaticLinkPort);
  EXPECT_EQ(db.port, da.port + 1);
  EXPECT_EQ(da.connectAddress, "tcp://localhost:" + std::to_string(da.port));
}

TEST(LinkTableTest, OpenFailuresGiveNoHandle) {
  LinkInit();
  EXPECT_EQ(LinkOpen(linktest::UniqueName("NeverRegistered"), kLinkPair), nullptr);

  // A port already in use: the second bind fails and LinkOpen reports it.
  const std::string first = linktest::RegisterFresh("Busy", kLinkTransportTcp, kLinkPatternPushPull);
  // The link was registered with port 0, so the system picks the port when this binding end opens.
  // The definition has to be read after this point to see the real number.
  ScopedLink pull(first, kLinkPull);
  ASSERT_TRUE(pull);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(first, d));
  ASSERT_GT(d.port, 0);
  const std::string second = linktest::UniqueName("Busy");
  // Registering the same port under another name is not what fails; the clash shows only when the
  // end is opened and tries to bind.
  LinkRegister("", kLinkTransportTcp, second, kLinkPatternPushPull, d.port);
  EXPECT_EQ(LinkOpen(second, kLinkPull), nullptr);
  ASSERT_TRUE(LinkTable::Instance().Definition(second, d));
  // A failed open must not count, or the table would believe the link had an end in use.
  EXPECT_EQ(d.openCount, 0);
}

TEST(LinkTableTest, MoreHandlesThanSlotsFailWithoutHarm) {
  const std::string name = linktest::RegisterFresh("Many", kLinkTransportInProcess, kLinkPatternPushPull);
  std::vector<LinkHandle> handles;
  // The loop tries five more opens than there are slots and leaves at the first refusal, so a
  // table that never refused would be caught by the size check below instead of looping for ever.
  for (int i = 0; i < kLinkSlotCount + 5; ++i) {
    LinkHandle h = LinkOpen(name, kLinkPush);
    if (!h) break;
    handles.push_back(h);
  }
  EXPECT_LE(handles.size(), static_cast<size_t>(kLinkSlotCount));
  EXPECT_EQ(LinkOpen(name, kLinkPush), nullptr);
  for (LinkHandle h : handles) EXPECT_GE(*h, 0);
  ASSERT_FALSE(handles.empty());
  // The slot number is copied before the close, because closing writes -1 through the handle. The
  // handle itself stays readable, and closing it a second time returns false.
  const int freed = *handles.back();
  EXPECT_TRUE(LinkClose(handles.back()));
  EXPECT_EQ(*handles.back(), -1);
  EXPECT_FALSE(LinkClose(handles.back()));
  handles.pop_back();
  // The table was full, so the slot just given up is the only one free and the new handle must get
  // exactly that number.
  LinkHandle again = LinkOpen(name, kLinkPush);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, freed);
  handles.push_back(again);
  // Closing them all empties the table again for the tests that follow in this process.
  for (LinkHandle h : handles) LinkClose(h);
}

// Separates two kinds of unusable slot. Numbers outside 0 to kLinkSlotCount - 1 fail with -1 or
// false, with ENOTSOCK checked for the first send, while a valid slot that has been closed returns
// 0 from both send and receive.
TEST(LinkTableTest, SlotsWithoutSocketsFail) {
  bool more = true;
  char buf[8] = {0};
  errno = 0;
  EXPECT_EQ(LinkSend("x", -1, 1, false), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_EQ(LinkSend("x", kLinkSlotCount, 1, false), -1);
  EXPECT_EQ(LinkReceive(8, kLinkSlotCount + 3, buf, false, more), -1);
  LinkType type = kLinkPub;
  EXPECT_FALSE(LinkGetType(type, -2));
  EXPECT_FALSE(LinkSetBlockingReceive(kLinkSlotCount));

  // A closed slot sends and receives nothing.
  const std::string name = linktest::RegisterFresh("Closed", kLinkTransportInProcess, kLinkPatternPushPull);
  LinkHandle h = LinkOpen(name, kLinkPush);
  ASSERT_NE(h, nullptr);
  // Kept as a plain number, since the handle reads -1 after the close and would lead to the
  // out-of-range case instead.
  const int slot = *h;
  ASSERT_TRUE(LinkClose(h));
  EXPECT_EQ(LinkSend("x", slot, 1, false), 0);
  more = true;
  EXPECT_EQ(LinkReceive(8, slot, buf, false, more), 0);
  EXPECT_TRUE(more);  // untouched
}

// The link is registered as a pair, yet all nine roles can be opened on it, so opening does not
// check the role against the pattern.
TEST(LinkTableTest, GetTypeReportsEveryRole) {
  const std::string name = linktest::RegisterFresh("Types", kLinkTransportInProcess, kLinkPatternPair);
  for (LinkType role : {kLinkPub, kLinkSub, kLinkPush, kLinkPull, kLinkReq, kLinkRep, kLinkXReq, kLinkXRep, kLinkPair}) {
    ScopedLink link(name, role);  // only the pair role binds or connects here
    ASSERT_TRUE(link) << role;
    LinkType type = kLinkPub;
    ASSERT_TRUE(LinkGetType(type, link.slot()));
    EXPECT_EQ(type, role);
  }
}

// Every pattern the system uses, in process and over TCP: a three-part
// message (one of them empty) goes one way and a reply comes back where
// the pattern allows it.
struct ExchangeCase {
  // Used both as the stem of the link name and in the generated test name, so it must be unique in
  // the table and hold only characters GoogleTest accepts there.
  const char* label;
  LinkPattern pattern;
  // Opened first, so that the address is already bound when the connecting end opens.
  LinkType binder;
  LinkType connecter;
  bool binderSends;  // for one-way patterns: which side sends
  bool reply;        // the receiver answers
};

class LinkExchangeTest : public ::testing::TestWithParam<std::tuple<ExchangeCase, LinkTransport>> {};

// Runs once for each pattern on each transport. Whether the parts were enciphered on the way must
// make no difference to what the receiver gets.
TEST_P(LinkExchangeTest, MultiPartMessagesArriveWhole) {
  const auto& [c, transport] = GetParam();
  const std::string name = linktest::RegisterFresh(c.label, transport, c.pattern);
  ScopedLink binder(name, c.binder);
  ScopedLink connecter(name, c.connecter);
  ASSERT_TRUE(binder && connecter);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(name, d));
  EXPECT_EQ(d.openCount, 2);

  // With binderSends set, as for publish and subscribe, the binder is the sender; in the other
  // cases the connecting end speaks first and the binder receives.
  const int sender = c.binderSends ? binder.slot() : connecter.slot();
  const int receiver = c.binderSends ? connecter.slot() : binder.slot();
  // A publisher drops what it sends before a subscription has reached it, so without this wait the
  // test message could be lost.
  if (c.pattern == kLinkPatternPublishSubscribe) {
    ASSERT_TRUE(linktest::WaitForSubscription(sender, receiver));
  }

  // The empty middle part checks that a length of zero is passed on as a part and not taken for
  // the end. The long one stays below the 1048576 bytes that ReceiveWithin accepts by default.
  const std::vector<std::string> parts = {"first", "", std::string(100000, 'z')};
  std::string original = parts[0];
  ASSERT_TRUE(linktest::SendMessage(sender, parts));
  EXPECT_EQ(parts[0], original);  // the caller's bytes are never enciphered in place

  std::vector<Part> got = linktest::ReceiveMessage(receiver);
  if (c.binder == kLinkXRep && !c.binderSends) {
    // The routing side sees the peer's identity first; keep it for the reply.
    ASSERT_GE(got.size(), 1u);
    got.erase(got.begin());
  }
  ASSERT_EQ(got.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(got[i].bytes, parts[i]) << i;
    // For three parts the flag must read true, true, false: it says whether another part of the
    // same message follows.
    EXPECT_EQ(got[i].more, i + 1 < parts.size()) << i;
  }

  // The answer runs back over the same two slots, which for request and reply is allowed only now
  // that the whole request has been read.
  if (c.reply) {
    ASSERT_TRUE(linktest::SendMessage(receiver, {"answer"}));
    const std::vector<Part> answer = linktest::ReceiveMessage(sender);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].bytes, "answer");
  }
}

const ExchangeCase kExchangeCases[] = {
    {"Pair", kLinkPatternPair, kLinkPair, kLinkPair, false, true},
    {"PubSub", kLinkPatternPublishSubscribe, kLinkPub, kLinkSub, true, false},
    {"PushPull", kLinkPatternPushPull, kLinkPull, kLinkPush, false, false},
    {"ReqRep", kLinkPatternRequestReply, kLinkRep, kLinkReq, false, true},
};

// GoogleTest accepts only letters, digits and underscores here and needs every name to differ, so
// the label is joined to the transport, as in PairTcp and PairInProcess.
std::string ExchangeName(const ::testing::TestParamInfo<LinkExchangeTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).label) +
         (std::get<1>(info.param) == kLinkTransportTcp ? "Tcp" : "InProcess");
}

// Four patterns on two transports give eight tests.
INSTANTIATE_TEST_SUITE_P(Patterns, LinkExchangeTest,
                         ::testing::Combine(::testing::ValuesIn(kExchangeCases),
                                            ::testing::Values(kLinkTransportInProcess, kLinkTransportTcp)),
                         ExchangeName);

// A pair opened again within one registration, as a service made anew in
// the same process opens it: each time the first end binds and the second
// connects, whichever ends were opened and closed before (with connecting
// ends only, the second pair was never joined and its sends waited for
// ever), and a message passes both ways.
TEST(LinkTableTest, APairOpenedAgainIsJoinedAgain) {
  const std::string name = linktest::RegisterFresh("PairAgain", kLinkTransportInProcess, kLinkPatternPair);
  // Both ends close when a round's scope ends, so the next round starts with no end open but with
  // the same registration still in place.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ScopedLink first(name, kLinkPair);
    ScopedLink second(name, kLinkPair);
    ASSERT_TRUE(first && second);
    LinkDefinition d;
    ASSERT_TRUE(LinkTable::Instance().Definition(name, d));
    EXPECT_EQ(d.boundSlot, first.slot());
    ASSERT_TRUE(linktest::SendMessage(second.slot(), {"up"}));
    const std::vector<Part> up = linktest::ReceiveMessage(first.slot());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes, "up");
    ASSERT_TRUE(linktest::SendMessage(first.slot(), {"down"}));
    const std::vector<Part> down = linktest::ReceiveMessage(second.slot());
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].bytes, "down");
  }
  // The binding end closed first: the next open binds, not connects.
  auto binder = std::make_unique<ScopedLink>(name, kLinkPair);
  ScopedLink connecter(name, kLinkPair);
  binder.reset();
  ScopedLink next(name, kLinkPair);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(name, d));
  EXPECT_EQ(d.boundSlot, next.slot());
}

// The extended roles leave the envelope to the caller. The asking side sends the empty delimiter
// itself, and the answering side must put the identity it received in front of its reply, because
// that part chooses the peer.
TEST(LinkTableTest, ExtendedRequestReplyRoutesTheAnswer) {
  for (LinkTransport transport : {kLinkTransportInProcess, kLinkTransportTcp}) {
    const std::string name = linktest::RegisterFresh("XReqXRep", transport, kLinkPatternRequestReply);
    ScopedLink router(name, kLinkXRep);
    ScopedLink dealer(name, kLinkXReq);
    ASSERT_TRUE(router && dealer);
    ASSERT_TRUE(linktest::SendMessage(dealer.slot(), {"", "question"}));
    std::vector<Part> got = linktest::ReceiveMessage(router.slot());
    ASSERT_EQ(got.size(), 3u);  // identity, empty delimiter, body
    EXPECT_EQ(got[2].bytes, "question");
    ASSERT_TRUE(linktest::SendMessage(router.slot(), {got[0].bytes, "", "answer"}));
    std::vector<Part> answer = linktest::ReceiveMessage(dealer.slot());
    // The router consumes the identity part when it picks the peer, so of the three parts sent
    // only the delimiter and the body arrive.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[1].bytes, "answer");
  }
}

// A raw socket of the library stands in for the other end, to see the bytes
// as they travel.
class RawPeer {
 public:
  // The peer has a context of its own and so can reach a link only over TCP. A linger of zero lets
  // the destructor return even when parts are still unsent; otherwise ending the context could
  // wait for them.
  explicit RawPeer(int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  }
  ~RawPeer() {
    // The socket must be closed first, since zmq_ctx_term blocks while the context still has an
    // open one.
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  void* socket() const { return socket_; }
  // Binds to a free loopback port and returns it.
  int BindAnyPort() {
    if (zmq_bind(socket_, "tcp://127.0.0.1:*") != 0) return -1;
    char endpoint[128] = {0};
    size_t size = sizeof endpoint - 1;
    zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
    return std::atoi(std::strrchr(endpoint, ':') + 1);
  }
  std::string Receive(int timeoutMs = 5000) {
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    std::vector<char> buf(1 << 16);
    const int n = zmq_recv(socket_, buf.data(), buf.size(), 0);
    return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<size_t>(n));
  }

 private:
  void* context_;
  void* socket_;
};

TEST(LinkTableTest, TcpPartsTravelEncipheredAndArriveDeciphered) {
  LinkInit();
  RawPeer raw(ZMQ_PULL);
  const int port = raw.BindAnyPort();
  ASSERT_GT(port, 0);
  const std::string name = linktest::UniqueName("Wire");
  // Registers the port the raw socket already holds. The push end is the one that connects in this
  // pattern, so it reaches that socket instead of binding.
  LinkRegister("127.0.0.1", kLinkTransportTcp, name, kLinkPatternPushPull, port);
  ScopedLink push(name, kLinkPush);
  ASSERT_TRUE(push);

  const std::string plain = FromHex(kPlain16);
  std::string buffer = plain;
  ASSERT_EQ(LinkSend(buffer.data(), push.slot(), 16, false), 16);
  // Enciphering must work on a copy, as callers may send the same buffer again.
  EXPECT_EQ(buffer, plain);
  EXPECT_EQ(ToHex(raw.Receive()), kCipher16);

  ASSERT_EQ(LinkSend(nullptr, push.slot(), 0, false), 0);  // an empty part goes as is
  EXPECT_EQ(raw.Receive(), "");

  // The other way: ciphertext from the wire is deciphered on receipt.
  RawPeer rawPush(ZMQ_PUSH);
  const std::string pullName = linktest::RegisterFresh("WireIn", kLinkTransportTcp, kLinkPatternPushPull);
  ScopedLink pull(pullName, kLinkPull);
  ASSERT_TRUE(pull);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(pullName, d));
  // The address is usable only because the definition was read after the pull end had opened and
  // received its port.
  ASSERT_EQ(zmq_connect(rawPush.socket(), d.connectAddress.c_str()), 0);
  const std::string fox = FromHex(kFoxCipher);
  ASSERT_EQ(zmq_send(rawPush.socket(), fox.data(), fox.size(), 0), static_cast<int>(fox.size()));
  std::string got;
  // Starts as true so that the check below proves the receive call cleared it.
  bool more = true;
  ASSERT_EQ(linktest::ReceiveWithin(pull.slot(), got, more), static_cast<int32_t>(fox.size()));
  EXPECT_EQ(got, kFoxText);
  EXPECT_FALSE(more);
}

// The reply role answers whoever asked, with the labels the request came
// with, and keeps to strict request-then-answer turns.
TEST(LinkTableTest, ReplyRoleKeepsTheRequestEnvelope) {
  const std::string name = linktest::RegisterFresh("Envelope", kLinkTransportTcp, kLinkPatternRequestReply);
  ScopedLink rep(name, kLinkRep);
  ASSERT_TRUE(rep);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(name, d));
  // A dealer socket adds no envelope of its own, so the test can send a message that lacks the
  // delimiter and can see each part of the answer as it travels.
  RawPeer dealer(ZMQ_DEALER);
  ASSERT_EQ(zmq_connect(dealer.socket(), d.connectAddress.c_str()), 0);

  char buf[64];
  bool more = false;
  errno = 0;
  EXPECT_EQ(LinkSend("x", rep.slot(), 1, false), -1);  // nothing to answer yet
  EXPECT_EQ(errno, EFSM);

  // Without an empty delimiter a message is not a request: dropped whole.
  ASSERT_GE(zmq_send(dealer.socket(), "no", 2, ZMQ_SNDMORE), 0);
  ASSERT_GE(zmq_send(dealer.socket(), "delimiter", 9, 0), 0);
  const std::string body = FromHex(kCipher16);  // deciphers to 00 01 .. 0f
  // The label and the delimiter are sent in plain form and only the body is ciphertext. The reply
  // shows the same split: the label comes back unchanged and the body comes back enciphered.
  ASSERT_GE(zmq_send(dealer.socket(), "label", 5, ZMQ_SNDMORE), 0);
  ASSERT_GE(zmq_send(dealer.socket(), "", 0, ZMQ_SNDMORE), 0);
  ASSERT_GE(zmq_send(dealer.socket(), body.data(), body.size(), 0), 0);

  std::string got;
  // The first part handed to the caller is the body of the second message: the one without a
  // delimiter is skipped, and the label and the delimiter are held back for the reply.
  ASSERT_EQ(linktest::ReceiveWithin(rep.slot(), got, more), 16);
  EXPECT_EQ(got, FromHex(kPlain16));
  EXPECT_FALSE(more);
  errno = 0;
  EXPECT_EQ(LinkReceive(sizeof buf, rep.slot(), buf, false, more), -1);  // answer first
  EXPECT_EQ(errno, EFSM);

  const std::string plain = FromHex(kPlain16);
  ASSERT_EQ(LinkSend(plain.data(), rep.slot(), 16, false), 16);
  EXPECT_EQ(dealer.Receive(), "label");
  EXPECT_EQ(dealer.Receive(), "");
  EXPECT_EQ(ToHex(dealer.Receive()), kCipher16);
}

TEST(LinkTableTest, InProcessPartsArePlain) {
  const std::string name = linktest::RegisterFresh("Plain", kLinkTransportInProcess, kLinkPatternPair);
  ScopedLink a(name, kLinkPair), b(name, kLinkPair);
  ASSERT_TRUE(a && b);
  const std::string plain = FromHex(kPlain16);
  // These are the bytes that a TCP link turns into the 16-byte vector, so the two transports can
  // be compared directly.
  ASSERT_EQ(LinkSend(plain.data(), a.slot(), 16, false), 16);
  // Read the raw bytes beneath the table: same bytes, nothing added.
  std::string got;
  bool more = false;
  ASSERT_EQ(linktest::ReceiveWithin(b.slot(), got, more), 16);
  EXPECT_EQ(got, plain);
}

TEST(LinkTableTest, APartLongerThanTheBufferIsAFailedRead) {
  for (LinkTransport transport : {kLinkTransportInProcess, kLinkTransportTcp}) {
    const std::string name = linktest::RegisterFresh("Long", transport, kLinkPatternPushPull);
    ScopedLink pull(name, kLinkPull), push(name, kLinkPush);
    ASSERT_TRUE(pull && push);
    // Two messages are queued so that the reads after the failed one show both the rest of its
    // message and the start of the next.
    ASSERT_TRUE(linktest::SendMessage(push.slot(), {std::string(200, 'L'), "tail"}));
    ASSERT_TRUE(linktest::SendMessage(push.slot(), {"next"}));

    std::vector<char> buffer(164, '#');  // 100 usable bytes and a guard
    bool more = false;
    int32_t n = -1;
    // EAGAIN only means that nothing has arrived yet, so it is retried after a millisecond, up to
    // 5000 times. EMSGSIZE is the awaited failure and ends the loop.
    for (int i = 0; i < 5000 && n < 0 && errno != EMSGSIZE; ++i) {
      errno = 0;
      n = LinkReceive(100, pull.slot(), buffer.data(), false, more);
      if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The flag is set even though the read failed, which tells the caller that parts of the same
    // message are still to come.
    EXPECT_TRUE(more);
    for (size_t i = 100; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;

    std::string got;
    // The part that was too long has been used up, so the next read returns "tail" and not the
    // remaining 100 bytes.
    ASSERT_EQ(linktest::ReceiveWithin(pull.slot(), got, more), 4);
    EXPECT_EQ(got, "tail");
    ASSERT_EQ(linktest::ReceiveWithin(pull.slot(), got, more), 4);
    EXPECT_EQ(got, "next");
  }
}

}  // namespace
