#include "internal/httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/go_duration.h"
#include "internal/base/go_quote.h"
#include "internal/httpclient/ca_file.h"
#include "internal/httpclient/stall_watch.h"
#include "internal/httpclient/url.h"

namespace belmoric::httpclient {
namespace {

// How long one wait for socket activity may last while curl has no timer of its own: the wait
// also ends at once when the request's context ends (curl_multi_wakeup), so this is no polling
// period, only an upper bound.
constexpr int kMaxWaitMs = 60 * 60 * 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a chain of redirects, and what its write callback saw.
struct Hop {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const LengthSink* announced = nullptr;
  StallWatch* stall = nullptr;  // none without a stall time-out
  int64_t max_body = 0;
  int64_t received = 0;
  bool body_begun = false;
  std::optional<base::Error> failure;  // why the write callback ended the transfer

  long Status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

size_t OnHeader(char* /*data*/, size_t size, size_t count, void* user) {
  static_cast<Hop*>(user)->stall->Activity();
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  if (hop->stall) hop->stall->Activity();
  hop->received += static_cast<int64_t>(length);
  if (hop->received > hop->max_body) {
    hop->failure = base::WrapWithMessage(
        ErrBodyTooLarge, fmt::format("response body exceeds {} bytes", hop->max_body));
    return 0;
  }
  // Only the body of a 200 answer is the caller's; the bodies of redirects and errors are read
  // (within the cap) and dropped.
  if (hop->Status() != 200) return length;
  if (!hop->body_begun) {
    hop->body_begun = true;
    if (*hop->announced) {
      curl_off_t announced = -1;
      curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      (*hop->announced)(announced);
    }
  }
  if (auto taken = (*hop->sink)(std::string_view(data, length)); !taken) {
    hop->failure = taken.error();
    return 0;
  }
  return length;
}

// How a transfer ended: completed by curl (with its code), or cut off because the context ended.
struct Outcome {
  bool interrupted = false;
  CURLcode code = CURLE_OK;
  std::string multi_error;
};

// Drives one transfer until it ends or `ctx` ends. Idle waits sleep in curl_multi_poll, which the
// context's end interrupts.
Outcome Perform(const base::Context& ctx, CURL* easy) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return {.interrupted = false, .code = CURLE_OUT_OF_MEMORY, .multi_error = {}};
  curl_multi_add_handle(multi.get(), easy);
  CURLM* raw = multi.get();
  const base::Signal::CallbackId wake = ctx.Done().OnClose([raw] { curl_multi_wakeup(raw); });
  Outcome outcome;
  for (;;) {
    int running = 0;
    CURLMcode step = curl_multi_perform(raw, &running);
    if (step == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(raw, &left)) {
        if (message->msg == CURLMSG_DONE) outcome.code = message->data.result;
      }
      break;
    }
    if (step == CURLM_OK && ctx.IsDone()) {
      outcome.interrupted = true;
      break;
    }
    if (step == CURLM_OK) step = curl_multi_poll(raw, nullptr, 0, kMaxWaitMs, nullptr);
    if (step != CURLM_OK) {
      outcome.code = CURLE_RECV_ERROR;
      outcome.multi_error = curl_multi_strerror(step);
      break;
    }
  }
  if (wake != 0) ctx.Done().RemoveOnClose(wake);
  curl_multi_remove_handle(raw, easy);
  return outcome;
}

// Every failure names its request this way, with what the URL carries of a secret hidden.
std::string Operation(const std::string& url) {
  return "Get " + base::GoQuote(RedactUrl(url));
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
}

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url,
                                   int64_t max_body, const BodySink& sink,
                                   const LengthSink& announced) const {
  auto [request_ctx, cancel] = base::WithTimeout(ctx, options_.timeout);
  // " (<setting> is <limit>)" after a stall, when a setting gave the limit.
  auto stall_setting = [&](const StallWatch& stall) {
    if (options_.stall_timeout_setting.empty()) return std::string();
    return fmt::format(" ({} is {})", options_.stall_timeout_setting,
                       base::DurationString(stall.limit()));
  };
  // Why the request ended early: the caller's context, a stall, or else the client's own
  // time-out. A deadline of the caller that passed on a server sending nothing says so too: it may
  // come before the stall time-out or at the same moment, and the stall is what to look at. A
  // cancellation (the agent stopping) is only that.
  auto ended = [&](const std::string& current, const StallWatch* stall) {
    if (auto why = ctx.Err()) {
      const bool deadline = base::Is(*why, base::ErrDeadlineExceeded);
      if (stall && (stall->Expired() || (deadline && !stall->Received()))) {
        return base::WrapBoth(*why, ErrStalled,
                              fmt::format("{}: {} while no data was arriving{}", Operation(current),
                                          why->Message(), stall_setting(*stall)));
      }
      return base::Wrap(*why, Operation(current));
    }
    if (stall && stall->Expired()) {
      return base::WrapWithMessage(
          ErrStalled, fmt::format("{}: no data received for {}{}", Operation(current),
                                  base::DurationString(stall->limit()), stall_setting(*stall)));
    }
    return base::WrapWithMessage(
        ErrClientTimeout, fmt::format("{}: client time-out of {} exceeded", Operation(current),
                                      base::DurationString(options_.timeout)));
  };
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const auto parts = ParseUrl(current);
    if (!parts) return base::Fail(base::Errorf("{}: invalid URL", Operation(current)));
    if (parts->scheme != "http" && parts->scheme != "https") {
      return base::Fail(base::Errorf("{}: unsupported protocol scheme {}", Operation(current),
                                     base::GoQuote(parts->scheme)));
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return base::Fail(base::Errorf("{}: cannot create a transfer", Operation(current)));
    auto [hop_ctx, end_hop] = base::WithCancel(request_ctx);
    std::optional<StallWatch> stall;
    if (options_.stall_timeout > std::chrono::nanoseconds::zero()) {
      stall.emplace(options_.stall_timeout, end_hop);
    }
    Hop hop{.easy = easy.get(),
            .sink = &sink,
            .announced = &announced,
            .stall = stall ? &*stall : nullptr,
            .max_body = max_body,
            .received = 0,
            .body_begun = false,
            .failure = {}};
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string proxy = ResolveProxy(current, options_.env);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      // The file replaces the system store rather than adding to it.
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    // Always set, so that curl never reads the proxy variables by its own rules.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "belmoric-agent");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (hop.stall) {
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

    const Outcome outcome = Perform(hop_ctx, e);
    const long status = hop.Status();
    if (outcome.interrupted) {
      const base::Error why = ended(current, hop.stall);
      if (status == 200) return Response{.status = status, .body_error = why};
      return base::Fail(why);
    }
    if (outcome.code != CURLE_OK) {
      // The body of an answer that is not the caller's may be cut short without harm.
      if (status != 0 && status != 200) return Response{.status = status, .body_error = {}};
      std::string cause = outcome.multi_error;
      if (cause.empty())
        cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome.code);
      if (outcome.code == CURLE_SSL_CACERT_BADFILE) {
        cause = DescribeUnusableCaFile(options_.ca_file, options_.ca_file_setting, cause);
      }
      base::Error failure = hop.failure.value_or(base::Errorf("{}: {}", Operation(current), cause));
      if (status == 200) return Response{.status = status, .body_error = failure};
      return base::Fail(failure);
    }
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || !location) return Response{.status = status, .body_error = {}};
    if (redirects == options_.max_redirects) {
      return base::Fail(base::Errorf("{}: stopped after {} redirects", Operation(current),
                                     options_.max_redirects));
    }
    // What was asked for over TLS must not arrive in the clear, where anyone on the path could
    // read or replace it.
    if (const auto next = ParseUrl(location);
        next && parts->scheme == "https" && next->scheme == "http") {
      return base::Fail(base::WrapWithMessage(
          ErrSchemeDowngrade, fmt::format("{}: redirect to {} refused: https is never followed to "
                                          "http",
                                          Operation(current), base::GoQuote(RedactUrl(location)))));
    }
    current = location;
  }
}

base::Result<BytesResponse> Client::GetBytes(const base::Context& ctx, const std::string& url,
                                             int64_t max_body) const {
  BytesResponse out;
  auto got = Get(ctx, url, max_body, [&out](std::string_view chunk) -> base::Result<> {
    out.body.append(chunk);
    return {};
  });
  if (!got) return base::Fail(got.error());
  out.status = got->status;
  out.body_error = got->body_error;
  if (out.status != 200 || out.body_error) out.body.clear();
  return out;
}

}  // namespace belmoric::httpclient
