#include "internal/plugin_host/rpc_stream_errors.h"

#include <charconv>
#include <string_view>

#include "internal/base/context.h"
#include "internal/core/request_errors.h"

namespace belmoric::plugin_host {
namespace {

// Reads one or more decimal digits at the front of `text` into `out`; false when there are none
// or they do not fit.
bool TakeInt64(std::string_view& text, std::int64_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end == text.data() || text.front() == '-') return false;
  text.remove_prefix(end - text.data());
  return true;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Matches "larger than max (<digits> vs<optional .> <digits>)" anywhere in `text`.
bool FindSizes(std::string_view text, std::int64_t& observed, std::int64_t& limit) {
  constexpr std::string_view kLead = "larger than max (";
  for (auto at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    std::string_view rest = text.substr(at + kLead.size());
    if (!TakeInt64(rest, observed) || !TakeLiteral(rest, " vs")) continue;
    TakeLiteral(rest, ".");
    if (TakeLiteral(rest, " ") && TakeInt64(rest, limit) && TakeLiteral(rest, ")")) return true;
  }
  return false;
}

}  // namespace

std::string RecvEnd::Text() const {
  return eof ? "EOF" : status.error_message();
}

RecvEnd RecvEnd::Cancelled() {
  return Failed(grpc::Status(grpc::StatusCode::CANCELLED, base::ErrCanceled.Message()),
                base::ErrCanceled);
}

bool RecvEnd::ClosedByPlugin() const {
  return eof || status.error_code() == grpc::StatusCode::CANCELLED ||
         (cause && base::Is(*cause, base::ErrCanceled));
}

bool RecvEnd::Graceful() const {
  return ClosedByPlugin() || status.error_code() == grpc::StatusCode::UNAVAILABLE;
}

OversizedMessage oversizedPluginMessageSizes(const grpc::Status& status) {
  const std::string& text = status.error_message();
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED ||
      text.find("larger than max") == std::string::npos) {
    return {};
  }
  std::int64_t observed = 0;
  std::int64_t limit = 0;
  // Sizes that do not fit a signed 64-bit number count as absent, like a text that carries none.
  if (!FindSizes(text, observed, limit)) return OversizedMessage{0, 0, true};
  return OversizedMessage{observed, limit, true};
}

logging::Level busRequestFailureLogLevel(const base::Error& error) {
  return base::Is(error, core::ErrConfigKeyNotFound) ? logging::kLevelDebug : logging::kLevelWarn;
}

}  // namespace belmoric::plugin_host
