// The shell's HTTP client meets a TLS server whose certificate comes from an
// authority a test made. A release build trusts the system's store alone:
// the variable that hands the end-to-end tests' authority to the automation
// build changes nothing here, and the client says the certificate is not
// trusted rather than just that the request failed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "download/error.hpp"
#include "download/http_fetch.hpp"
#include "support/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// A loopback port held bound and never listened on, so that nothing else can take it:
// connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = support::run(argv);
  ASSERT_EQ(done.status, 0) << done.err;
}

// A throw-away authority and a certificate it signed for localhost.
struct TestAuthority {
  TempDir dir;
  fs::path ca_key = dir.path() / "ca.key", ca = dir.path() / "ca.pem";
  fs::path key = dir.path() / "server.key", csr = dir.path() / "server.csr",
           cert = dir.path() / "server.pem", ext = dir.path() / "server.ext";

  TestAuthority() {
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
             "-days", "2", "-subj", "/CN=Kelvor test authority"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
             "/CN=localhost"});
    testing_support::write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", ext});
  }
};

// The port the kernel gave a server started with "-accept 0", from the line it writes once
// it listens ("ACCEPT [::]:PORT"); 0 when it ended or said nothing in time.
int accepting_port(support::Process& server, const fs::path& out) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && server.running()) {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ACCEPT ", 0) == 0 && line.find(':') != std::string::npos)
        return std::stoi(line.substr(line.rfind(':') + 1));
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(TestAuthority, AReleaseBuildTrustsOnlyTheSystemsStore) {
  TestAuthority authority;
  const fs::path out = authority.dir.path() / "s_server.out";
  support::Process server({"openssl", "s_server", "-www", "-accept", "0", "-cert",
                           authority.cert.string(), "-key", authority.key.string()},
                          {}, authority.dir.path() / "s_server.err", out);
  const int port = accepting_port(server, out);
  ASSERT_GT(port, 0) << server.stderr_text();
  ASSERT_TRUE(accepts(port)) << server.stderr_text();
  const std::string url = "https://localhost:" + std::to_string(port) + "/";

  // The server is sound: a client given the authority reaches it.
  auto reached = support::run({"curl", "--silent", "--show-error", "--cacert",
                               authority.ca.string(), "--output", "/dev/null", url});
  ASSERT_EQ(reached.status, 0) << reached.err;

  ::setenv("KELVOR_TEST_CA_FILE", authority.ca.c_str(), 1);
  EXPECT_TRUE(download::certificate_untrusted(url, 10));
  try {
    download::fetch_to_memory(url, {}, {});
    ADD_FAILURE() << "a release build trusted the test authority";
  } catch (const download::DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  ::unsetenv("KELVOR_TEST_CA_FILE");

  // Failures that are not about the certificate are not reported as such.
  EXPECT_FALSE(
      download::certificate_untrusted("http://localhost:" + std::to_string(port) + "/", 5));
  const RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  EXPECT_FALSE(download::certificate_untrusted(
      "https://127.0.0.1:" + std::to_string(refusing.port()) + "/", 5));
}

}  // namespace
