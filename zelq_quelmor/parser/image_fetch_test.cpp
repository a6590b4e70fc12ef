// Image answers against a real HTTP server on 127.0.0.1, run by the test in its own threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zelq_quelmor/parser/image_fetcher.hpp"
#include "zelq_quelmor/parser/parser.hpp"

namespace zelq_quelmor {
namespace {

using value::Value;

// The container follows window_bits, as zlib defines it: 15 gives a zlib stream, which HTTP calls
// deflate, and 31 (15 + 16) gives gzip. The whole input goes through one Z_FINISH call, so the
// output buffer must be able to hold the complete result.
std::string compress(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each line in `headers` must bring its own CRLF, because Content-Length is appended straight
// after it. The length counts `body` as passed in, so a compressed body is announced at its
// compressed size.
std::string response(int status, const std::string& reason, const std::string& body,
                     const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One thread accepts; each connection gets a thread that answers from the route table, or
// holds the connection open without answering (the stalled server) until shutdown.
class TestServer {
 public:
  static constexpr const char* kStall = "stall";

  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // runs do not collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. The flag is set first, so the accept() that shutdown() interrupts is taken
  // as the end and not retried; the acceptor is joined next, because it appends to workers_; only
  // then are the workers walked and joined.
  ~TestServer() {
    {
      // Under the lock, a stalled worker cannot miss the notification between testing stopping_
      // and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  void route(const std::string& path, std::string raw) { routes_[path] = std::move(raw); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string request;
    char buf[4096];
    // The headers may arrive in several pieces, so the search runs over all that has been
    // gathered. A request body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Counted before the answer is sent, so a client that has its response also finds its own
    // request in hits() and last_request().
    ++hits_;
    {
      std::lock_guard lock(mutex_);
      last_request_ = request;
    }
    size_t sp = request.find(' ');
    // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so this takes 3 characters from index 4:
    // "/ok". If the client closed without sending anything, the path comes out empty and the
    // answer is the 404.
    std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    auto it = routes_.find(path);
    std::string raw = it == routes_.end() ? response(404, "Not Found", "no route") : it->second;
    if (raw == kStall) {
      std::unique_lock lock(mutex_);
      stop_cv_.wait(lock, [this] { return stopping_; });
    } else {
      size_t sent = 0;
      while (sent < raw.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up early into an error return, where a SIGPIPE would end the test process.
        ssize_t n = ::send(c, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::map<std::string, std::string> routes_;  // filled before the first request
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // Atomic because workers add to it while the test thread reads it without the lock.
  std::atomic<int> hits_{0};
  std::string last_request_;
};

// The explicit length keeps the NUL bytes: built from the pointer alone, the string would end
// after 8 bytes.
const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
constexpr size_t kCap = 64 * 1024;

class ImageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big(kCap + 1, 'x');
    // 1 MiB of zeros, 16 times the cap, compresses to far less than the cap, so /bomb fails only
    // if decoded bytes are counted and not those received.
    std::string zeros(16 * kCap, '\0');
    server_.route("/ok", response(200, "OK", kImage, "Content-Type: image/png\r\n"));
    server_.route("/empty", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    server_.route("/missing", response(404, "Not Found", "nothing here"));
    // The relative target leads back to this server, so one fetch of /moved makes two requests.
    server_.route("/moved", response(302, "Found", "", "Location: /ok\r\n"));
    server_.route("/gzip", response(200, "OK", compress(kImage, 31), "Content-Encoding: gzip\r\n"));
    server_.route("/deflate",
                  response(200, "OK", compress(kImage, 15), "Content-Encoding: deflate\r\n"));
    server_.route("/stall", TestServer::kStall);
    server_.route("/big", response(200, "OK", big));
    server_.route("/exact", response(200, "OK", std::string(kCap, 'y')));
    server_.route("/bomb", response(200, "OK", compress(zeros, 31), "Content-Encoding: gzip\r\n"));
    server_.route("/to-file", response(302, "Found", "", "Location: file:///etc/hostname\r\n"));
    server_.route("/to-ftp",
                  response(301, "Moved", "", "Location: ftp://127.0.0.1:" + port() + "/x\r\n"));
    set_image_fetcher(nullptr);
  }
  // The installed fetcher is shared by the whole process, so a fake left by one test would answer
  // for the next.
  void TearDown() override { set_image_fetcher(nullptr); }

  std::string port() const {
    return server_.url("").substr(std::string("http://127.0.0.1:").size());
  }
  static CurlImageFetcher fetcher(long total_ms = 5000) {
    CurlImageFetcher::Options o;
    o.connect_timeout_ms = 2000;
    o.total_timeout_ms = total_ms;
    o.max_body_bytes = kCap;
    return CurlImageFetcher(o);
  }

  TestServer server_;
};

TEST_F(ImageFetch, StatusAndBody) {
  struct Case {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"/ok", 200, kImage},
      {"/empty", 204, ""},
      {"/missing", 404, "nothing here"},
      {"/moved", 200, kImage},
      {"/gzip", 200, kImage},
      {"/deflate", 200, kImage},
      {"/exact", 200, std::string(kCap, 'y')},
  };
  // A 404 is a response and not an error, /moved reports the status after the redirect, and /exact
  // passes because write_body refuses only what goes beyond the cap.
  for (const auto& c : cases) {
    FetchResponse r = fetcher().get(server_.url(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(ImageFetch, ParseOutputDownloadsThroughTheDefaultFetcher) {
  auto answer = [&](const char* path) { return Value("![Image](" + server_.url(path) + ")\n"); };
  EXPECT_EQ(Parser::parse_output(answer("/ok"), "image", "url"), Value::bytes(kImage));
  EXPECT_EQ(Parser::parse_output(answer("/empty"), "image", "url"), Value::bytes(""));
  // From status 300 up the download is dropped and the answer comes back as it was; the 204 above
  // is below that, so its empty body became empty bytes.
  EXPECT_EQ(Parser::parse_output(answer("/missing"), "image", "url"), answer("/missing"));
  EXPECT_EQ(Parser::parse_output(answer("/moved"), "image", "url"), Value::bytes(kImage));
  // Inferred from the first line.
  EXPECT_EQ(Parser::parse_output(answer("/gzip")), Value::bytes(kImage));
  // Another format downloads nothing.
  int before = server_.hits();
  EXPECT_EQ(Parser::parse_output(answer("/ok"), "image", "str"), answer("/ok"));
  EXPECT_EQ(server_.hits(), before);
}

TEST_F(ImageFetch, FailuresReachTheCaller) {
  auto stalled = std::chrono::steady_clock::now();
  try {
    fetcher(300).get(server_.url("/stall"));
    ADD_FAILURE() << "a stalled server gave a response";
  } catch (const FetchError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_EQ(e.python_name(), "Timeout");
  }
  // The bound leaves room for a slow machine, yet stays under the 5000 ms default, so it shows
  // that the 300 ms limit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(3));

  std::string refused_port;
  {
    TestServer gone;
    refused_port = gone.url("/ok");
  }
  for (const std::string& url :
       {server_.url("/big"), server_.url("/bomb"), server_.url("/to-file"), server_.url("/to-ftp"),
        std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + port() + "/x",
        "gopher://127.0.0.1:" + port() + "/x", std::string("http://"), refused_port}) {
    EXPECT_THROW(fetcher().get(url), FetchError) << url;
  }
}

// Only URLs that begin with http:// or https://, in any case, are fetched. Anything else (a host
// and port, or a relative path, for which libcurl would guess http) is the malformed-URL error
// before any request.
TEST_F(ImageFetch, OnlyHttpAndHttpsUrlsAreFetched) {
  const std::string host = "127.0.0.1:" + port();
  EXPECT_EQ(fetcher().get("HTTP://" + host + "/ok").body, kImage);
  EXPECT_EQ(fetcher().get("hTtP://" + host + "/ok").body, kImage);
  const int before = server_.hits();
  for (const std::string& url :
       {host + "/ok", std::string("images/logo.png"), "//" + host + "/ok", "http:/" + host + "/ok",
        " http://" + host + "/ok", "httpx://" + host + "/ok", std::string("")}) {
    try {
      fetcher().get(url);
      ADD_FAILURE() << "fetched " << url;
    } catch (const FetchError& e) {
      EXPECT_FALSE(e.timed_out());
      EXPECT_NE(std::string(e.what()).find("malformed URL"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Parser::parse_output(Value("![Image](" + host + "/ok)"), "image", "url"),
               FetchError);
  EXPECT_EQ(server_.hits(), before);
}

TEST_F(ImageFetch, NothingFromTheEnvironment) {
  // A proxy that does not exist: the download succeeds only by going straight to the server.
  // A .netrc login for the server must not be sent.
  char home[] = "/tmp/zq_parser_home_XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  std::string netrc = std::string(home) + "/.netrc";
  {
    std::FILE* f = std::fopen(netrc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("machine 127.0.0.1 login someone password secret\n", f);
    std::fclose(f);
  }
  const char* old_home = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home, 1);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:9", 1);
  }
  FetchResponse r = fetcher().get(server_.url("/ok"));
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(var);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  std::remove(netrc.c_str());
  ::rmdir(home);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kImage);
  std::string request = server_.last_request();
  // A plain http request through a proxy would carry the full URL in this line; the bare path
  // shows that it went straight to the server.
  EXPECT_TRUE(request.starts_with("GET /ok HTTP/1.1\r\n")) << request;
  for (const char* header : {"Authorization:", "Cookie:", "Proxy-"}) {
    EXPECT_EQ(request.find(header), std::string::npos) << request;
  }
}

// A host's own fetcher replaces the download; its errors and statuses reach the caller alike.
class FakeFetcher : public ImageFetcher {
 public:
  explicit FakeFetcher(std::function<FetchResponse(const std::string&)> f) : f_(std::move(f)) {}
  FetchResponse get(const std::string& url) const override {
    // Recorded before f_ runs, so a call that throws is counted too.
    urls.push_back(url);
    return f_(url);
  }
  mutable std::vector<std::string> urls;

 private:
  std::function<FetchResponse(const std::string&)> f_;
};

TEST_F(ImageFetch, SubstitutedFetcherAndLinkRules) {
  auto fake = std::make_shared<FakeFetcher>([](const std::string&) {
    return FetchResponse{500, "server error"};
  });
  set_image_fetcher(fake);
  Value answer("lead ![Image](a\n![Image](http://h/x(1).png) ![Image](http://h/y)");
  EXPECT_EQ(Parser::parse_output(answer, "image", "url"), answer);
  ASSERT_EQ(fake->urls.size(), 1u);
  EXPECT_EQ(fake->urls[0], "http://h/x(1");

  // A space before the parenthesis, a line break inside it, and no link at all: each is refused
  // before the fetcher is called, so the count stays at 1.
  for (const char* bad : {"![Image] (http://h/x)", "![Image](http://h/x\n)", "no link"}) {
    EXPECT_THROW(Parser::parse_output(Value(bad), "image", "url"), value::InvalidValue) << bad;
  }
  EXPECT_EQ(fake->urls.size(), 1u);

  set_image_fetcher(std::make_shared<FakeFetcher>(
      [](const std::string&) -> FetchResponse { throw FetchError("unreachable", false); }));
  EXPECT_THROW(Parser::parse_output(Value("![Image](http://h/x)"), "image", "url"), FetchError);
}

}  // namespace
}  // namespace zelq_quelmor
