#include <gtest/gtest.h>

#include "app/WebAddress.h"

namespace {

TEST(WebAddressTest, OnlyHttpsOrLoopbackHttpWithoutUserInfo) {
  struct Case {
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {"https://service.vornex.example/", true},
      {"https://service.vornex.example:8443/api/", true},
      {"HTTPS://service.vornex.example/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.4.5.6/", true},
      {"http://[::1]:9000/", true},
      {"http://localhost/", true},
      {"http://LocalHost:80/x", true},
      {"http://service.vornex.example/", false},
      {"http://127.0.0.1.nip.example/", false},
      {"http://10.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"ftp://service.vornex.example/", false},
      {"https://user:password@service.vornex.example/", false},
      {"https://user@service.vornex.example/", false},
      {"https://:secret@service.vornex.example/", false},
      {"http://user:password@127.0.0.1/", false},
      {"updates/latest", false},
      {"/updates/latest", false},
      {"//service.vornex.example/x", false},
      {"null", false},
      {"", false},
      {"https:///path-only", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QUrl url = ParseWebAddress(QString::fromUtf8(c.text));
    EXPECT_EQ(!url.isEmpty(), c.allowed);
    EXPECT_EQ(IsAllowedWebAddress(QUrl(QString::fromUtf8(c.text))), c.allowed);
  }
}

// An answer's address never drops below the scheme of the service that
// named it: plain http (to loopback) only from a plain-http loopback service.
TEST(WebAddressTest, AnswerAddressesNeverDropBelowTheBase) {
  struct Case {
    const char* base;
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {"https://service.vornex.example/", "https://storage.vornex.example/upload", true},
      {"https://service.vornex.example/", "https://127.0.0.1:8443/x", true},
      {"https://service.vornex.example/", "http://127.0.0.1:8080/x", false},
      {"https://service.vornex.example/", "http://localhost/x", false},
      {"https://service.vornex.example/", "http://[::1]:9000/x", false},
      {"https://service.vornex.example/", "HTTP://127.0.0.1/x", false},
      {"https://127.0.0.1:8443/", "http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:9090/x", true},
      {"http://localhost/", "http://[::1]/x", true},
      {"http://127.0.0.1:8080/", "https://storage.vornex.example/x", true},
      {"http://127.0.0.1:8080/", "http://storage.vornex.example/x", false},
      {"http://127.0.0.1:8080/", "https://u:p@storage.vornex.example/x", false},
      {"http://127.0.0.1:8080/", "file:///etc/passwd", false},
      // No base, or one that breaks the rule: nothing.
      {"", "https://storage.vornex.example/x", false},
      {"http://service.vornex.example/", "https://storage.vornex.example/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " names " + c.text);
    const QUrl base(QString::fromUtf8(c.base));
    EXPECT_EQ(!ParseWebAddress(QString::fromUtf8(c.text), base).isEmpty(), c.allowed);
    EXPECT_EQ(IsAllowedWebAddress(QUrl(QString::fromUtf8(c.text)), base), c.allowed);
  }
}

TEST(WebAddressTest, LoopbackHosts) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.255.255.254"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
  EXPECT_FALSE(IsLoopbackHost("::2"));
  EXPECT_FALSE(IsLoopbackHost(""));
}

}  // namespace
