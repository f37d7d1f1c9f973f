// The address rule for every web request of the tray program.
#pragma once

#include <QString>
#include <QUrl>

// True for "localhost" and for addresses in 127.0.0.0/8 or ::1.
bool IsLoopbackHost(const QString& host);

// True when `url` may be asked: absolute with a host, without user name or
// password, and https, or plain http to a loopback host.
bool IsAllowedWebAddress(const QUrl& url);

// `text` (percent-encoded form) as an address when it passes
// IsAllowedWebAddress; an empty QUrl otherwise.
QUrl ParseWebAddress(const QString& text);
