// A reply link on TCP loopback keeps answering after hostile peers: parts
// too long for its buffer, truncated and garbage messages, a peer without
// the request envelope and a plain TCP connection that sends junk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"
#include "tests/runtime/LinkTestHelpers.h"

using linktest::ScopedLink;
using namespace Vorn::Message;

namespace {

Message KeepAlive(uint32_t session) {
  Message m;
  m.set_type(Message::MESSAGE_REQUEST);
  m.mutable_request()->set_type(Request::REQUEST_KEEP_ALIVE);
  m.mutable_request()->set_session_id(session);
  return m;
}

// Answers every request it receives: a keep-alive with its session id as
// the status, a malformed request with status -1.
class ReplyServer {
 public:
  explicit ReplyServer(const std::string& name) : link_(name, kLinkRep) {
    EXPECT_TRUE(link_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ReplyServer() {
    stop_ = true;
    thread_.join();
  }
  int malformed() const { return malformed_.load(); }
  int answered() const { return answered_.load(); }

 private:
  void Run() {
    auto streams = CreateLinkStreams(link_.get());
    while (!stop_) {
      Message request;
      const LinkRead r = ReadLinkMessage(request, *streams);
      if (r == LinkRead::kNothing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      Message answer;
      answer.set_type(Message::MESSAGE_RESPONSE);
      answer.mutable_response()->set_type(Response::RESPONSE_KEEP_ALIVE);
      if (r == LinkRead::kMalformed) {
        ++malformed_;
        answer.mutable_response()->set_status(-1);
      } else {
        answer.mutable_response()->set_status(static_cast<int32_t>(request.request().session_id()));
      }
      if (WriteLinkMessage(*streams, answer)) ++answered_;
    }
    DestroyLinkStreams(streams);
  }

  ScopedLink link_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> malformed_{0};
  std::atomic<int> answered_{0};
};

class RawSocket {
 public:
  RawSocket(int type, const std::string& address) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    const int linger = 0, timeout = 5000;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_connect(socket_, address.c_str());
  }
  ~RawSocket() {
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  bool Send(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
      if (zmq_send(socket_, parts[i].data(), parts[i].size(), flags) < 0) return false;
    }
    return true;
  }
  // Receives one whole message; false on timeout.
  bool ReceiveAny() {
    std::vector<char> buf(1 << 18);
    int more = 1;
    while (more) {
      if (zmq_recv(socket_, buf.data(), buf.size(), 0) < 0) return false;
      size_t size = sizeof more;
      zmq_getsockopt(socket_, ZMQ_RCVMORE, &more, &size);
    }
    return true;
  }

 private:
  void* context_;
  void* socket_;
};

std::string Enciphered(const std::string& plain) {
  LinkCipher cipher;
  cipher.SetKey(LinkTable::Instance().KeyMaterial());
  std::string out(plain.size(), '\0');
  cipher.Encipher(plain.data(), out.data(), plain.size());
  return out;
}

void SendJunkOverPlainTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string junk(4096, '\0');
    std::mt19937 rng(7);
    for (char& c : junk) c = static_cast<char>(rng());
    [[maybe_unused]] const ssize_t sent = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

TEST(LinkHostilePeerTest, ReplyLinkSurvivesAndAnswersTheNextRequest) {
  const std::string name = linktest::RegisterFresh("Hostile", kLinkTransportTcp, kLinkPatternRequestReply);
  ReplyServer server(name);
  LinkDefinition d;
  ASSERT_TRUE(LinkTable::Instance().Definition(name, d));

  std::mt19937 rng(1);
  std::string garbage(333, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  Message big = KeepAlive(5);
  std::string bigBytes;
  big.mutable_request()->mutable_config_keys();  // keep it well-formed, then pad below
  SerializeMessageToString(big, bigBytes);
  bigBytes += std::string(0x20010, '\0');  // anything past the good bytes

  const std::vector<std::vector<std::string>> attacks = {
      {"", std::string(200 * 1024, 'A')},                                  // one 200 KiB part
      {"", Enciphered(bigBytes.substr(0, 0x20000)), Enciphered("\x12\x05")},  // truncated multi-part
      {"", garbage},                                                        // garbage bytes
      {"", Enciphered(garbage)},                                            // garbage the cipher lets through
      {"", ""},                                                             // an empty request
  };
  {
    RawSocket attacker(ZMQ_REQ, d.connectAddress);
    for (size_t i = 0; i < attacks.size(); ++i) {
      // A REQ socket adds the empty delimiter itself.
      std::vector<std::string> parts(attacks[i].begin() + 1, attacks[i].end());
      ASSERT_TRUE(attacker.Send(parts)) << i;
      EXPECT_TRUE(attacker.ReceiveAny()) << "attack " << i << " got no answer";
    }
  }
  EXPECT_EQ(server.malformed(), static_cast<int>(attacks.size()));
  {
    // A peer without the request envelope, gone before its message is
    // through: dropped whole, and it cannot misroute the next answer.
    RawSocket dealer(ZMQ_DEALER, d.connectAddress);
    ASSERT_TRUE(dealer.Send({"no delimiter", std::string(300000, 'B')}));
  }
  SendJunkOverPlainTcp(d.port);
  EXPECT_EQ(server.malformed(), static_cast<int>(attacks.size()));

  // A well-behaved client is still answered.
  ScopedLink client(name, kLinkReq);
  ASSERT_TRUE(client);
  auto streams = CreateLinkStreams(client.get());
  for (uint32_t session : {42u, 43u}) {
    ASSERT_TRUE(WriteLinkMessage(*streams, KeepAlive(session)));
    Message answer;
    ASSERT_EQ(ReadLinkMessage(answer, *streams), LinkRead::kMessage);
    EXPECT_EQ(answer.response().status(), static_cast<int32_t>(session));
  }
  DestroyLinkStreams(streams);
}

}  // namespace
