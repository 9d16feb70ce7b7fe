#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/httpclient/proxy.h"

namespace belmoric::httpclient {

// A body longer than the caller allowed; the failure wraps this.
inline const base::Error ErrBodyTooLarge("response body too large");
// The client's own time-out passed before the request ended; the failure wraps this.
inline const base::Error ErrClientTimeout("client time-out exceeded");
// Nothing arrived for the client's stall time-out; the failure wraps this.
inline const base::Error ErrStalled("transfer stalled");
// An https URL answered with a redirect to plain http, which is never followed.
inline const base::Error ErrSchemeDowngrade("redirect from https to http refused");

struct ClientOptions {
  // Bounds each request, redirects and body included, on top of the caller's context.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Ends a request that receives nothing for this long, counted from the start of each hop and
  // from every byte of headers or body that arrives; zero: no such bound.
  std::chrono::nanoseconds stall_timeout{};
  // The setting that gave `stall_timeout`, which an error about a stall names with its value.
  std::string stall_timeout_setting{};
  // PEM file of the certificate authorities to trust; empty: the system store.
  std::string ca_file{};
  // The setting that named `ca_file`, which an error about the file names.
  std::string ca_file_setting{};
  // Where the proxy variables are read.
  EnvLookup env = ProcessEnv;
  int max_redirects = 10;
};

// Receives the body of a 200 answer, chunk by chunk; an error ends the transfer with it.
using BodySink = std::function<base::Result<>(std::string_view chunk)>;
// Told, before the first chunk of a 200 answer's body, the length its headers announce; -1 when
// they announce none.
using LengthSink = std::function<void(int64_t announced)>;

// The answer to a request that reached a final status. A failure after the status (the body cut
// short, longer than allowed, refused by the sink, or the context ending) is `body_error`.
struct Response {
  long status = 0;
  std::optional<base::Error> body_error{};
};

struct BytesResponse {
  long status = 0;
  std::string body{};  // the body of a 200 answer
  std::optional<base::Error> body_error{};
};

// An HTTP(S) client for GET requests: one transfer handle per request, so one client serves any
// number of threads. Only http and https are spoken, redirects included, and a redirect never
// leaves https for http; TLS peers are verified by certificate and host name; proxies follow the
// environment (ResolveProxy), decided afresh for every hop of a redirect. A request blocks until
// it ends, its context ends, the client's time-out passes or nothing has arrived for the stall
// time-out, whichever is first; the context's end is reported as the context's error.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Transport failures read like Go's: `Get "<url>": <cause>`.
  base::Result<Response> Get(const base::Context& ctx, const std::string& url, int64_t max_body,
                             const BodySink& sink, const LengthSink& announced = {}) const;
  // The whole body in memory, at most `max_body` bytes.
  base::Result<BytesResponse> GetBytes(const base::Context& ctx, const std::string& url,
                                       int64_t max_body) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace belmoric::httpclient
