/*
 * Runs one update check at a time and turns the reply into signals. A manual or automatic start
 * claims checking_, Start sends the request, and ReplyReceived parses the body, keeps the
 * installer's address and digest for DownloadUpdate, and releases the claim. Automatic checks
 * report a newer build but stay silent about failures and about being up to date.
 */
#include "app/UpdateCheck.h"

#include <QDir>
#include <QTextBrowser>

#include "app/NetworkManager.h"
#include "app/WebAddress.h"
#include "runtime/Value.h"

namespace {

// A member as text; a missing or non-text member counts as empty.
QString TextMember(const Value& object, std::string_view key) {
  const Value v = object.get(key);
  return v.isString() ? QString::fromStdString(v.toString()) : QString();
}

}  // namespace

UpdateInfo ParseUpdateReply(const QByteArray& body, int ownBuild, const QUrl& base) {
  UpdateInfo info;
  const Value reply = Value::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (!reply.isObject()) return info;
  info.isObject = true;
  const Value build = reply.get("build");
  // Strictly greater: with our build 2234, a reply of 2234 is not newer and 2235 is.
  info.newer = build.isNumber() && build.toInt() > ownBuild;
  if (!info.newer) return info;
  info.notesUrl = ParseWebAddress(TextMember(reply, "notes_url"), base);
  info.installerUrl = ParseWebAddress(TextMember(reply, "installer_url"), base);
  // The digest is read only with an accepted installer address, so it never stands alone.
  if (!info.installerUrl.isEmpty())
    info.installerSha256 = TextMember(reply, "installer_sha256").trimmed().toLower();
  return info;
}

UpdateCheck::UpdateCheck(NetworkManager* manager, QObject* parent, bool connectReplies)
    : QObject(parent), manager_(manager) {
  if (connectReplies) connect(manager_, &NetworkManager::ReplyReceived, this, &UpdateCheck::ReplyReceived);
}

QString UpdateCheck::FailureLogText(int replyType) {
  return QStringLiteral("Server connection error (%1)").arg(replyType);
}

bool UpdateCheck::CheckForUpdates() {
  bool idle = false;
  if (!checking_.compare_exchange_strong(idle, true)) return false;
  Start(false);
  return true;
}

bool UpdateCheck::RequestAutomaticCheck() {
  if (automaticUsed_.load()) return false;
  bool idle = false;
  if (!checking_.compare_exchange_strong(idle, true)) return false;
  // Another automatic check may have run to its end between the first test and the claim; exchange
  // lets one caller win, and the loser must give the claim back.
  if (automaticUsed_.exchange(true)) {
    checking_.store(false);
    return false;
  }
  // The caller may be on another thread, while automatic_ and the manager are used on this
  // object's thread, so the start is queued there.
  QMetaObject::invokeMethod(
      this, [this] { Start(true); }, Qt::QueuedConnection);
  return true;
}

void UpdateCheck::Start(bool automatic) {
  automatic_ = automatic;
  emit CheckStarted();
  manager_->SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
}

void UpdateCheck::ReplyReceived(int requestType, int replyType) {
  if (requestType != NetworkManager::NETWORK_UPDATE_CHECK || !checking_.load()) return;
  if (replyType == NetworkManager::REPLY_OK) {
    QNetworkReply* reply = manager_->GetReply();
    const UpdateInfo info =
        ParseUpdateReply(reply ? reply->readAll() : QByteArray(), kOwnBuild, manager_->BaseAddress());
    if (info.newer) {
      // A newer build without an installer address leaves the earlier address and digest in place,
      // as a pair.
      if (!info.installerUrl.isEmpty()) {
        installerUrl_ = info.installerUrl;
        installerSha256_ = info.installerSha256;
      }
      emit InstallerAvailable(!installerUrl_.isEmpty());
      if (!info.notesUrl.isEmpty()) {
        if (notesView_) manager_->LoadReleaseNotes(info.notesUrl, notesView_);
        emit UpdateAvailable(info.notesUrl);
      }
    } else if (info.isObject && !automatic_) {
      emit UpToDate();
    }
  } else if (replyType == NetworkManager::REPLY_NOT_FOUND) {
    if (!automatic_) emit UpToDate();
  } else if (!automatic_) {
    emit CheckFailed(replyType);
  }
  automatic_ = false;
  // Released before CheckFinished, so a slot of that signal can start the next check at once.
  checking_.store(false);
  emit CheckFinished();
}

bool UpdateCheck::DownloadUpdate() {
  if (installerUrl_.isEmpty()) return false;
  return manager_->DownloadFile(installerUrl_, QDir::tempPath() + QLatin1Char('/'), installerSha256_);
}
