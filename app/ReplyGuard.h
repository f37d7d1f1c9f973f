// Bounds one reply of the web-service client in size and in time.
//
// A guard is made as a child of its reply, right after the request was
// sent, and goes with it. It ends the reply (an abort; finished() follows as
// usual, and Ended() says why) when
// - nothing moved either way for `silenceMs`;
// - the deadline passed: `deadlineMs` from the start plus the time the
//   minimum rate needs for the body sent (none when `deadlineMs` is 0);
// - under a rate rule, once its grace has passed: the answer's bytes of the
//   last window (since the start, while that is shorter) average less than
//   the rule's rate, so a slow but steady transfer goes on and a trickling
//   one does not, whatever length it announces;
// - the answer is announced, or grows, past `maxAnswerBytes`.
// The reply buffers at most about `maxAnswerBytes` (a reader that drains it
// on readyRead, or `discardAnswer`, keeps far less), so memory stays bounded
// whatever the server sends and however slowly this thread runs. A body sent
// must be random-access (bytes, a multipart of bytes and files): a
// sequential one is buffered first, so its transfer starts only later. A
// `drained` reply's owner must take everything available on each readyRead
// (its connection made after the guard's).
//
// Threading: GUI thread, like the reply.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QtGlobal>
#include <deque>

class QNetworkReply;
class QTimer;

class ReplyGuard : public QObject {
 public:
  // The slowest average rate a transfer may keep: a body sent gets the time
  // it needs at this rate on top of the deadline.
  static constexpr qint64 kMinimumBytesPerSecond = 16 * 1024;

  // The least an answer must bring on average over each window.
  struct RateRule {
    qint64 minBytesPerSecond = 0;  // 0: no rule
    qint64 windowMs = 0;
    qint64 graceMs = 0;  // from the start, before the first check
  };

  struct Limits {
    int silenceMs = 30000;
    qint64 deadlineMs = 120000;
    qint64 uploadBytes = 0;  // the size of the body sent
    RateRule rate;
    qint64 maxAnswerBytes = 4 << 20;
    // The owner reads the answer as it arrives (small read buffer).
    bool drained = false;
    // Nobody reads the answer: it is dropped as it arrives.
    bool discardAnswer = false;
  };

  enum class End { kNone, kTimedOut, kTooLarge };

  ReplyGuard(QNetworkReply* reply, const Limits& limits);

  End Ended() const { return ended_; }
  // The time the reply may take in all (0: no deadline).
  qint64 AllowedMs() const;
  // Stops watching (the reply ended or its owner let it go).
  void Stop();

 private:
  // The answer's bytes so far, at a time since the start.
  struct Sample {
    qint64 ms;
    qint64 bytes;
  };

  void Moved();
  void Answered(qint64 received, qint64 total);
  void Received(qint64 bytes);
  void CheckRate();
  void Finish(End why);

  QNetworkReply* reply_;
  Limits limits_;
  QTimer* silence_;
  QTimer* deadline_ = nullptr;
  QTimer* rate_ = nullptr;
  QElapsedTimer clock_;
  qint64 takenBytes_ = 0;     // of a drained reply: every piece so far
  qint64 receivedBytes_ = 0;  // of the answer, as far as known
  // From the newest sample at least a window old (the start while there is
  // none) to the newest: a few per window.
  std::deque<Sample> samples_;
  End ended_ = End::kNone;
  bool stopped_ = false;
};
