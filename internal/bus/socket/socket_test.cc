/*
 * Checks what the socket kinds have in common: the address namespace, option checking and closing.
 * The first tests run without any peer traffic, and two of them go through tables that build a
 * fresh socket for each entry from its factory function. The last one blocks three kinds of socket
 * in a receive on simulated time and closes them from the test's thread.
 */
#include "internal/bus/socket/socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using namespace std::chrono_literals;
using testing::UniqueAddress;

// A publisher holds the address against a reply socket, so the rule applies across kinds. Both
// closing and destroying the holder free it.
TEST(AddressTest, OneListenerPerAddressUntilItCloses) {
  std::string address = UniqueAddress();
  auto first = NewPubSocket();
  ASSERT_OK(first->Listen(address));
  EXPECT_ERROR_IS(NewRepSocket()->Listen(address), ErrAddressInUse);
  ASSERT_OK(first->Close());
  ASSERT_OK(NewRepSocket()->Listen(address));  // freed again when that socket is destroyed
  ASSERT_OK(NewPubSocket()->Listen(address));
}

TEST(AddressTest, DialFailures) {
  std::string address = UniqueAddress();
  EXPECT_ERROR_IS(NewSubSocket()->Dial(address), ErrConnectionRefused);
  auto pub = NewPubSocket();
  ASSERT_OK(pub->Listen(address));
  // The listener exists but is a publisher, which gives a different error from an address nobody
  // listens on.
  EXPECT_ERROR_IS(NewReqSocket()->Dial(address), ErrIncompatible);
  EXPECT_ERROR_IS(NewPairSocket()->Dial(address), ErrIncompatible);
  for (const char* bad : {"", "inproc://", "tcp://127.0.0.1:1", "inproc:/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_IS(NewSubSocket()->Dial(bad), ErrAddressInvalid);
    EXPECT_ERROR_IS(NewPubSocket()->Listen(bad), ErrAddressInvalid);
  }
  // Two names that differ in case are two addresses.
  auto upper = NewPubSocket();
  ASSERT_OK(upper->Listen(address + "X"));
  EXPECT_ERROR_IS(NewSubSocket()->Dial(address + "x"), ErrConnectionRefused);
}

TEST(OptionTest, Refusals) {
  // `make` is a factory, so no case sees options set by another.
  struct Case {
    std::function<SocketPtr()> make;
    std::string name;
    OptionValue value;
    const base::Error* expected;  // nullptr: accepted
  };
  // Type and range fail separately: -1ns is a duration but out of range, while the integer 5 is
  // refused as a deadline for its type. A zero duration is accepted and means no deadline.
  const Case cases[] = {
      {NewSubSocket, "RECV-DEADLINE", std::chrono::nanoseconds(1s), nullptr},
      {NewSubSocket, "RECV-DEADLINE", std::chrono::nanoseconds(0), nullptr},
      {NewReqSocket, "SEND-DEADLINE", std::chrono::nanoseconds(-1), &ErrInvalidValue},
      {NewReqSocket, "RECV-DEADLINE", std::int64_t{5}, &ErrBadType},
      {NewSubSocket, "SUBSCRIBE", std::string("a"), nullptr},
      {NewSubSocket, "SUBSCRIBE", std::chrono::nanoseconds(1), &ErrBadType},
      {NewPubSocket, "SUBSCRIBE", std::string("a"), &ErrNotSupported},
      {NewPubSocket, "WRITEQ-LEN", std::int64_t{512}, nullptr},
      {NewPubSocket, "WRITEQ-LEN", std::int64_t{-1}, &ErrInvalidValue},
      {NewPubSocket, "WRITEQ-LEN", std::string("512"), &ErrBadType},
      {NewPairSocket, "NO-SUCH-OPTION", std::int64_t{1}, &ErrNotSupported},
  };
  for (const auto& c : cases) {
    auto result = c.make()->SetOption(c.name, c.value);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(base::Is(result.error(), *c.expected))
          << c.name << ": " << result.error().Message();
    }
  }
  EXPECT_EQ(ErrInvalidValue.Message(), "invalid option value");
}

TEST(CloseTest, EveryOperationAfterCloseFailsClosed) {
  using Use = std::function<base::Result<>(const SocketPtr&)>;
  auto send = [](const SocketPtr& s) { return s->Send(Message("x")); };
  // Drops the message so that a receive has the same signature as the other operations in the
  // table.
  auto recv = [](const SocketPtr& s) -> base::Result<> {
    if (auto m = s->Recv(); !m) return base::Fail(m.error());
    return {};
  };
  auto open_context = [](const SocketPtr& s) -> base::Result<> {
    if (auto c = s->OpenContext(); !c) return base::Fail(c.error());
    return {};
  };
  // Takes a new address each time, so that an address in use cannot be the cause of the failure.
  auto listen = [](const SocketPtr& s) { return s->Listen(UniqueAddress()); };
  // None of these sockets was dialed or listening. An open request socket would answer a send with
  // ErrState here, so the closed check has to come first.
  const std::pair<std::function<SocketPtr()>, std::vector<Use>> cases[] = {
      {NewPubSocket, {send, listen}},        {NewSubSocket, {recv}},
      {NewReqSocket, {send, recv}},          {NewRepSocket, {open_context, listen}},
      {NewPairSocket, {send, recv, listen}},
  };
  for (const auto& [make, uses] : cases) {
    SocketPtr socket = make();
    ASSERT_OK(socket->Close());
    EXPECT_ERROR_IS(socket->Close(), ErrClosed);
    EXPECT_ERROR_IS(socket->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(1)), ErrClosed);
    for (const auto& use : uses)
      EXPECT_ERROR_IS(use(socket), ErrClosed);
  }
  EXPECT_EQ(ErrClosed.Message(), "object closed");
}

class CloseTimedTest : public ::testing::Test, protected base::testing::SimulatedTime {};

// The subscriber gets no frames, the requester no reply and the pair socket has no peer, so
// nothing but the close can end their receives while the clock stands still.
TEST_F(CloseTimedTest, CloseWakesBlockedReceiversOfEveryKind) {
  std::string pub_address = UniqueAddress();
  std::string rep_address = UniqueAddress();
  std::string pair_address = UniqueAddress();
  auto pub = NewPubSocket();
  ASSERT_OK(pub->Listen(pub_address));
  auto sub = NewSubSocket();
  ASSERT_OK(sub->SetOption(kOptionSubscribe, std::string()));
  ASSERT_OK(sub->Dial(pub_address));
  auto rep = NewRepSocket();
  ASSERT_OK(rep->Listen(rep_address));
  auto req = NewReqSocket();
  ASSERT_OK(req->Dial(rep_address));
  // Without a request in flight the receive would fail with ErrState instead of blocking.
  ASSERT_OK(req->Send(Message("unanswered")));
  auto listener = NewPairSocket();
  ASSERT_OK(listener->Listen(pair_address));

  std::vector<std::thread> blocked;
  for (const SocketPtr& socket : {sub, req, listener}) {
    // A deadline far off, so that the blocked receive shows on the clock.
    ASSERT_OK(socket->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(1h)));
    // Captures a copy of the pointer, so each thread shares ownership after the loop's list is
    // gone.
    blocked.emplace_back([socket] { EXPECT_ERROR_IS(socket->Recv(), ErrClosed); });
  }
  // Waits for all three receives to block; closing earlier could merely show that a closed socket
  // refuses to receive.
  ASSERT_TRUE(clock().WaitForPending(3));
  for (const SocketPtr& socket : {sub, req, listener})
    ASSERT_OK(socket->Close());
  for (auto& thread : blocked)
    thread.join();
}

}  // namespace
}  // namespace belmoric::bus::socket
