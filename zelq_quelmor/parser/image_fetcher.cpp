#include "zelq_quelmor/parser/image_fetcher.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

namespace zelq_quelmor {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw FetchError("the HTTP client could not be initialised", false);
    }
  });
}

struct Sink {
  std::string body;
  size_t cap = 0;
  bool over_cap = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > sink->cap - sink->body.size()) {
    sink->over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// Whether the URL begins with "http://" or "https://", in any case.
bool web_scheme(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

FetchResponse CurlImageFetcher::get(const std::string& url) const {
  // Without a scheme libcurl guesses one (plain http for "host:port/a.png" and for a relative
  // path): the URL comes from an agent's answer, so anything but http and https is refused here.
  if (!web_scheme(url)) {
    throw FetchError("image download from " + url +
                         " failed: malformed URL (only http:// and https:// URLs are fetched)",
                     false);
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw FetchError("the HTTP client could not start a request", false);
  CURL* h = easy.get();
  Sink sink;
  sink.cap = options_.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {0};

  bool ok = true;
  auto set = [&](CURLoption opt, auto v) { ok = ok && curl_easy_setopt(h, opt, v) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  // The URL comes from an agent's answer: never let it reach files or other protocols,
  // not even through a redirect.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, options_.max_redirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  set(CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  set(CURLOPT_NOSIGNAL, 1L);
  // Nothing from the environment: no proxy variables, no .netrc logins.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_WRITEFUNCTION, write_body);
  set(CURLOPT_WRITEDATA, &sink);
  if (!ok) throw FetchError("the HTTP client rejected its settings", false);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.over_cap) {
      throw FetchError("image download from " + url + " exceeds " +
                           std::to_string(options_.max_body_bytes) + " bytes",
                       false);
    }
    std::string detail = error[0] ? error : curl_easy_strerror(rc);
    throw FetchError("image download from " + url + " failed: " + detail,
                     rc == CURLE_OPERATION_TIMEDOUT);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return FetchResponse{status, std::move(sink.body)};
}

namespace {
std::mutex fetcher_mutex;
std::shared_ptr<const ImageFetcher>& installed() {
  static std::shared_ptr<const ImageFetcher> f;
  return f;
}
}  // namespace

std::shared_ptr<const ImageFetcher> image_fetcher() {
  std::lock_guard lock(fetcher_mutex);
  auto& f = installed();
  if (!f) f = std::make_shared<CurlImageFetcher>();
  return f;
}

void set_image_fetcher(std::shared_ptr<const ImageFetcher> fetcher) {
  std::lock_guard lock(fetcher_mutex);
  installed() = std::move(fetcher);
}

}  // namespace zelq_quelmor
