// Bounds one reply of the web-service client in size and in time.
//
// A guard is made as a child of its reply, right after the request was
// sent, and goes with it. It ends the reply (an abort; finished() follows as
// usual, and Ended() says why) when
// - nothing moved either way for `silenceMs`;
// - the deadline passed: `deadlineMs` from the start, plus the time the
//   minimum rate needs for the body sent and, with `scaleToAnswer`, for the
//   answer (its announced length or what came so far, whichever is larger),
//   so a slow but steady transfer goes on and a trickling one does not;
// - the answer is announced, or grows, past `maxAnswerBytes`.
// The reply buffers at most about `maxAnswerBytes` (a reader that drains it
// on readyRead, or `discardAnswer`, keeps far less), so memory stays bounded
// whatever the server sends. A `drained` reply's owner must take everything
// available on each readyRead (its connection made after the guard's).
//
// Threading: GUI thread, like the reply.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QtGlobal>

class QNetworkReply;
class QTimer;

class ReplyGuard : public QObject {
 public:
  // The slowest rate a transfer may keep on average beyond its fixed deadline.
  static constexpr qint64 kMinimumBytesPerSecond = 16 * 1024;

  struct Limits {
    int silenceMs = 30000;
    qint64 deadlineMs = 120000;
    qint64 uploadBytes = 0;  // the size of the body sent
    bool scaleToAnswer = false;
    qint64 maxAnswerBytes = 4 << 20;
    // The owner reads the answer as it arrives (small read buffer).
    bool drained = false;
    // Nobody reads the answer: it is dropped as it arrives.
    bool discardAnswer = false;
  };

  enum class End { kNone, kTimedOut, kTooLarge };

  ReplyGuard(QNetworkReply* reply, const Limits& limits);

  End Ended() const { return ended_; }
  // The time the reply may take in all, as it stands now.
  qint64 AllowedMs() const;
  // Stops watching (the reply ended or its owner let it go).
  void Stop();

 private:
  void Moved();
  void Answered(qint64 received, qint64 total);
  void Rearm();
  void Finish(End why);

  QNetworkReply* reply_;
  Limits limits_;
  QTimer* silence_;
  QTimer* deadline_;
  QElapsedTimer clock_;
  qint64 answerBytes_ = 0;  // the larger of the announced and the received length
  qint64 takenBytes_ = 0;   // of a drained reply: every piece so far
  End ended_ = End::kNone;
  bool stopped_ = false;
};
