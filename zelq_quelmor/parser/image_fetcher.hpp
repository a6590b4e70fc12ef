// The one network action of the parser: an HTTP GET of the image an answer links to. It sits
// behind an interface so a host can install its own policy (a proxy, an allow-list, a cache).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "value/error.hpp"

namespace zelq_quelmor {

// A download that did not produce a response: a malformed or refused URL, a transport or TLS
// failure, an expired time-out, or a body over the size cap. Python name "ConnectionError", or
// "Timeout" when the time-out expired.
class FetchError : public value::Error {
 public:
  FetchError(const std::string& message, bool timed_out)
      : value::Error(timed_out ? "Timeout" : "ConnectionError", message), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

// The final response after redirects; `body` is the decoded body (content encodings undone).
struct FetchResponse {
  long status = 0;
  std::string body;
};

class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  // One GET of `url`, used as given. Throws FetchError; a status of 300 or more is a response.
  virtual FetchResponse get(const std::string& url) const = 0;
};

// libcurl: redirects followed, certificates verified, gzip and deflate undone. Only http and
// https, on the first request and across redirects: a URL that does not begin with "http://"
// or "https://" (any case) is a malformed-URL FetchError before any request, where libcurl would
// guess a scheme. No proxy, .netrc credentials or cookies are taken from the environment; the
// decoded body is capped.
class CurlImageFetcher final : public ImageFetcher {
 public:
  struct Options {
    long connect_timeout_ms = 10'000;
    long total_timeout_ms = 60'000;
    size_t max_body_bytes = size_t{64} << 20;
    long max_redirects = 10;
  };

  CurlImageFetcher() = default;
  explicit CurlImageFetcher(const Options& options) : options_(options) {}
  const Options& options() const { return options_; }

  FetchResponse get(const std::string& url) const override;

 private:
  Options options_;
};

// The fetcher Parser::parse_output uses: a CurlImageFetcher with default options unless a host
// installed another. Passing null restores the default. Safe to call from any thread.
std::shared_ptr<const ImageFetcher> image_fetcher();
void set_image_fetcher(std::shared_ptr<const ImageFetcher> fetcher);

}  // namespace zelq_quelmor
