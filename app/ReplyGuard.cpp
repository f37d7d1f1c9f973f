#include "app/ReplyGuard.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace {

// What a reply buffers beyond its answer's cap, and all that a drained one buffers.
constexpr qint64 kReadSlackBytes = 256 * 1024;

}  // namespace

ReplyGuard::ReplyGuard(QNetworkReply* reply, const Limits& limits)
    : QObject(reply), reply_(reply), limits_(limits) {
  clock_.start();
  reply_->setReadBufferSize(limits_.drained || limits_.discardAnswer ? kReadSlackBytes
                                                                     : limits_.maxAnswerBytes + kReadSlackBytes);
  silence_ = new QTimer(this);
  silence_->setSingleShot(true);
  silence_->setInterval(std::max(1, limits_.silenceMs));
  connect(silence_, &QTimer::timeout, this, [this] { Finish(End::kTimedOut); });
  deadline_ = new QTimer(this);
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, [this] {
    // The allowance may have grown since the timer was armed.
    if (clock_.elapsed() >= AllowedMs()) {
      Finish(End::kTimedOut);
    } else {
      Rearm();
    }
  });
  connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) Answered(0, length.toLongLong());
  });
  connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
    Moved();
    Answered(received, total);
  });
  connect(reply_, &QNetworkReply::uploadProgress, this, [this](qint64, qint64) { Moved(); });
  // Made before its owner's connections, so this sees each piece before the
  // owner takes it: a drained reply's pieces add up, a reply read whole holds
  // all so far. (downloadProgress comes at most every so often.)
  connect(reply_, &QNetworkReply::readyRead, this, [this] {
    Moved();
    const qint64 available = reply_->bytesAvailable();
    const bool drained = limits_.drained || limits_.discardAnswer;
    if (drained) takenBytes_ += available;
    Answered(drained ? takenBytes_ : available, -1);
    if (limits_.discardAnswer && ended_ == End::kNone) reply_->skip(available);
  });
  silence_->start();
  Rearm();
}

qint64 ReplyGuard::AllowedMs() const {
  qint64 bytes = limits_.uploadBytes;
  if (limits_.scaleToAnswer) bytes = std::max(bytes, answerBytes_);
  return limits_.deadlineMs + bytes * 1000 / kMinimumBytesPerSecond;
}

void ReplyGuard::Stop() {
  stopped_ = true;
  silence_->stop();
  deadline_->stop();
}

void ReplyGuard::Moved() {
  if (!stopped_) silence_->start();
}

void ReplyGuard::Answered(qint64 received, qint64 total) {
  if (stopped_) return;
  const qint64 bytes = std::max(received, total);
  if (bytes > limits_.maxAnswerBytes) {
    Finish(End::kTooLarge);
    return;
  }
  if (bytes > answerBytes_) {
    answerBytes_ = bytes;
    if (limits_.scaleToAnswer) Rearm();
  }
}

void ReplyGuard::Rearm() {
  const qint64 remaining = AllowedMs() - clock_.elapsed();
  deadline_->start(int(std::clamp<qint64>(remaining, 0, std::numeric_limits<int>::max())));
}

void ReplyGuard::Finish(End why) {
  if (stopped_) return;
  ended_ = why;
  Stop();
  reply_->abort();
}
