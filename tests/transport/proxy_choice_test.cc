// The choice of each request's proxy: the configuration's key, the
// environment variables as libcurl reads them, the system's settings (a fake
// of the WinHTTP answers), once per scheme, host and port.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_env.h"
#include "support/log_capture.h"
#include "transport/proxy_choice.h"
#include "transport/proxy_lists.h"
#include "transport/proxy_url.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeEnv;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// The system's settings and automatic configuration as a test sets them.
class FakeSystemProxy : public SystemProxy {
 public:
  struct Reply {
    bool answers = false;
    SystemProxyAnswer answer;
    std::string why = "no automatic configuration script was found";
  };
  struct Call {
    std::string url;
    AutoProxyMethod method;
    std::string scriptUrl;
  };

  bool userSettings(SystemProxySettings& read) override {
    ++settingsReads;
    if (!hasSettings) return false;
    read = settings;
    return true;
  }
  bool automaticProxy(const std::string& url, AutoProxyMethod method, const std::string& scriptUrl,
                      SystemProxyAnswer& answer, std::string& why) override {
    calls.push_back({url, method, scriptUrl});
    if (during) during();
    const Reply& reply = method == AutoProxyMethod::kDetect ? detection : script;
    if (!reply.answers) {
      why = reply.why;
      return false;
    }
    answer = reply.answer;
    return true;
  }

  bool hasSettings = false;
  SystemProxySettings settings;
  Reply detection;
  Reply script;
  int settingsReads = 0;
  std::vector<Call> calls;
  // Runs inside every automatic lookup, as something happening meanwhile.
  std::function<void()> during;
};

SystemProxyAnswer named(const std::string& proxy) {
  SystemProxyAnswer answer;
  answer.direct = false;
  answer.proxy = proxy;
  return answer;
}

class ProxyChoice : public ::testing::Test {
 protected:
  // What a request to `url` is routed to, as its log line says it.
  std::string routeOf(const std::string& url, bool defaultHttps = true) {
    return chooser.routeFor(url, defaultHttps).describe();
  }
  void withFixedSystemProxy(const std::string& proxy, const std::string& bypass = "") {
    system.hasSettings = true;
    system.settings.proxy = proxy;
    system.settings.bypass = bypass;
  }

  FakeEnv env;
  FakeSystemProxy system;
  ProxyChooser chooser{system};
};

// ---- The configuration's key ---------------------------------------------

TEST_F(ProxyChoice, TheConfiguredProxyServesEveryHostWhateverTheEnvironmentSays) {
  env.variables = {{"https_proxy", "http://10.9.9.9:1"}, {"no_proxy", "*"}};
  withFixedSystemProxy("10.8.8.8:2");
  chooser.configure("http://10.1.2.3:8080");
  EXPECT_EQ(routeOf("https://store.example.com/a"), "http://10.1.2.3:8080 (configuration)");
  EXPECT_EQ(routeOf("http://127.0.0.1:9/b"), "http://10.1.2.3:8080 (configuration)");
  const ProxyRoute& route = chooser.routeFor("https://store.example.com/", true);
  EXPECT_FALSE(route.direct);
  // libcurl goes direct to no host of its own accord.
  EXPECT_EQ(route.noProxy, "");
  EXPECT_EQ(system.settingsReads, 0);
}

TEST_F(ProxyChoice, DirectInTheConfigurationIgnoresEnvironmentAndSystem) {
  env.variables = {{"https_proxy", "http://10.9.9.9:1"}, {"all_proxy", "http://10.9.9.9:2"}};
  withFixedSystemProxy("10.8.8.8:2");
  chooser.configure("direct");
  EXPECT_EQ(routeOf("https://store.example.com/"), "direct (configuration)");
  EXPECT_TRUE(chooser.routeFor("https://store.example.com/", true).direct);
  EXPECT_EQ(system.settingsReads, 0);
}

TEST_F(ProxyChoice, CredentialsAreKeptApartAndNeverShown) {
  chooser.configure("http://alice:s%40cr%3At@10.1.2.3:8080");
  const ProxyRoute& route = chooser.routeFor("https://store.example.com/", true);
  EXPECT_TRUE(route.proxy.hasCredentials);
  EXPECT_EQ(route.proxy.user, "alice");
  EXPECT_EQ(route.proxy.password, "s@cr:t");
  EXPECT_EQ(route.proxy.url(), "http://10.1.2.3:8080");
  EXPECT_EQ(route.describe(), "http://10.1.2.3:8080 (configuration)");
}

// ---- The environment ---------------------------------------------------------

TEST_F(ProxyChoice, EachSchemeReadsTheVariablesLibcurlReadsInItsOrder) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* url;
    const char* route;
  };
  const Case cases[] = {
      {{{"http_proxy", "http://h:1"}}, "http://a.test/", "http://h:1 (environment)"},
      // The upper-case form is never read for http.
      {{{"HTTP_PROXY", "http://h:1"}}, "http://a.test/", "direct (none configured)"},
      {{{"HTTP_PROXY", "http://h:1"}, {"all_proxy", "http://all:2"}},
       "http://a.test/",
       "http://all:2 (environment)"},
      {{{"http_proxy", "http://h:1"}}, "https://a.test/", "direct (none configured)"},
      {{{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:2"}},
       "https://a.test/",
       "http://s:1 (environment)"},
      {{{"HTTPS_PROXY", "http://S:2"}}, "https://a.test/", "http://s:2 (environment)"},
      {{{"https_proxy", "http://s:1"}}, "http://a.test/", "direct (none configured)"},
      {{{"all_proxy", "http://all:2"}, {"ALL_PROXY", "http://ALL:3"}},
       "https://a.test/",
       "http://all:2 (environment)"},
      {{{"ALL_PROXY", "socks5h://ALL:3"}}, "http://a.test/", "socks5h://all:3 (environment)"},
      // The scheme's own variable comes before all_proxy.
      {{{"all_proxy", "http://all:2"}, {"https_proxy", "http://s:1"}},
       "https://a.test/",
       "http://s:1 (environment)"},
      // An empty variable counts as unset.
      {{{"https_proxy", ""}, {"all_proxy", "http://all:2"}},
       "https://a.test/",
       "http://all:2 (environment)"},
  };
  for (const Case& c : cases) {
    FakeSystemProxy none;
    ProxyChooser fresh(none);
    env.variables = c.variables;
    EXPECT_EQ(fresh.routeFor(c.url, true).describe(), c.route) << c.url;
  }
}

TEST_F(ProxyChoice, AUrlWithoutSchemeTakesTheSchemeLibcurlGivesIt) {
  env.variables = {{"https_proxy", "http://s:1"}, {"http_proxy", "http://h:2"}};
  EXPECT_EQ(routeOf("store.example.com/x", true), "http://s:1 (environment)");
  EXPECT_EQ(routeOf("account.example.com/token", false), "http://h:2 (environment)");
}

TEST_F(ProxyChoice, EnvironmentProxiesAreReadAsLibcurlReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3:3128", "http://10.1.2.3:3128"},
      {"proxy.corp", "http://proxy.corp:1080"},
      {"https://proxy.corp", "https://proxy.corp:443"},
      {"socks5h://127.0.0.1", "socks5h://127.0.0.1:1080"},
      {"http://u:p@[::1]:3128/", "http://[::1]:3128"},
  };
  for (const auto& [value, shown] : cases) {
    FakeSystemProxy none;
    ProxyChooser fresh(none);
    env.variables = {{"https_proxy", value}};
    EXPECT_EQ(fresh.routeFor("https://a.test/", true).describe(),
              std::string(shown) + " (environment)")
        << value;
  }
}

// A value our parser refuses never reaches libcurl (whose error text would
// quote it, password and all): it is skipped as if unset, with one WARNING
// that shows its scheme, host and port only.
TEST_F(ProxyChoice, AnUnreadableEnvironmentProxyIsSkippedWithAWarningWithoutItsCredentials) {
  LogCapture log;
  env.variables = {{"https_proxy", "ftp://u:secret@p:21"},
                   {"http_proxy", "http://alice:Sup3r Secret@127.0.0.1:3128"}};
  EXPECT_EQ(routeOf("https://a.test/"), "direct (none configured)");
  EXPECT_EQ(routeOf("https://b.test/"), "direct (none configured)");
  EXPECT_EQ(routeOf("http://127.0.0.1:9/", false), "direct (none configured)");
  std::vector<std::string> warnings;
  for (size_t i = 0; i < log.lines.size(); ++i) {
    EXPECT_THAT(log.lines[i], Not(HasSubstr("secret")));
    EXPECT_THAT(log.lines[i], Not(HasSubstr("Sup3r")));
    if (log.severities[i] == google::GLOG_WARNING) warnings.push_back(log.lines[i]);
  }
  EXPECT_THAT(warnings,
              ElementsAre("proxy ftp://p:21 in environment variable https_proxy is no proxy URL "
                          "that can be used; it is skipped",
                          "proxy http://127.0.0.1:3128 in environment variable http_proxy is no "
                          "proxy URL that can be used; it is skipped"));
  // The next variable in libcurl's order serves instead.
  env.variables["ALL_PROXY"] = "http://10.1.1.1:3128";
  ProxyChooser fresh(system);
  EXPECT_EQ(fresh.routeFor("https://a.test/", true).describe(),
            "http://10.1.1.1:3128 (environment)");
}

TEST(ProxyOutline, ShowsSchemeHostAndPortOnly) {
  EXPECT_EQ(proxyOutline("http://alice:Sup3r Secret@127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(proxyOutline("ftp://u:p@h:21/path?q"), "ftp://h:21");
  EXPECT_EQ(proxyOutline("u:p@[::1]:8080"), "[::1]:8080");
  EXPECT_EQ(proxyOutline("http://alice:Secret"), "http://alice:?");
  EXPECT_EQ(proxyOutline("http://h st:80x"), "http://?:?");
}

TEST_F(ProxyChoice, NoProxyGoesDirectBeforeAnyProxyVariableAndTravelsWithTheProxy) {
  env.variables = {{"https_proxy", "http://s:1"},
                   {"no_proxy", "internal.test"},
                   {"NO_PROXY", "store.example.com"}};
  EXPECT_EQ(routeOf("https://docs.internal.test/"), "direct (no_proxy)");
  // The lower-case list wins over the upper-case one.
  EXPECT_EQ(routeOf("https://store.example.com/"), "http://s:1 (environment)");
  // libcurl applies the same list to a host a redirect leads to.
  EXPECT_EQ(chooser.routeFor("https://store.example.com/", true).noProxy, "internal.test");
  env.variables = {{"https_proxy", "http://s:1"}, {"NO_PROXY", "store.example.com"}};
  FakeSystemProxy none;
  ProxyChooser fresh(none);
  EXPECT_EQ(fresh.routeFor("https://store.example.com/", true).describe(), "direct (no_proxy)");
}

TEST_F(ProxyChoice, TheEnvironmentComesBeforeTheSystemSettings) {
  withFixedSystemProxy("10.8.8.8:2");
  env.variables = {{"https_proxy", "http://s:1"}};
  EXPECT_EQ(routeOf("https://a.test/"), "http://s:1 (environment)");
  env.variables = {{"no_proxy", "a.test"}};
  EXPECT_EQ(routeOf("https://a.test:444/"), "direct (no_proxy)");
  EXPECT_EQ(system.settingsReads, 0);
  // No variable for this scheme: the system decides.
  env.variables = {{"http_proxy", "http://h:1"}};
  EXPECT_EQ(routeOf("https://b.test/"), "http://10.8.8.8:2 (system settings)");
}

// ---- The no_proxy list, as libcurl reads it ----------------------------------

bool noProxyCovers(const std::string& list, const std::string& url) {
  ProxyTarget target;
  EXPECT_TRUE(parseProxyTarget(url, true, target)) << url;
  return inNoProxyList(list, target);
}

TEST(NoProxyList, NamesCoverThemselvesAndTheirDomains) {
  EXPECT_TRUE(noProxyCovers("*", "https://anything.test/"));
  EXPECT_TRUE(noProxyCovers("example.com", "https://example.com/"));
  EXPECT_TRUE(noProxyCovers("example.com", "https://www.example.com:8443/"));
  EXPECT_TRUE(noProxyCovers(".example.com", "https://www.example.com/"));
  EXPECT_TRUE(noProxyCovers(".example.com", "https://example.com/"));
  EXPECT_TRUE(noProxyCovers("Example.COM", "https://WWW.example.com/"));
  EXPECT_TRUE(noProxyCovers("example.com.", "https://example.com./"));
  EXPECT_FALSE(noProxyCovers("example.com", "https://notexample.com/"));
  EXPECT_FALSE(noProxyCovers("example.com", "https://example.com.other/"));
  EXPECT_FALSE(noProxyCovers("www.example.com", "https://example.com/"));
  // "*" is a wildcard only alone.
  EXPECT_FALSE(noProxyCovers("a.test,*", "https://b.test/"));
  EXPECT_FALSE(noProxyCovers("*.example.com", "https://www.example.com/"));
}

TEST(NoProxyList, EntriesAreSeparatedByCommasOrBlanks) {
  EXPECT_TRUE(noProxyCovers("a.test, b.test", "https://b.test/"));
  EXPECT_TRUE(noProxyCovers("a.test b.test", "https://b.test/"));
  EXPECT_TRUE(noProxyCovers(",,a.test,,", "https://a.test/"));
  EXPECT_FALSE(noProxyCovers("", "https://a.test/"));
}

TEST(NoProxyList, AddressesCoverTheirNetworks) {
  EXPECT_TRUE(noProxyCovers("127.0.0.1", "http://127.0.0.1:8080/"));
  EXPECT_TRUE(noProxyCovers("127.0.0.0/8", "http://127.1.2.3/"));
  EXPECT_TRUE(noProxyCovers("10.0.0.0/8,192.168.0.0/16", "http://192.168.7.7/"));
  EXPECT_FALSE(noProxyCovers("10.0.0.0/8", "http://127.0.0.1/"));
  EXPECT_FALSE(noProxyCovers("127.0.0.2", "http://127.0.0.1/"));
  // An address is not a name: no domain match, no name for it.
  EXPECT_FALSE(noProxyCovers("0.0.1", "http://127.0.0.1/"));
  EXPECT_FALSE(noProxyCovers("localhost", "http://127.0.0.1/"));
  EXPECT_TRUE(noProxyCovers("localhost", "http://localhost/"));
}

// Whether libcurl itself, with `list` as its no_proxy list and a proxy set,
// goes to `url` directly: the port of the first connection it opens tells
// (the proxy's is 9), and no connection is opened at all.
bool libcurlGoesAround(const std::string& list, const std::string& url) {
  ProxyTarget target;
  EXPECT_TRUE(parseProxyTarget(url, true, target)) << url;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr,
                        (target.host + ":" + std::to_string(target.port) + ":127.0.0.1").c_str()),
      &curl_slist_free_all);
  int port = -1;
  auto refuse = [](void* seen, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
    // The port sits at the same place in IPv4 and IPv6 addresses.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address->addr);
    *static_cast<int*>(seen) = (bytes[2] << 8) | bytes[3];
    return CURL_SOCKET_BAD;
  };
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "http://127.0.0.1:9");
  curl_easy_setopt(h, CURLOPT_NOPROXY, list.c_str());
  if (!target.ipv6) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(refuse));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &port);
  curl_easy_perform(h);
  EXPECT_NE(port, -1) << url;
  return port != 9;
}

TEST(NoProxyList, IsReadAsTheLibcurlInUseReadsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"*", "https://a.test/"},
      {"example.com", "https://example.com/"},
      {"example.com", "https://www.example.com:8443/"},
      {".example.com", "https://example.com/"},
      {"example.com", "https://notexample.com/"},
      {"example.com", "https://example.com.other/"},
      {"www.example.com", "https://example.com/"},
      {"a.test,*", "https://b.test/"},
      {"*.example.com", "https://www.example.com/"},
      {"a.test b.test", "https://b.test/"},
      {" a.test , b.test ", "https://b.test/"},
      {"EXAMPLE.com", "https://www.example.COM/"},
      {"127.0.0.1", "http://127.0.0.1:8080/"},
      {"127.0.0.0/8", "http://127.1.2.3/"},
      {"10.0.0.0/8", "http://127.0.0.1/"},
      {"0.0.1", "http://127.0.0.1/"},
      {"localhost", "http://127.0.0.1/"},
      {"localhost", "http://localhost/"},
      {"::1", "http://[::1]:8080/"},
  };
  for (const auto& [list, url] : cases) {
    EXPECT_EQ(noProxyCovers(list, url), libcurlGoesAround(list, url)) << list << " / " << url;
  }
}

// ---- The system's settings ----------------------------------------------------

TEST_F(ProxyChoice, WithoutSystemSettingsEveryHostGoesDirect) {
  EXPECT_EQ(routeOf("https://store.example.com/"), "direct (none configured)");
  system.hasSettings = true;  // settings, but no proxy in them
  FakeSystemProxy& empty = system;
  ProxyChooser fresh(empty);
  EXPECT_EQ(fresh.routeFor("https://store.example.com/", true).describe(),
            "direct (none configured)");
}

TEST_F(ProxyChoice, TheFixedSystemProxyServesEverySchemeOrEachItsOwn) {
  withFixedSystemProxy("10.1.2.3:8080");
  EXPECT_EQ(routeOf("https://store.example.com/"), "http://10.1.2.3:8080 (system settings)");
  EXPECT_EQ(routeOf("http://store.example.com/"), "http://10.1.2.3:8080 (system settings)");
  struct Case {
    const char* list;
    const char* url;
    const char* route;
  };
  const Case cases[] = {
      {"http=h1:81;https=h2:82", "http://a.test/", "http://h1:81 (system settings)"},
      {"http=h1:81;https=h2:82", "https://a.test/", "http://h2:82 (system settings)"},
      {"HTTP=h1:81 https=h2:82", "https://a.test/", "http://h2:82 (system settings)"},
      {"http=h1:81", "https://a.test/", "direct (system settings)"},
      {"ftp=f:21;socks=s:1080", "https://a.test/", "socks4://s:1080 (system settings)"},
      {"https=h2", "https://a.test/", "http://h2:80 (system settings)"},
      {"proxy.corp", "https://a.test/", "http://proxy.corp:80 (system settings)"},
      {"http://proxy.corp:3128", "https://a.test/", "http://proxy.corp:3128 (system settings)"},
      {"https=[::1]:3128", "https://a.test/", "http://[::1]:3128 (system settings)"},
  };
  for (const Case& c : cases) {
    FakeSystemProxy fake;
    fake.hasSettings = true;
    fake.settings.proxy = c.list;
    ProxyChooser fresh(fake);
    EXPECT_EQ(fresh.routeFor(c.url, true).describe(), c.route) << c.list << " " << c.url;
  }
}

bool bypassed(const std::string& list, const std::string& url) {
  ProxyTarget target;
  EXPECT_TRUE(parseProxyTarget(url, true, target)) << url;
  return inBypassList(list, target);
}

TEST(BypassList, LocalCoversNamesWithoutADot) {
  EXPECT_TRUE(bypassed("<local>", "https://intranet/"));
  EXPECT_TRUE(bypassed("<LOCAL>", "http://localhost:8080/"));
  EXPECT_FALSE(bypassed("<local>", "https://store.example.com/"));
  EXPECT_FALSE(bypassed("<local>", "http://127.0.0.1/"));
  EXPECT_FALSE(bypassed("<local>", "http://[::1]/"));
}

TEST(BypassList, PatternsMatchWholeHostsWithWildcards) {
  EXPECT_TRUE(bypassed("*.example.com", "https://store.example.com/"));
  EXPECT_FALSE(bypassed("*.example.com", "https://example.com/"));
  EXPECT_TRUE(bypassed("store.example.com", "https://STORE.example.com/"));
  EXPECT_FALSE(bypassed("example.com", "https://store.example.com/"));
  EXPECT_TRUE(bypassed("10.*", "http://10.1.2.3/"));
  EXPECT_TRUE(bypassed("127.0.0.1", "http://127.0.0.1:8080/"));
  EXPECT_TRUE(bypassed("*example*", "https://my-example.org/"));
  EXPECT_TRUE(bypassed("a.test; *.corp ,b.test", "https://x.corp/"));
  EXPECT_TRUE(bypassed("[::1]", "http://[::1]:80/"));
  EXPECT_FALSE(bypassed("", "https://a.test/"));
}

TEST(BypassList, ASchemeOrPortNarrowsAnEntry) {
  EXPECT_TRUE(bypassed("https://secure.test", "https://secure.test/"));
  EXPECT_FALSE(bypassed("https://secure.test", "http://secure.test/"));
  EXPECT_TRUE(bypassed("a.test:8443", "https://a.test:8443/"));
  EXPECT_FALSE(bypassed("a.test:8443", "https://a.test/"));
  EXPECT_TRUE(bypassed("[::1]:8080", "http://[::1]:8080/"));
  EXPECT_FALSE(bypassed("[::1]:8080", "http://[::1]:80/"));
}

TEST_F(ProxyChoice, TheBypassListSendsItsHostsDirect) {
  withFixedSystemProxy("10.1.2.3:8080", "<local>;127.0.0.1;*.internal.test");
  EXPECT_EQ(routeOf("http://127.0.0.1:9000/"), "direct (bypass list)");
  EXPECT_EQ(routeOf("https://intranet/"), "direct (bypass list)");
  EXPECT_EQ(routeOf("https://docs.internal.test/"), "direct (bypass list)");
  EXPECT_EQ(routeOf("https://store.example.com/"), "http://10.1.2.3:8080 (system settings)");
}

TEST_F(ProxyChoice, AutomaticDetectionIsAskedAboutTheHostAloneAndItsAnswerTaken) {
  system.hasSettings = true;
  system.settings.autoDetect = true;
  system.settings.proxy = "10.8.8.8:2";
  system.detection.answers = true;
  system.detection.answer = named("10.9.9.9:3128;10.9.9.10:3128");
  EXPECT_EQ(routeOf("https://store.example.com/upload?signature=x"),
            "http://10.9.9.9:3128 (automatic detection)");
  ASSERT_EQ(system.calls.size(), 1u);
  // Neither path nor query leaves for the script.
  EXPECT_EQ(system.calls[0].url, "https://store.example.com:443/");
  EXPECT_EQ(system.calls[0].method, AutoProxyMethod::kDetect);
}

// A lookup can take long: a stop that comes meanwhile leaves its answer
// unused and the script unasked, and after it no lookup is begun.
TEST_F(ProxyChoice, AStopEndsTheAutomaticLookups) {
  StopFlag stop;
  chooser.heed(stop);
  system.hasSettings = true;
  system.settings.autoDetect = true;
  system.settings.autoConfigUrl = "http://wpad.corp/proxy.pac";
  system.detection.answers = true;
  system.detection.answer = named("10.9.9.9:3128");
  system.during = [&stop] { stop.raise(15); };
  EXPECT_EQ(routeOf("https://a.test/"), "direct (none configured)");
  ASSERT_EQ(system.calls.size(), 1u);
  EXPECT_EQ(routeOf("https://b.test/"), "direct (none configured)");
  EXPECT_EQ(system.calls.size(), 1u);
}

TEST_F(ProxyChoice, AFailedDetectionFallsToTheScriptThenToTheFixedProxyAndIsNotRepeated) {
  LogCapture log;
  system.hasSettings = true;
  system.settings.autoDetect = true;
  system.settings.autoConfigUrl = "http://wpad.corp/proxy.pac";
  system.settings.proxy = "10.8.8.8:2";
  system.script.answers = true;
  system.script.answer = SystemProxyAnswer{};  // DIRECT
  EXPECT_EQ(routeOf("https://a.test/"), "direct (automatic configuration script)");
  ASSERT_EQ(system.calls.size(), 2u);
  EXPECT_EQ(system.calls[1].method, AutoProxyMethod::kScript);
  EXPECT_EQ(system.calls[1].scriptUrl, "http://wpad.corp/proxy.pac");
  // The next host: detection is not tried again.
  EXPECT_EQ(routeOf("https://b.test/"), "direct (automatic configuration script)");
  EXPECT_EQ(system.calls.size(), 3u);
  // The script fails too: the fixed proxy, and neither is asked again.
  system.script.answers = false;
  EXPECT_EQ(routeOf("https://c.test/"), "http://10.8.8.8:2 (system settings)");
  EXPECT_EQ(routeOf("https://d.test/"), "http://10.8.8.8:2 (system settings)");
  EXPECT_EQ(system.calls.size(), 4u);
  EXPECT_EQ(system.settingsReads, 1);
  EXPECT_THAT(log.lines, ::testing::Contains("automatic proxy detection: no automatic "
                                             "configuration script was found"));
}

TEST_F(ProxyChoice, AnAutomaticAnswerHonoursItsOwnBypassList) {
  system.hasSettings = true;
  system.settings.autoConfigUrl = "http://wpad.corp/proxy.pac";
  system.script.answers = true;
  system.script.answer = named("10.9.9.9:3128");
  system.script.answer.bypass = "*.internal.test";
  EXPECT_EQ(routeOf("https://docs.internal.test/"), "direct (automatic configuration script)");
  EXPECT_EQ(routeOf("https://a.test/"), "http://10.9.9.9:3128 (automatic configuration script)");
}

// ---- Once per host -------------------------------------------------------------

TEST_F(ProxyChoice, EachSchemeHostAndPortIsDecidedAndLoggedOnce) {
  LogCapture log;
  withFixedSystemProxy("10.1.2.3:8080");
  system.settings.autoDetect = true;
  for (const char* url :
       {"https://store.example.com/a", "https://store.example.com:443/b?q=1",
        "https://STORE.example.com/c", "http://store.example.com/d", "https://127.0.0.1:9/"}) {
    routeOf(url);
  }
  EXPECT_THAT(log.lines,
              ElementsAre("automatic proxy detection: no automatic configuration script was found",
                          "proxy for store.example.com: http://10.1.2.3:8080 (system settings)",
                          "proxy for store.example.com: http://10.1.2.3:8080 (system settings)",
                          "proxy for 127.0.0.1: http://10.1.2.3:8080 (system settings)"));
  EXPECT_EQ(system.settingsReads, 1);
  EXPECT_EQ(log.severities[1], google::GLOG_INFO);
}

TEST_F(ProxyChoice, NoLogLineHoldsTheProxysCredentials) {
  LogCapture log;
  chooser.configure("http://alice:s3cret@10.1.2.3:8080");
  routeOf("https://store.example.com/");
  env.variables = {{"https_proxy", "http://bob:hunter2@10.1.2.4:8080"}};
  FakeSystemProxy none;
  ProxyChooser fresh(none);
  fresh.routeFor("https://store.example.com/", true);
  ASSERT_EQ(log.lines.size(), 2u);
  for (const std::string& line : log.lines) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    EXPECT_THAT(line, Not(HasSubstr("alice")));
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, Not(HasSubstr("bob")));
  }
}

TEST_F(ProxyChoice, AnUnreadableRequestUrlIsLeftToLibcurlWithoutALogLine) {
  LogCapture log;
  chooser.configure("http://10.1.2.3:8080");
  EXPECT_TRUE(chooser.routeFor("http://[::1", true).direct);
  EXPECT_TRUE(log.lines.empty());
}

// ---- The logged-on user's credentials ------------------------------------------

TEST(ProxyAuthentication, LibcurlHasTheSystemsSecuritySupportWhereTheBuildCountsOnIt) {
  // Without it a proxy asking for NTLM or Negotiate would get nothing from
  // the Windows build.
  const bool sspi = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) != 0;
  EXPECT_EQ(sspi, kProxyAuthAsLoggedOnUser);
  if (kProxyAuthAsLoggedOnUser) {
    EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_NTLM, 0);
    EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SPNEGO, 0);
  }
}

// ---- Configured proxy URLs ------------------------------------------------------

TEST(ConfiguredProxy, AcceptsProxyUrlsWithSchemeHostAndPort) {
  const std::pair<const char*, const char*> valid[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://127.0.0.1:3128/", "http://127.0.0.1:3128"},
      {"HTTP://Proxy.Corp:8080", "http://proxy.corp:8080"},
      {"https://proxy.corp:8443", "https://proxy.corp:8443"},
      {"http://alice:pw@proxy.corp:8080", "http://proxy.corp:8080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"socks4a://p:1080", "socks4a://p:1080"},
  };
  for (const auto& [text, url] : valid) {
    ProxyEndpoint proxy;
    EXPECT_TRUE(parseConfiguredProxy(text, proxy)) << text;
    EXPECT_EQ(proxy.url(), url) << text;
  }
}

TEST(ConfiguredProxy, RefusesAnythingElse) {
  for (const char* text :
       {"", "direct", "proxy.corp:8080", "//proxy.corp:8080", "http://proxy.corp",
        "http://proxy.corp:8080/path", "http://proxy.corp:8080?x=1", "http://proxy.corp:8080#f",
        "ftp://proxy.corp:21", "file:///etc/passwd", "http://:8080", "http://proxy.corp:99999",
        "http://pro xy:8080", "http://proxy.corp:8080\n", "socks://p:1080"}) {
    ProxyEndpoint proxy;
    EXPECT_FALSE(parseConfiguredProxy(text, proxy)) << text;
  }
}

}  // namespace
}  // namespace corvane
