// The configuration's `proxy` key: what it accepts, where in the order of
// the keys it is read, and that it is in effect for the project lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/system_proxy.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/scripted_transfers.h"
#include "upload/corvane_multi_upload.h"
#include "upload/upload_test_util.h"

namespace corvane {
namespace {

using testing::FakeEnv;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ScratchDir;
using testing::ScriptedRun;

std::string jsonString(const std::string& text) { return "\"" + text + "\""; }

std::string jsonPath(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return jsonString(escaped);
}

// Settings that report no proxy of the system's.
class NoSystemSettings : public SystemProxy {
 public:
  bool userSettings(SystemProxySettings&) override { return false; }
  bool automaticProxy(const std::string&, AutoProxyMethod, const std::string&, SystemProxyAnswer&,
                      std::string&) override {
    return false;
  }
};

class ProxySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted.context.proxies = &chooser;
    keys = {
        {"accounturl", jsonString("https://acct.test")},
        {"rooturl", jsonString("https://store.test")},
        {"appsecret", jsonString("secret")},
        {"appkey", jsonString("key")},
        {"projectid", jsonString("42")},
        {"targetname", jsonString("report.pdf")},
        {"localfile", jsonPath(dir.write("data.bin", "0123456789"))},
        {"output", jsonPath(dir.file("result.json"))},
        {"partsize", "5"},
    };
  }

  bool load() {
    std::string json = "{";
    for (const auto& [key, value] : keys) {
      if (json.size() > 1) json += ",";
      json += jsonString(key) + ":" + value;
    }
    return uploader.loadConfig(dir.write("config.json", json + "}"));
  }

  // Loads with `proxy` as the key's raw JSON value; the message on failure.
  std::string loadWithProxy(const std::string& rawValue) {
    keys["proxy"] = rawValue;
    return load() ? "" : uploader.errorMessage;
  }

  FakeEnv env;
  NoSystemSettings system;
  ProxyChooser chooser{system};
  ScriptedRun scripted;
  ScratchDir dir;
  std::map<std::string, std::string> keys;
  CorvaneMultiUpload uploader{scripted.context};
};

TEST_F(ProxySetting, ProxyUrlsAndDirectAreAccepted) {
  for (const char* value : {"http://127.0.0.1:3128", "https://proxy.corp:8443/",
                            "http://alice:s%40cret@proxy.corp:8080", "socks5h://127.0.0.1:1080",
                            "socks5://[::1]:1080", "direct"}) {
    EXPECT_EQ(loadWithProxy(jsonString(value)), "") << value;
    EXPECT_EQ(scripted.context.settings.proxy, value);
  }
}

TEST_F(ProxySetting, AbsentOrEmptyLeavesTheChoiceToEnvironmentAndSystem) {
  ASSERT_TRUE(load()) << uploader.errorMessage;
  EXPECT_EQ(scripted.context.settings.proxy, "");
  env.variables = {{"https_proxy", "http://10.9.9.9:3128"}};
  EXPECT_EQ(chooser.routeFor("https://store.test/", true).describe(),
            "http://10.9.9.9:3128 (environment)");
  // An empty text counts as absent, as for every text key.
  EXPECT_EQ(loadWithProxy("\"\""), "");
  EXPECT_EQ(scripted.context.settings.proxy, "");
}

TEST_F(ProxySetting, AnyOtherValueFailsLoading) {
  for (const char* raw :
       {"\"DIRECT\"", "\"none\"", "\"proxy.corp:3128\"", "\"http://proxy.corp\"",
        "\"http://proxy.corp:3128/path\"", "\"ftp://proxy.corp:21\"", "\"http://:3128\"",
        "\"http://proxy.corp:3128?x\"", "3128", "true", "null", "{}", "[\"http://p:1\"]"}) {
    EXPECT_EQ(loadWithProxy(raw), "proxy is invalid!") << raw;
  }
}

// The result's place is checked as soon as `output` is read, before the
// proxy: a load that fails later leaves no earlier result behind.
TEST_F(ProxySetting, IsReadRightAfterTheStallTimeAndAfterTheResultFileIsChecked) {
  keys["proxy"] = jsonString("gopher://p:70");
  keys["stallseconds"] = "3";
  EXPECT_FALSE(load());
  EXPECT_EQ(uploader.errorMessage, "stall seconds is invalid!");
  keys.erase("stallseconds");
  keys["output"] = jsonPath(dir.file("missing-dir/result.json"));
  EXPECT_FALSE(load());
  EXPECT_EQ(uploader.errorMessage, "output can not write!");
}

TEST_F(ProxySetting, AnInvalidProxyStopsLoadingBeforeTheProjectLookupSendsAnything) {
  keys.erase("projectid");
  keys["tenantid"] = jsonString("t1");
  keys["orgid"] = jsonString("o1");
  EXPECT_EQ(loadWithProxy(jsonString("http://proxy.corp")), "proxy is invalid!");
  EXPECT_TRUE(scripted.network.attempts().empty());
}

TEST_F(ProxySetting, TheProxyIsInEffectForTheProjectLookup) {
  keys.erase("projectid");
  keys["tenantid"] = jsonString("t1");
  keys["orgid"] = jsonString("o1");
  keys["proxy"] = jsonString("http://alice:s3cret@127.0.0.1:3128");
  std::vector<std::string> routes;
  auto respond = [&](const std::string& body) {
    return [&, body](Transfer& transfer) {
      routes.push_back(
          chooser.routeFor(transfer.request.url, transfer.request.defaultHttps).describe());
      testing::ScriptedTransfers::deliver(body, transfer.body);
      testing::ScriptedTransfers::deliver("HTTP/1.1 200 OK\r\n\r\n", transfer.headers);
      return CURLE_OK;
    };
  };
  scripted.network.then(respond(R"({"access_token":"gw"})"));
  scripted.network.then(respond(R"({"project":{"id":9001}})"));
  LogCapture log;
  ::testing::internal::CaptureStdout();
  bool loaded = load();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded) << uploader.errorMessage;
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], "http://127.0.0.1:3128 (configuration)");
  EXPECT_EQ(routes[1], "http://127.0.0.1:3128 (configuration)");
  for (const std::string& line : log.lines) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

TEST_F(ProxySetting, AFailedLoadNamesNoPartOfTheValue) {
  LogCapture log;
  EXPECT_EQ(loadWithProxy(jsonString("http://alice:s3cret@proxy.corp")), "proxy is invalid!");
  for (const std::string& line : log.lines) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace corvane
