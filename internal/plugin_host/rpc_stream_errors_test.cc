/*
 * Checks how the end of a plugin's stream and a failed bus request are classified: the sizes read
 * out of a status text, whether an end counts as closed by the plugin or as graceful, and the
 * level a failure is logged at. Each test walks a table of cases, and the trace names a failing
 * row by its text. The expectations are non-fatal, so the rows after a failing one still run.
 */
#include "internal/plugin_host/rpc_stream_errors.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/core/request_errors.h"

namespace belmoric::plugin_host {
namespace {

// The status code is tested before the text, which is why the INTERNAL row finds nothing although
// its sizes are well formed. The 20-digit number does not fit a signed 64-bit integer, so that row
// keeps `found` but reports both sizes as zero.
TEST(OversizedPluginMessageSizesTest, ReadsTheSizesOfTheTransportsRefusal) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
    OversizedMessage want;
  };
  const auto exhausted = grpc::StatusCode::RESOURCE_EXHAUSTED;
  const Case cases[] = {
      {exhausted,
       "grpc: received message larger than max (5242890 vs. 4194304)",
       {5242890, 4194304, true}},
      {exhausted, "larger than max (10 vs 4)", {10, 4, true}},
      // The text names an oversized message but not its sizes in the expected form.
      {exhausted, "message larger than max", {0, 0, true}},
      {exhausted, "larger than max (big vs. 4194304)", {0, 0, true}},
      {exhausted, "larger than max (-5 vs. 4194304)", {0, 0, true}},
      {exhausted, "larger than max (99999999999999999999 vs. 4194304)", {0, 0, true}},
      // A later well-formed mention still counts.
      {exhausted, "larger than max (x) then larger than max (7 vs. 3)", {7, 3, true}},
      {exhausted, "quota exceeded", {0, 0, false}},
      {grpc::StatusCode::INTERNAL, "received message larger than max (5 vs. 4)", {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = oversizedPluginMessageSizes(grpc::Status(c.code, c.text));
    EXPECT_EQ(got.found, c.want.found);
    // Sizes are compared in every row, so a half-read pair must not leak out: for "(-5 vs.
    // 4194304)" the parser has already stored -5 when it rejects the sign, yet the result must be
    // 0.
    EXPECT_EQ(got.observed_bytes, c.want.observed_bytes);
    EXPECT_EQ(got.limit_bytes, c.want.limit_bytes);
  }
}

// A cancellation is recognised by the status code or by the `cause`, not by the message: two
// UNKNOWN rows both mention "context canceled", and only the one whose cause wraps ErrCanceled
// counts as closed. UNAVAILABLE is the one code here on which the two answers differ.
TEST(RecvEndTest, WhatCountsAsThePluginClosingItsStream) {
  struct Case {
    RecvEnd end;
    bool closed_by_plugin;
    bool graceful;
  };
  const Case cases[] = {
      {RecvEnd::EndOfStream(), true, true},
      {RecvEnd::Failed(grpc::Status(grpc::StatusCode::CANCELLED, "x")), true, true},
      {RecvEnd::Cancelled(), true, true},
      {RecvEnd::Failed(grpc::Status(grpc::StatusCode::UNKNOWN, "rpc: context canceled"),
                       base::Wrap(base::ErrCanceled, "rpc")),
       true, true},
      // A failure of the agent's own whose text merely quotes a cancellation.
      {RecvEnd::Failed(grpc::Status(grpc::StatusCode::UNKNOWN,
                                    "panic in RpcStream recv loop: context canceled")),
       false, false},
      // Logged as a graceful close, but returned as the stream's error.
      {RecvEnd::Failed(grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport closing")), false,
       true},
      {RecvEnd::Failed(grpc::Status(grpc::StatusCode::INTERNAL, "bad frame")), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end.Text());
    EXPECT_EQ(c.end.ClosedByPlugin(), c.closed_by_plugin);
    EXPECT_EQ(c.end.Graceful(), c.graceful);
  }
  EXPECT_EQ(RecvEnd::EndOfStream().Text(), "EOF");
}

// The level depends on the error's identity, which survives wrapping, and not on its words. A
// plain error with the same text as the refusal therefore stays a warning.
TEST(BusRequestFailureLogLevelTest, MissingConfigurationKeyIsExpected) {
  const struct {
    base::Error error;
    logging::Level want;
  } cases[] = {
      {base::Wrap(core::RequestErrorFromText("config key not found: a.b"), "RPC error"),
       logging::kLevelDebug},
      {base::Wrap(core::ErrConfigKeyNotFound, "RPC error"), logging::kLevelDebug},
      {base::Error("no handler registered"), logging::kLevelWarn},
      // A handler's own failure that only quotes the refusal's text.
      {base::Wrap(core::RequestErrorFromText("lookup failed: config key not found"), "RPC error"),
       logging::kLevelWarn},
      {base::Error("RPC error: config key not found: a.b"), logging::kLevelWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.Message());
    EXPECT_EQ(busRequestFailureLogLevel(c.error), c.want);
  }
}

}  // namespace
}  // namespace belmoric::plugin_host
