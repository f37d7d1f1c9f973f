/*
 * Tests the streams that carry serialised messages over a link, and the short frame notices and
 * waits that use the same links. A write cuts a message into parts of at most 0x20000 bytes; a
 * read joins the parts again and reports a message, nothing waiting, or a malformed message it has
 * thrown away. Most stream tests use a pair of ends on a freshly registered link, so no queue is
 * shared between them. The later tests cover notices replacing older ones, two threads pacing each
 * other, and waits that end by link, waker or time.
 */
#include "runtime/LinkStreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messages/MessageIO.h"
#include "tests/runtime/LinkTestHelpers.h"

using linktest::Part;
using linktest::ScopedLink;
using Vorn::Message::Image;

namespace {

// An image message whose serialised form is exactly `size` bytes.
Image ImageOfSize(size_t size, char fill = 'i') {
  Image image;
  image.set_width(1);
  image.set_height(1);
  // Tags and lengths take some bytes, so the search starts with too much data and drops one byte
  // at a time. Some sizes cannot be reached: growing the data from 127 to 128 bytes also lengthens
  // its length prefix, so the total jumps by two. Such a size ends in the failure below.
  for (size_t data = size; data > 0; --data) {
    image.set_data(std::string(data, fill));
    if (MessageByteSize(image) == size) return image;
  }
  ADD_FAILURE() << "no image of " << size << " bytes";
  return image;
}

std::string Bytes(const google::protobuf::MessageLite& m) {
  std::string out;
  SerializeMessageToString(m, out);
  return out;
}

// Two ends of a fresh link with their streams.
struct StreamPair {
  // Members are initialised in the order they are declared, so the name exists before either end
  // opens, and the binder opens before the connecter.
  StreamPair(LinkTransport transport, LinkPattern pattern, LinkType binderType, LinkType connecterType)
      : name(linktest::RegisterFresh("Streams", transport, pattern)),
        binder(name, binderType),
        connecter(name, connecterType) {
    EXPECT_TRUE(binder && connecter);
    binderStreams = CreateLinkStreams(binder.get());
    connecterStreams = CreateLinkStreams(connecter.get());
  }
  // This body runs before the members are destroyed, so the streams are released while both links
  // are still open.
  ~StreamPair() {
    DestroyLinkStreams(binderStreams);
    DestroyLinkStreams(connecterStreams);
  }
  std::string name;
  ScopedLink binder, connecter;
  std::unique_ptr<LinkStreams> binderStreams, connecterStreams;
};

TEST(LinkStreamsTest, MessagesAreCutIntoPartsOfExactly0x20000Bytes) {
  struct Case {
    size_t size;
    std::vector<int32_t> parts;
  };
  // An exact multiple has no empty part at its end: 0x40000 bytes make two full parts, and one
  // byte more makes a third part of size 1.
  const Case cases[] = {
      {10, {10}},
      {0x20000, {0x20000}},
      {0x20001, {0x20000, 1}},
      {0x40000, {0x20000, 0x20000}},
      {0x40001, {0x20000, 0x20000, 1}},
  };
  StreamPair pair(kLinkTransportInProcess, kLinkPatternPair, kLinkPair, kLinkPair);
  int64_t total = 0;
  for (const auto& c : cases) {
    const Image sent = ImageOfSize(c.size);
    ASSERT_TRUE(WriteLinkMessage(*pair.binderStreams, sent));
    total += static_cast<int64_t>(c.size);
    // The count runs on across messages: 10 after the first, then 10 + 131072 = 131082 after the
    // second.
    EXPECT_EQ(pair.binderStreams->output->ByteCount(), total);
    // Received part by part, past the input stream, because the stream would hide where the cuts
    // are.
    const std::vector<Part> parts = linktest::ReceiveMessage(pair.connecter.slot());
    ASSERT_EQ(parts.size(), c.parts.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(static_cast<int32_t>(parts[i].bytes.size()), c.parts[i]) << c.size << " part " << i;
      EXPECT_EQ(parts[i].more, i + 1 < parts.size());
      joined += parts[i].bytes;
    }
    EXPECT_EQ(joined, Bytes(sent));
  }
}

TEST(LinkStreamsTest, MessagesRoundTripInProcessAndOverTcp) {
  for (LinkTransport transport : {kLinkTransportInProcess, kLinkTransportTcp}) {
    StreamPair pair(transport, kLinkPatternPushPull, kLinkPull, kLinkPush);
    // Back to back, so each read must start at the first part of its message.
    const std::vector<size_t> sizes = {10, 0x20001, 0x40000, 77};
    std::vector<Image> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Each message has its own fill letter, so bytes read from a neighbouring message would show
      // up in the comparison.
      sent.push_back(ImageOfSize(sizes[i], static_cast<char>('a' + i)));
      ASSERT_TRUE(WriteLinkMessage(*pair.connecterStreams, sent.back()));
    }
    for (const auto& expected : sent) {
      Image got;
      ASSERT_EQ(ReadLinkMessage(got, *pair.binderStreams), LinkRead::kMessage);
      EXPECT_EQ(Bytes(got), Bytes(expected));
    }
  }
}

TEST(LinkStreamsTest, PolledReplySideReportsNothingWaitingAtOnce) {
  StreamPair pair(kLinkTransportInProcess, kLinkPatternRequestReply, kLinkRep, kLinkReq);
  Image got;
  // With no request queued, the reply side returns at once instead of waiting for one.
  EXPECT_EQ(ReadLinkMessage(got, *pair.binderStreams), LinkRead::kNothing);
  const Image request = ImageOfSize(40);
  ASSERT_TRUE(WriteLinkMessage(*pair.connecterStreams, request));
  LinkRead result = LinkRead::kNothing;
  // Bounds the polling to 5000 rounds with a 1 ms sleep in each, so a lost request fails the test
  // after some seconds instead of hanging it.
  for (int i = 0; i < 5000 && result == LinkRead::kNothing; ++i) {
    result = ReadLinkMessage(got, *pair.binderStreams);
    if (result == LinkRead::kNothing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(result, LinkRead::kMessage);
  EXPECT_EQ(Bytes(got), Bytes(request));
}

// Malformed link messages, each followed by a good one that must be read
// whole: a malformed message is reported as such and fully discarded.
TEST(LinkStreamsTest, MalformedMessagesAreDiscardedWhole) {
  const Image good = ImageOfSize(300);
  const std::string goodBytes = Bytes(good);
  const std::string big = Bytes(ImageOfSize(0x40000));
  Image missingData;
  missingData.set_width(1);
  missingData.set_height(2);
  struct Case {
    const char* label;
    std::vector<std::string> parts;
  };
  // Several cases depend on the part boundaries. The second is one byte longer than the buffer. In
  // the third, the parts after the bad one must be taken off the link too, or the next read would
  // start in the middle. The truncated case sends 0x20005 of 0x40000 bytes. The empty part sits
  // between two halves that would join into a good message, yet an empty part with more to follow
  // makes the whole malformed.
  const Case cases[] = {
      {"garbage", {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}},
      {"part longer than the buffer", {std::string(0x20000 + 1, '\x22')}},
      {"long part followed by more parts", {std::string(0x20000, 'x'), std::string(0x30000, 'y'), "zzz"}},
      {"truncated across parts", {big.substr(0, 0x20000), big.substr(0x20000, 5)}},
      {"empty part claiming more", {goodBytes.substr(0, 10), "", goodBytes.substr(10)}},
      {"required field missing", {Bytes(missingData)}},
      {"good bytes then trailing garbage part", {goodBytes, "\x08"}},
      {"empty message", {""}},
  };
  StreamPair pair(kLinkTransportInProcess, kLinkPatternPair, kLinkPair, kLinkPair);
  for (const auto& c : cases) {
    ASSERT_TRUE(linktest::SendMessage(pair.binder.slot(), c.parts)) << c.label;
    ASSERT_TRUE(WriteLinkMessage(*pair.binderStreams, good));
    Image got;
    EXPECT_EQ(ReadLinkMessage(got, *pair.connecterStreams), LinkRead::kMalformed) << c.label;
    EXPECT_EQ(Bytes(got), Bytes(Image())) << c.label;  // nothing half-read is handed on
    ASSERT_EQ(ReadLinkMessage(got, *pair.connecterStreams), LinkRead::kMessage) << c.label;
    EXPECT_EQ(Bytes(got), goodBytes) << c.label;
  }
}

TEST(LinkStreamsTest, WritingOnAClosedLinkFails) {
  const std::string name = linktest::RegisterFresh("ClosedOut", kLinkTransportInProcess, kLinkPatternPushPull);
  LinkHandle h = LinkOpen(name, kLinkPush);
  ASSERT_NE(h, nullptr);
  auto streams = CreateLinkStreams(h);
  ASSERT_TRUE(LinkClose(h));
  EXPECT_FALSE(WriteLinkMessage(*streams, ImageOfSize(10)));
  // Larger than one part, so a part already has to go out midway, whereas the 10 bytes above fit
  // in the buffer until the end. Both ways must fail, and neither may add to the byte count.
  EXPECT_FALSE(WriteLinkMessage(*streams, ImageOfSize(0x30000)));
  EXPECT_EQ(streams->output->ByteCount(), 0);
}

TEST(LinkStreamsTest, OutputStreamBackUpAndCounts) {
  // Without a link nothing can be sent, which leaves the buffer accounting to be tested alone.
  LinkEndpointCopyOutputStream out(nullptr);
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(out.Next(&data, &size));
  EXPECT_EQ(size, kLinkPartSize);
  out.BackUp(kLinkPartSize - 5);
  EXPECT_EQ(out.ByteCount(), 5);
  out.BackUp(3);  // not right after Next: ignored
  EXPECT_EQ(out.ByteCount(), 5);
  // Next hands out what is left of the same buffer: 5 bytes are in use, so kLinkPartSize - 5
  // remain. Taking them fills the buffer, which is why the count then equals kLinkPartSize.
  ASSERT_TRUE(out.Next(&data, &size));
  EXPECT_EQ(size, kLinkPartSize - 5);
  out.BackUp(kLinkPartSize);  // more than was handed out: ignored
  EXPECT_EQ(out.ByteCount(), kLinkPartSize);
  EXPECT_FALSE(out.Next(&data, &size));  // a full buffer cannot go out without a link
  EXPECT_FALSE(out.SendPart(true));
}

TEST(FrameNoticeTest, LatestNoticeWinsAndTheLinkIsLeftEmpty) {
  const std::string name = linktest::RegisterFresh("Notices", kLinkTransportInProcess, kLinkPatternPair);
  ScopedLink a(name, kLinkPair), b(name, kLinkPair);
  ASSERT_TRUE(a && b);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(SendFrameNotice(a.get(), 10 + i, 100 + i, 1000.5 * i), kFrameNoticeSize);
  int32_t status = 0, counter = 0;
  double timestamp = 0;
  // Takes notices until the link is empty and keeps the last: 10 + 3, 100 + 3 and 1000.5 * 3.
  EXPECT_EQ(ReceiveLatestFrameNotice(b.get(), status, counter, timestamp), kFrameNoticeSize);
  EXPECT_EQ(status, 13);
  EXPECT_EQ(counter, 103);
  EXPECT_EQ(timestamp, 3001.5);
  char scrap[16];
  bool more = false;
  // The -1 shows that the two older notices were removed as well and will not reach the next
  // reader.
  EXPECT_EQ(LinkReceiveOn(b.get(), scrap, sizeof scrap, false, more), -1);

  // The notice's bytes: int32 status, int32 counter, float64 timestamp.
  ASSERT_EQ(SendFrameNotice(a.get(), -2, 7, 0.25), kFrameNoticeSize);
  std::string raw;
  ASSERT_EQ(linktest::ReceiveWithin(b.slot(), raw, more), kFrameNoticeSize);
  // The numbers are little-endian: -2 is fe ff ff ff, and 0.25 ends in d0 3f. The length of 16
  // keeps the zero bytes in the expected string.
  EXPECT_EQ(raw, std::string("\xfe\xff\xff\xff\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\xd0\x3f", 16));

  LinkHandle none = nullptr;
  EXPECT_EQ(SendFrameNotice(none, 0, 0, 0), -1);
  EXPECT_EQ(ReceiveLatestFrameNotice(none, status, counter, timestamp), -1);
  EXPECT_EQ(LinkSendWakeByte(none), -1);
}

// Processing and tracking pace each other: the producer sends a frame's
// notice and waits for the go-ahead before the next, so the consumer sees
// every frame once and in order.
TEST(FrameNoticeTest, NoticesPaceTwoThreadsOverAPairLink) {
  const std::string name = linktest::RegisterFresh("Pacing", kLinkTransportInProcess, kLinkPatternPair);
  ScopedLink producerEnd(name, kLinkPair), consumerEnd(name, kLinkPair);
  ASSERT_TRUE(producerEnd && consumerEnd);
  constexpr int kFrames = 200;
  std::vector<int32_t> seen;
  std::thread consumer([&] {
    // The consumer sends one go-ahead before the first frame and one after each, 201 in all. The
    // producer takes 200 in its loop and the last one after it.
    ASSERT_EQ(LinkSendWakeByte(consumerEnd.get()), 1);  // first go-ahead
    for (int i = 0; i < kFrames; ++i) {
      int32_t status = -1, counter = -1;
      double timestamp = -1;
      // This call keeps only the newest notice, so a producer running ahead would leave gaps in
      // the list. A complete run from 0 to 199 therefore proves the pacing. It also has to wait
      // here, since the notice may not have been sent yet.
      ASSERT_EQ(ReceiveLatestFrameNotice(consumerEnd.get(), status, counter, timestamp), kFrameNoticeSize);
      EXPECT_EQ(timestamp, counter * 1000.0);
      seen.push_back(counter);
      ASSERT_EQ(LinkSendWakeByte(consumerEnd.get()), 1);
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(LinkWaitWakeByte(producerEnd.get()), 1);
    ASSERT_EQ(SendFrameNotice(producerEnd.get(), 0, i, i * 1000.0), kFrameNoticeSize);
  }
  ASSERT_EQ(LinkWaitWakeByte(producerEnd.get()), 1);
  // The list has no lock; joining the thread is what makes it safe to read here.
  consumer.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

// LinkWaitOn sleeps until its link is ready, its waker is raised or its time
// is up, and tells which.
TEST(LinkWaitTest, AWaitEndsWithAPartAWakeOrItsTime) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const std::string name = linktest::RegisterFresh("Waits", kLinkTransportInProcess, kLinkPatternPair);
  ScopedLink a(name, kLinkPair);
  ASSERT_TRUE(a);
  LinkWaker waker;

  // Nothing to read, nobody to write to: the time runs out.
  for (const bool writable : {false, true}) {
    const auto start = Clock::now();
    EXPECT_EQ(LinkWaitOn(a.get(), writable, &waker, 30), kLinkWaitTimedOut) << writable;
    // Asks for 25 ms of the 30, leaving some slack for timer rounding.
    EXPECT_GE(Clock::now() - start, milliseconds(25)) << writable;
  }
  // A partner makes the link writable; a part queued makes it readable.
  ScopedLink b(name, kLinkPair);
  ASSERT_TRUE(b);
  EXPECT_EQ(LinkWaitOn(a.get(), true, &waker, 5000), kLinkWaitReady);
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(30));
    SendFrameNotice(b.get(), 1, 2, 3.0);
  });
  EXPECT_EQ(LinkWaitOn(a.get(), false, &waker, 5000), kLinkWaitReady);
  sender.join();
  // The waker is optional: with null, only the link or the time can end the wait.
  EXPECT_EQ(LinkWaitOn(a.get(), false, nullptr, 5000), kLinkWaitReady);  // still queued: ready at once
  int32_t status = 0, counter = 0;
  double timestamp = 0;
  // Takes the queued notice away, so the next wait cannot be ended by it.
  ASSERT_EQ(TryReceiveFrameNotice(a.get(), status, counter, timestamp), kFrameNoticeSize);

  // A wake from another thread ends the wait, and stays raised until
  // cleared; a part queued counts first.
  std::thread waking([&] {
    std::this_thread::sleep_for(milliseconds(30));
    waker.Wake();
  });
  auto start = Clock::now();
  EXPECT_EQ(LinkWaitOn(a.get(), false, &waker, 5000), kLinkWaitWoken);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  waking.join();
  start = Clock::now();
  // Nobody wakes it again here. The earlier wake still counts, so one that comes just before a
  // wait begins is not lost.
  EXPECT_EQ(LinkWaitOn(a.get(), false, &waker, 5000), kLinkWaitWoken);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  ASSERT_EQ(SendFrameNotice(b.get(), 1, 2, 3.0), kFrameNoticeSize);
  // Both the link and the waker are ready, and the link wins. A caller on a busy link is therefore
  // not told of a wake until its queue is empty.
  EXPECT_EQ(LinkWaitOn(a.get(), false, &waker, 5000), kLinkWaitReady);
  ASSERT_EQ(TryReceiveFrameNotice(a.get(), status, counter, timestamp), kFrameNoticeSize);
  waker.Clear();
  // A time of 0 turns the wait into a plain check, which now finds neither a part nor a raised
  // waker.
  EXPECT_EQ(LinkWaitOn(a.get(), false, &waker, 0), kLinkWaitTimedOut);

  // No link to wait on.
  LinkHandle none = nullptr;
  EXPECT_EQ(LinkWaitOn(none, false, &waker, 10), kLinkWaitFailed);
  ScopedLink closed(name, kLinkPair);
  LinkHandle handle = closed.get();
  ASSERT_TRUE(LinkClose(handle));
  EXPECT_EQ(LinkWaitOn(handle, false, &waker, 10), kLinkWaitFailed);
  // The stop callback never says yes and nobody raises the waker, so only the closed link can end
  // this wait.
  EXPECT_FALSE(WaitLinkReceive(handle, &status, 4, [] { return false; }, &waker));
}

// The waits of processing and tracking on each other: a notice sent before
// any partner is connected goes out once one is; a stop (flag set, waker
// raised) ends a wait that nothing else would end, within 100 ms.
TEST(LinkWaitTest, NoticeWaitsEndWithThePartnerOrTheStop) {
  using std::chrono::milliseconds;
  const std::string name = linktest::RegisterFresh("NoticeWaits", kLinkTransportInProcess, kLinkPatternPair);
  ScopedLink a(name, kLinkPair);
  ASSERT_TRUE(a);
  ASSERT_TRUE(LinkSetTimeoutsOn(a.get(), -1, 0));
  LinkWaker waker;
  std::atomic<bool> stop{false};
  // The waker merely interrupts a wait; this flag decides whether the wait gives up.
  const auto stopping = [&] { return stop.load(); };
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = WaitSendFrameNotice(a.get(), 5, 6, 7.0, stopping, &waker); });
  std::this_thread::sleep_for(milliseconds(100));
  // A pair end without a partner cannot send, so after 100 ms the sender must still be waiting.
  EXPECT_FALSE(sent);
  ScopedLink b(name, kLinkPair);
  ASSERT_TRUE(b);
  sender.join();
  EXPECT_TRUE(sent);
  FrameNotice notice;
  ASSERT_TRUE(WaitLinkReceive(b.get(), &notice, kFrameNoticeSize, stopping, &waker));
  EXPECT_EQ(notice.counter, 6);

  // Starts as true, so finding false at the end proves that the wait returned and reported
  // failure.
  std::atomic<bool> received{true};
  std::thread receiver([&] { received = WaitLinkReceive(b.get(), &notice, kFrameNoticeSize, stopping, &waker); });
  // Gives the receiver time to be inside its wait, so that the stop has to interrupt it.
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // The flag goes up before the wake, so that the woken wait finds the stop already set.
  stop = true;
  waker.Wake();
  receiver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_FALSE(received);
}

}  // namespace
