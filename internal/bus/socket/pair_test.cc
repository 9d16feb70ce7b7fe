#include <gtest/gtest.h>

#include <thread>

#include "internal/bus/socket/socket.h"
#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using namespace std::chrono_literals;
using testing::RecvText;
using testing::UniqueAddress;

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(listener_->Listen(address_)); }

  SocketPtr Dialer() {
    SocketPtr dialer = NewPairSocket();
    EXPECT_TRUE(dialer->Dial(address_));
    return dialer;
  }

  std::string address_ = UniqueAddress();
  SocketPtr listener_ = NewPairSocket();
};

TEST_F(PairTest, BothDirections) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->Send(Message("to listener")));
  ASSERT_OK(listener_->Send(Message("to dialer")));
  EXPECT_EQ(RecvText(listener_), "to listener");
  EXPECT_EQ(RecvText(dialer), "to dialer");
}

TEST_F(PairTest, OnePeerAtATime) {
  SocketPtr first = Dialer();
  EXPECT_ERROR_IS(NewPairSocket()->Dial(address_), ErrConnectionRefused);
  ASSERT_OK(first->Close());
  SocketPtr second = Dialer();
  ASSERT_OK(second->Send(Message("from second")));
  EXPECT_EQ(RecvText(listener_), "from second");
}

TEST_F(PairTest, QueueOf128BlocksTheSenderUntilTheDeadline) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(30ms)));
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(listener_->Send(Message(std::to_string(i))));
  auto full = listener_->Send(Message("129th"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "send time out");
  EXPECT_EQ(RecvText(dialer), "0");
  ASSERT_OK(listener_->Send(Message("128")));

  // Without a deadline the sender waits for room instead.
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(0)));
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(RecvText(dialer), "1");
  });
  ASSERT_OK(listener_->Send(Message("129")));
  reader.join();
}

TEST_F(PairTest, WhatAPeerSentStaysReadableAfterItLeaves) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->Send(Message("a")));
  ASSERT_OK(dialer->Send(Message("b")));
  ASSERT_OK(dialer->Close());
  EXPECT_EQ(RecvText(listener_), "a");
  EXPECT_EQ(RecvText(listener_), "b");
}

TEST_F(PairTest, SendWithoutPeerWaitsForOne) {
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(30ms)));
  EXPECT_ERROR_IS(listener_->Send(Message("nobody")), ErrSendTimeout);

  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(5s)));
  SocketPtr dialer;
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    dialer = Dialer();
  });
  ASSERT_OK(listener_->Send(Message("first contact")));
  late.join();
  EXPECT_EQ(RecvText(dialer), "first contact");
}

TEST_F(PairTest, BlockedSenderMovesToTheNextPeerOrEndsOnItsOwnClose) {
  SocketPtr dialer = Dialer();
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(listener_->Send(Message("fill")));
  std::thread blocked([&] { ASSERT_OK(listener_->Send(Message("for the next peer"))); });
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(dialer->Close());
  SocketPtr next = Dialer();
  blocked.join();
  EXPECT_EQ(RecvText(next), "for the next peer");

  for (int i = 0; i < 128; ++i)
    ASSERT_OK(next->Send(Message("fill")));
  std::thread stuck([&] { EXPECT_ERROR_IS(next->Send(Message("never")), ErrClosed); });
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(next->Close());
  stuck.join();
}

TEST_F(PairTest, ReceiveDeadline) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(20ms)));
  EXPECT_ERROR_IS(dialer->Recv(), ErrRecvTimeout);
  EXPECT_ERROR_IS(dialer->Listen(UniqueAddress()), ErrState);
}

}  // namespace
}  // namespace belmoric::bus::socket
