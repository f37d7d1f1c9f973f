/*
 * Decides which addresses may be requested. Text is parsed strictly and then put through the rule
 * for a base or for an answer's address; whatever fails comes back as an empty QUrl, so callers
 * need only test isEmpty.
 */
#include "app/WebAddress.h"

#include <QHostAddress>

namespace {

bool IsHttps(const QUrl& url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

QUrl FromText(const QString& text) { return QUrl::fromEncoded(text.trimmed().toUtf8(), QUrl::StrictMode); }

}  // namespace

bool IsLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  // setAddress takes only literal IP addresses, so no other host name is looked up or counted as
  // loopback.
  if (!address.setAddress(host)) return false;
  return address.isLoopback();
}

bool IsAllowedWebAddress(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  if (!url.userName().isEmpty() || !url.password().isEmpty()) return false;
  if (IsHttps(url)) return true;
  return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && IsLoopbackHost(url.host());
}

bool IsAllowedWebAddress(const QUrl& url, const QUrl& base) {
  if (!IsAllowedWebAddress(base) || !IsAllowedWebAddress(url)) return false;
  return IsHttps(url) || !IsHttps(base);
}

QUrl ParseWebAddress(const QString& text) {
  const QUrl url = FromText(text);
  return IsAllowedWebAddress(url) ? url : QUrl();
}

QUrl ParseWebAddress(const QString& text, const QUrl& base) {
  const QUrl url = FromText(text);
  return IsAllowedWebAddress(url, base) ? url : QUrl();
}
