#include "transport/url_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PercentEncode, KeepsUnreservedAndEncodesEverythingElseUpperCase) {
  EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percentEncode("a b&c=d+e/f?g#h%"), "a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25");
  EXPECT_EQ(percentEncode("\xE4\xB8\xAD"), "%E4%B8%AD");
  EXPECT_EQ(percentEncode(""), "");
}

TEST(RedactUrl, KeepsOnlySchemeHostPortAndPath) {
  EXPECT_EQ(redactUrl("https://h:8/oauth2/token?credential=c2VjcmV0"), "https://h:8/oauth2/token");
  EXPECT_EQ(redactUrl("http://127.0.0.1:9/storage/t/1?expires=1&signature=ab#x"),
            "http://127.0.0.1:9/storage/t/1");
  EXPECT_EQ(redactUrl("https://user:pass@host/p"), "https://host/p");
  EXPECT_EQ(redactUrl("https://user:pass@host?q=1"), "https://host/");
  EXPECT_EQ(redactUrl("host/path/a@b"), "https://host/path/a@b");
}

TEST(RedactUrl, NothingOfAnUnreadableUrlIsLogged) {
  // A password holding "/", "?" or "#" ends the authority early.
  for (const char* url : {"http://user:se/cret@host/x", "http://user:se?cret@host/x",
                          "http://user:se#cret@host/x", "not a url", "http://h/a\r\nforged"}) {
    EXPECT_EQ(redactUrl(url), "<unparsable URL>") << url;
  }
}

TEST(WithoutUserInfo, LeavesOutUserAndPasswordWhereverLibcurlQuotesAUrl) {
  EXPECT_EQ(withoutUserInfo("Unsupported proxy syntax in 'http://alice:Sup3r Secret@127.0.0.1:3128'"
                            ": Malformed input to a URL function"),
            "Unsupported proxy syntax in 'http://127.0.0.1:3128': Malformed input to a URL function");
  EXPECT_EQ(withoutUserInfo("Unsupported proxy scheme for 'ftp://u:p@h:21'"),
            "Unsupported proxy scheme for 'ftp://h:21'");
  EXPECT_EQ(withoutUserInfo("proxy u:p@h:21 and http://a:b@c/ and http://user:se/cret@host/x"),
            "proxy h:21 and http://c/ and http://host/x");
  EXPECT_EQ(withoutUserInfo("Could not resolve proxy: proxy.example"),
            "Could not resolve proxy: proxy.example");
}

}  // namespace
}  // namespace corvane
