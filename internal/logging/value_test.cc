/*
 * Checks how a Value holds text and how on-demand values resolve. Borrowed text is compared by
 * data pointer, which tells a reference from an equal copy, while copies are checked after the
 * source string has changed.
 */
#include "internal/logging/value.h"

#include <gtest/gtest.h>

#include <string>

namespace belmoric::logging {
namespace {

TEST(ValueTest, ABorrowedStringReadsAsAStringAndACopyOwnsItsText) {
  std::string text = "a text longer than the small-string buffer";
  const Value borrowed = Value::Borrow(text);
  EXPECT_EQ(borrowed.As<std::string>(), nullptr);
  ASSERT_TRUE(borrowed.AsString().has_value());
  EXPECT_EQ(borrowed.AsString()->data(), text.data());

  Value copied = borrowed;
  Value assigned;
  assigned = borrowed;
  // Same length, so the characters are overwritten in place: a copy still referring to `text`
  // would now read as x's.
  text.assign(text.size(), 'x');
  for (const Value* kept : {&copied, &assigned}) {
    ASSERT_NE(kept->As<std::string>(), nullptr);
    EXPECT_EQ(*kept->As<std::string>(), "a text longer than the small-string buffer");
  }
}

TEST(ValueTest, MovingABorrowedStringKeepsTheReference) {
  const std::string text = "referred to";
  Value moved = Value::Borrow(text);
  const Value target = std::move(moved);
  EXPECT_EQ(target.AsString()->data(), text.data());
}

TEST(ValueTest, ViewBorrowsHeldStringsAndCopiesEverythingElse) {
  const Value held(std::string("held text"));
  const Value view = held.View();
  EXPECT_EQ(view.AsString()->data(), held.As<std::string>()->data());

  // An integer has no text to refer to, so View copies it, and the int literal is stored as
  // std::int64_t.
  const Value number(42);
  ASSERT_NE(number.View().As<std::int64_t>(), nullptr);
  EXPECT_EQ(*number.View().As<std::int64_t>(), 42);
  EXPECT_FALSE(number.AsString().has_value());
}

TEST(ValueTest, BorrowedAndHeldStringsWriteTheSameText) {
  const std::string text = "same text";
  std::string borrowed;
  std::string held;
  AppendValueText(borrowed, Value::Borrow(text));
  AppendValueText(held, Value(text));
  EXPECT_EQ(borrowed, held);
  EXPECT_EQ(borrowed, "same text");
}

TEST(ValueTest, ResolveComputesUntilAPlainValue) {
  // Two levels deep, so one call of the outer function yields another Lazy and Resolve must loop
  // to reach 7.
  const Value nested(Value::Lazy([] { return Value(Value::Lazy([] { return Value(7); })); }));
  ASSERT_NE(nested.Resolve().As<std::int64_t>(), nullptr);
  EXPECT_EQ(*nested.Resolve().As<std::int64_t>(), 7);
  // An empty function resolves to Nil; calling it would throw std::bad_function_call.
  EXPECT_NE(Value(Value::Lazy()).Resolve().As<Value::Nil>(), nullptr);
  EXPECT_EQ(*Value("plain").Resolve().As<std::string>(), "plain");
}

}  // namespace
}  // namespace belmoric::logging
