// The address rules for every web request of the tray program: one for the
// configured base address, a stricter one for the addresses that the web
// service's answers name.
#pragma once

#include <QString>
#include <QUrl>

// True for "localhost" and for addresses in 127.0.0.0/8 or ::1.
bool IsLoopbackHost(const QString& host);

// True when `url` may serve as the base address: absolute with a host,
// without user name or password, and https, or plain http to a loopback
// host (tests and development).
bool IsAllowedWebAddress(const QUrl& url);

// True when `url`, named by an answer of the service at `base`, may be
// asked: it passes IsAllowedWebAddress and never drops below the base's
// scheme, so plain http (to a loopback host) only when `base` is itself plain
// http to a loopback host. Nothing is allowed under an empty or refused base.
bool IsAllowedWebAddress(const QUrl& url, const QUrl& base);

// `text` (percent-encoded form) as an address when it passes the rule for a
// base address, or with `base` the rule for an answer's address; an empty
// QUrl otherwise.
QUrl ParseWebAddress(const QString& text);
QUrl ParseWebAddress(const QString& text, const QUrl& base);
