#include "app/ReplyGuard.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace {

// What a reply buffers beyond its answer's cap, and all that a drained one buffers.
constexpr qint64 kReadSlackBytes = 256 * 1024;
// A rate rule looks this many times per window.
constexpr qint64 kRateChecksPerWindow = 8;

}  // namespace

ReplyGuard::ReplyGuard(QNetworkReply* reply, const Limits& limits)
    : QObject(reply), reply_(reply), limits_(limits) {
  clock_.start();
  const qint64 readBufferBytes =
      limits_.drained || limits_.discardAnswer ? kReadSlackBytes : limits_.maxAnswerBytes + kReadSlackBytes;
  reply_->setReadBufferSize(readBufferBytes);
  // The network thread learns the read buffer's size only from a transfer it
  // has started, and forgets one set before then. A reply without a body
  // (GET) started as it was made; one with a body (POST) starts from the
  // event loop, queued before this: set the size again once it has started,
  // before the body goes out, or its answer is read as fast as it comes,
  // however far behind this thread is.
  QMetaObject::invokeMethod(
      this,
      [this, readBufferBytes] {
        if (!stopped_) reply_->setReadBufferSize(readBufferBytes);
      },
      Qt::QueuedConnection);
  silence_ = new QTimer(this);
  silence_->setSingleShot(true);
  silence_->setInterval(std::max(1, limits_.silenceMs));
  connect(silence_, &QTimer::timeout, this, [this] { Finish(End::kTimedOut); });
  if (AllowedMs() > 0) {
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] { Finish(End::kTimedOut); });
    deadline_->start(int(std::clamp<qint64>(AllowedMs(), 1, std::numeric_limits<int>::max())));
  }
  if (limits_.rate.minBytesPerSecond > 0 && limits_.rate.windowMs > 0) {
    samples_.push_back({0, 0});
    rate_ = new QTimer(this);
    rate_->setInterval(int(std::clamp<qint64>(limits_.rate.windowMs / kRateChecksPerWindow, 1,
                                              std::numeric_limits<int>::max())));
    connect(rate_, &QTimer::timeout, this, &ReplyGuard::CheckRate);
    rate_->start();
  }
  connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) Answered(0, length.toLongLong());
  });
  connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
    Moved();
    Received(received);
    Answered(received, total);
  });
  connect(reply_, &QNetworkReply::uploadProgress, this, [this](qint64, qint64) { Moved(); });
  // An owner that handles the end queued finds it as it was.
  connect(reply_, &QNetworkReply::finished, this, &ReplyGuard::Stop);
  // Made before its owner's connections, so this sees each piece before the
  // owner takes it: a drained reply's pieces add up, a reply read whole holds
  // all so far. (downloadProgress comes at most every so often.)
  connect(reply_, &QNetworkReply::readyRead, this, [this] {
    Moved();
    const qint64 available = reply_->bytesAvailable();
    const bool drained = limits_.drained || limits_.discardAnswer;
    if (drained) takenBytes_ += available;
    Received(drained ? takenBytes_ : available);
    Answered(drained ? takenBytes_ : available, -1);
    if (limits_.discardAnswer && ended_ == End::kNone) reply_->skip(available);
  });
  silence_->start();
}

qint64 ReplyGuard::AllowedMs() const {
  if (limits_.deadlineMs <= 0) return 0;
  return limits_.deadlineMs + limits_.uploadBytes * 1000 / kMinimumBytesPerSecond;
}

void ReplyGuard::Stop() {
  stopped_ = true;
  silence_->stop();
  if (deadline_) deadline_->stop();
  if (rate_) rate_->stop();
}

void ReplyGuard::Received(qint64 bytes) { receivedBytes_ = std::max(receivedBytes_, bytes); }

void ReplyGuard::CheckRate() {
  if (stopped_) return;
  const qint64 now = clock_.elapsed();
  samples_.push_back({now, receivedBytes_});
  while (samples_.size() > 1 && samples_[1].ms <= now - limits_.rate.windowMs) samples_.pop_front();
  if (now < limits_.rate.graceMs) return;
  const Sample& from = samples_.front();
  const qint64 span = now - from.ms;
  if (span > 0 && (receivedBytes_ - from.bytes) * 1000 < limits_.rate.minBytesPerSecond * span)
    Finish(End::kTimedOut);
}

void ReplyGuard::Moved() {
  if (!stopped_) silence_->start();
}

void ReplyGuard::Answered(qint64 received, qint64 total) {
  if (stopped_) return;
  const qint64 bytes = std::max(received, total);
  if (bytes > limits_.maxAnswerBytes) Finish(End::kTooLarge);
}

void ReplyGuard::Finish(End why) {
  if (stopped_) return;
  ended_ = why;
  Stop();
  reply_->abort();
}
