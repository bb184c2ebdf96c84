// The proxy over https: certificates checked against the trust the
// environment names, HTTP/2 when the server picks it. nginx serves, with a
// throw-away CA made here with openssl.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_process.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int run(const std::string& command) { return std::system(command.c_str()); }

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string d = dir_.string();
    // A CA, a server certificate it signs, and one it does not.
    std::string openssl =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qv-test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout stranger.key -out stranger.pem";
    ASSERT_EQ(run(openssl + " >/dev/null 2>&1"), 0) << "openssl could not make the certificates";
    plain_ = std::make_unique<qvtest::TargetServer>([](const qvtest::Arrived&) {
      qvtest::Scripted s;
      s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain";
      return s;
    });
    trusted_ = qvtest::freePort();
    stranger_ = qvtest::freePort();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off;\n"
        << "  server { listen 127.0.0.1:" << trusted_ << " ssl http2; ssl_certificate " << d
        << "/server.pem; ssl_certificate_key " << d << "/server.key;\n"
        << "    location / { add_header X-Served tls; add_header X-Protocol $server_protocol; return 200 'secure'; }\n"
        << "    location /cookies { add_header Set-Cookie a=1; add_header Set-Cookie b=2; return 200 'secure'; }\n"
        << "    location /to-http { return 302 http://127.0.0.1:" << plain_->port() << "/landed; } }\n"
        << "  server { listen 127.0.0.1:" << stranger_ << " ssl; ssl_certificate " << d
        << "/stranger.pem; ssl_certificate_key " << d << "/stranger.key;\n"
        << "    location / { return 200 'stranger'; } }\n"
        << "}\n";
    nginx_ = ::fork();
    if (nginx_ == 0) {
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      qvtest::Connection probe(trusted_);
      if (probe.connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "nginx did not start";
  }
  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      int st;
      ::waitpid(nginx_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  std::optional<qvtest::Reply> post(int agentPort, const std::string& url, const std::string& members = "") {
    std::string json = "{\"url\":\"" + url + "\"" + members + "}";
    return qvtest::exchange(agentPort, "POST /api/proxy HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken +
                                           "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  }

  fs::path dir_;
  std::unique_ptr<qvtest::TargetServer> plain_;
  pid_t nginx_ = -1;
  int trusted_ = 0, stranger_ = 0;
};

TEST_F(Tls, VerifiesTheCertificateAndSpeaksHttp2) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  auto r = post(agent.port, "https://localhost:" + std::to_string(trusted_) + "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"body\":\"secure\""), std::string::npos) << r->body;
  // HTTP/2 carries no reason phrase: the registry's phrase stands in.
  EXPECT_NE(r->body.find("\"statusText\":\"200 OK\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"X-Served\":\"tls\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"X-Protocol\":\"HTTP/2.0\""), std::string::npos) << r->body;

  // Over HTTP/2 one pair per field, and the body's bytes as base64.
  auto fields = post(agent.port, "https://localhost:" + std::to_string(trusted_) + "/cookies",
                     ",\"headerList\":true,\"responseEncoding\":\"base64\"");
  ASSERT_TRUE(fields);
  EXPECT_NE(fields->body.find("{\"body\":\"c2VjdXJl\",\"bodyEncoding\":\"base64\","), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("[\"Set-Cookie\",\"a=1\"],[\"Set-Cookie\",\"b=2\"]"), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("\"headerList\":[[\"Server\","), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("\"Set-Cookie\":\"a=1, b=2\""), std::string::npos) << fields->body;

  // From https to http no Referer tells the plain page where the visitor came from.
  auto down = post(agent.port, "https://localhost:" + std::to_string(trusted_) + "/to-http");
  ASSERT_TRUE(down);
  EXPECT_NE(down->body.find("\"body\":\"plain\""), std::string::npos) << down->body;
  auto arrived = plain_->arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].head.find("Referer"), std::string::npos) << arrived[0].head;

  auto refused = post(agent.port, "https://localhost:" + std::to_string(stranger_) + "/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502) << refused->body;
  EXPECT_EQ(refused->body.find("stranger"), std::string::npos);
}

}  // namespace
