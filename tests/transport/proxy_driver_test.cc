// The network driver's proxy options against proxies on loopback: the
// route chosen is the route taken, "direct" ignores the environment, a 407
// from the proxy is a failed attempt that says why, and HTTPS goes through a
// CONNECT tunnel with the certificate checked against the real host.
// (Linux only, like the TLS verification test: POSIX sockets and an
// in-process TLS server.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_system.h"
#include "support/tls_test_server.h"
#include "transport/curl_driver.h"
#include "transport/transfer_loop.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestCertificate;
using testing::TlsServer;

// Copies bytes both ways between two sockets until either side closes.
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (poll(fds, 2, 5000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(got)) != got) return;
    }
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A web proxy (or server) on a loopback port that records the head of every
// request and answers it with what `answer` returns for it; an answer of
// "TUNNEL <port>" accepts a CONNECT and relays it to that port.
class CannedProxy {
 public:
  using Answer = std::function<std::string(const std::string& head)>;

  explicit CannedProxy(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { acceptAll(); });
  }
  ~CannedProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
    // Connections a client keeps for reuse end with the proxy.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    for (std::thread& connection : connections_) connection.join();
  }
  CannedProxy(const CannedProxy&) = delete;
  CannedProxy& operator=(const CannedProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  // The first line of every request head.
  std::vector<std::string> requestLines() {
    std::vector<std::string> lines;
    for (const std::string& head : heads()) lines.push_back(head.substr(0, head.find("\r\n")));
    return lines;
  }

 private:
  void acceptAll() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
      }
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  // Answers the requests of one connection in turn, bodies read and dropped.
  void serve(int client) {
    std::string pending;
    char buffer[16384];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) return finish(client);
        pending.append(buffer, static_cast<size_t>(got));
      }
      const std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      size_t body = bodyLength(head);
      while (pending.size() < body) {
        ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) return finish(client);
        pending.append(buffer, static_cast<size_t>(got));
      }
      pending.erase(0, body);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      const std::string reply = answer_(head);
      if (reply.rfind("TUNNEL ", 0) == 0) return tunnel(client, std::stoi(reply.substr(7)));
      if (::write(client, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
        return finish(client);
      }
    }
  }

  void tunnel(int client, int port) {
    int upstream = connectTo(port);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (upstream >= 0 && ::write(client, established.data(), established.size()) > 0) {
      relay(client, upstream);
    }
    if (upstream >= 0) ::close(upstream);
    finish(client);
  }

  static size_t bodyLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

  void finish(int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    ::close(client);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<int> clients_;
};

std::string okJson() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
         "{\"ok\":true}";
}

std::string proxyAuthenticationRequired() {
  const std::string body = "<html>access denied</html>";
  return "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"office\"\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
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

// Stops the run at the first failed attempt and keeps its cause.
class StopAtFirstFailure : public TransferObserver {
 public:
  explicit StopAtFirstFailure(RunControls& controls) : controls_(controls) {
    controls_.observer = this;
  }
  void attemptFailed(const std::string& cause) override {
    causes.push_back(cause);
    controls_.stop.raise(1);
  }
  void loopTurned() override {}
  std::vector<std::string> causes;

 private:
  RunControls& controls_;
};

// An environment variable set for the test's lifetime.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const std::string& name, const std::string& value) : name_(name) {
    testing::setEnvironment(name, value);
  }
  ~EnvironmentVariable() { testing::unsetEnvironment(name_); }

 private:
  std::string name_;
};

class ProxyDriver : public ::testing::Test {
 protected:
  // Runs `url` through the network with `setting` as the configured proxy
  // (none when empty), until its first failed attempt.
  HttpResponse get(const std::string& url, const std::string& setting, CurlDriver& network) {
    proxies.configure(setting);
    network.routeThrough(proxies);
    RunControls controls;
    StopAtFirstFailure stop(controls);
    TransferLoop loop(network, controls);
    HttpRequest request;
    request.method = method;
    request.url = url;
    if (method == "POST") request.postFields = "{}";
    request.timeoutSeconds = 20;
    HttpResponse response = loop.perform(request);
    causes = stop.causes;
    return response;
  }
  HttpResponse get(const std::string& url, const std::string& setting) {
    return get(url, setting, network);
  }

  NoSystemSettings system;
  ProxyChooser proxies{system};
  CurlDriver network;
  std::string method = "GET";
  std::vector<std::string> causes;
};

TEST_F(ProxyDriver, TheConfiguredProxyTakesThePlainRequestInAbsoluteForm) {
  CannedProxy proxy([](const std::string&) { return okJson(); });
  HttpResponse response = get("http://store.invalid:8080/token?x=1", proxy.url());
  EXPECT_EQ(response.result, CURLE_OK);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_THAT(proxy.requestLines(),
              ElementsAre("GET http://store.invalid:8080/token?x=1 HTTP/1.1"));
}

TEST_F(ProxyDriver, DirectAndNoChooserIgnoreTheEnvironmentsProxy) {
  CannedProxy proxy([](const std::string&) { return okJson(); });
  CannedProxy server([](const std::string&) { return okJson(); });
  EnvironmentVariable http("http_proxy", proxy.url());
  EnvironmentVariable all("ALL_PROXY", proxy.url());
  EXPECT_EQ(get(server.url() + "/a", "direct").result, CURLE_OK);
  CurlDriver unrouted;
  RunControls controls;
  TransferLoop loop(unrouted, controls);
  HttpRequest request;
  request.method = "GET";
  request.url = server.url() + "/b";
  EXPECT_EQ(loop.perform(request).result, CURLE_OK);
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_THAT(server.requestLines(), ElementsAre("GET /a HTTP/1.1", "GET /b HTTP/1.1"));
}

TEST_F(ProxyDriver, TheEnvironmentsNoProxyListIsSetAsdecidedNotLeftToLibcurl) {
  // The configured proxy serves every host: libcurl must not send one
  // that the environment's no_proxy names around it.
  CannedProxy proxy([](const std::string&) { return okJson(); });
  EnvironmentVariable noProxy("no_proxy", "127.0.0.1,store.invalid");
  EXPECT_EQ(get("http://store.invalid/a", proxy.url()).result, CURLE_OK);
  EXPECT_THAT(proxy.requestLines(), ElementsAre("GET http://store.invalid/a HTTP/1.1"));
}

TEST_F(ProxyDriver, A407ToAForwardedRequestIsAFailedAttemptNamingProxyAuthentication) {
  CannedProxy proxy([](const std::string&) { return proxyAuthenticationRequired(); });
  const std::string withWrongPassword =
      "http://alice:wr%3Ang@127.0.0.1:" + std::to_string(proxy.port());
  HttpResponse response = get("http://store.invalid/token", withWrongPassword);
  EXPECT_NE(response.result, CURLE_OK);
  EXPECT_THAT(causes, ElementsAre("proxy authentication required (curl error 22)"));
  // Asked, libcurl offered the credentials (decoded), and the proxy refused
  // them too.
  std::vector<std::string> heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], Not(HasSubstr("Proxy-Authorization:")));
  EXPECT_THAT(heads[1], HasSubstr("Proxy-Authorization: Basic YWxpY2U6d3I6bmc=\r\n"));
}

TEST_F(ProxyDriver, AProxyKnownToTakeBasicAloneGetsItWithTheFirstRequest) {
  CannedProxy proxy([](const std::string& head) {
    return head.find("Proxy-Authorization: Basic YWxpY2U6cHc=") != std::string::npos
               ? okJson()
               : proxyAuthenticationRequired();
  });
  const std::string setting = "http://alice:pw@127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(get("http://store.invalid/a", setting).result, CURLE_OK);
  EXPECT_EQ(get("http://store.invalid/b", setting).result, CURLE_OK);
  // The first request learnt that the proxy takes Basic; the second sends it
  // at once, so a streamed body is sent once.
  EXPECT_THAT(proxy.requestLines(), ElementsAre("GET http://store.invalid/a HTTP/1.1",
                                                "GET http://store.invalid/a HTTP/1.1",
                                                "GET http://store.invalid/b HTTP/1.1"));
  EXPECT_THAT(proxy.heads()[2], HasSubstr("Proxy-Authorization: Basic "));
}

TEST_F(ProxyDriver, A407ToTheConnectIsAFailedAttemptNamingProxyAuthentication) {
  CannedProxy proxy([](const std::string&) { return proxyAuthenticationRequired(); });
  HttpResponse response = get("https://store.invalid/token", proxy.url());
  EXPECT_NE(response.result, CURLE_OK);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_THAT(causes[0],
              ::testing::MatchesRegex("proxy authentication required \\(curl error [0-9]+\\)"));
  EXPECT_THAT(proxy.requestLines(), ElementsAre("CONNECT store.invalid:443 HTTP/1.1"));
}

TEST_F(ProxyDriver, A407FromTheServerItselfIsItsAnswer) {
  CannedProxy server(
      [](const std::string&) { return "HTTP/1.1 407 Odd\r\nContent-Length: 2\r\n\r\n{}"; });
  HttpResponse response = get(server.url() + "/a", "direct");
  EXPECT_EQ(response.result, CURLE_OK);
  EXPECT_EQ(response.status, 407);
  EXPECT_TRUE(causes.empty());
}

TEST_F(ProxyDriver, HttpsGoesThroughATunnelAndTheCertificateIsCheckedAgainstTheRealHost) {
  TestCertificate authority("DNS:authority.invalid");
  TestCertificate identity("IP:127.0.0.1", &authority);
  ASSERT_TRUE(identity.signedOk);
  TlsServer server(identity);
  ASSERT_TRUE(server.running());
  const std::string serverPort = server.url("").substr(server.url("").rfind(':') + 1);
  CannedProxy proxy([&](const std::string&) { return "TUNNEL " + serverPort; });
  CurlDriver trusting(authority.pem());
  method = "POST";  // what the server counts
  HttpResponse response = get(server.url("/token"), proxy.url(), trusting);
  EXPECT_EQ(response.result, CURLE_OK) << (causes.empty() ? "" : causes[0]);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_THAT(proxy.requestLines(), ElementsAre("CONNECT 127.0.0.1:" + serverPort + " HTTP/1.1"));

  // The same tunnel to a server whose certificate names another host: the
  // proxy carries the handshake, the client refuses it.
  TestCertificate other("DNS:elsewhere.invalid", &authority);
  TlsServer misnamed(other);
  const std::string otherPort = misnamed.url("").substr(misnamed.url("").rfind(':') + 1);
  CannedProxy second([&](const std::string&) { return "TUNNEL " + otherPort; });
  CurlDriver stillTrusting(authority.pem());
  response = get(misnamed.url("/token"), second.url(), stillTrusting);
  EXPECT_EQ(response.result, CURLE_ABORTED_BY_CALLBACK);  // stopped after the first cause
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_THAT(causes[0], HasSubstr("(curl error 60)"));
  EXPECT_EQ(misnamed.requests(), 0);
}

}  // namespace
}  // namespace corvane
