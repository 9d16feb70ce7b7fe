/*
 * Unpacks an option's variant value as the one type the option takes, without converting between
 * kinds.
 */
#include "internal/bus/socket/options.h"

#include "internal/bus/socket/errors.h"

namespace belmoric::bus::socket {
namespace {

template <class T>
base::Result<T> Get(const OptionValue& value) {
  if (const T* typed = std::get_if<T>(&value)) return *typed;
  return base::Fail(ErrBadType);
}

}  // namespace

base::Result<std::chrono::nanoseconds> DurationOption(const OptionValue& value) {
  auto duration = Get<std::chrono::nanoseconds>(value);
  // Zero passes, since it means no deadline; -1ns fails here, while a plain integer has already
  // failed in Get with ErrBadType.
  if (duration && duration->count() < 0) return base::Fail(ErrInvalidValue);
  return duration;
}

base::Result<std::int64_t> IntegerOption(const OptionValue& value) {
  return Get<std::int64_t>(value);
}

base::Result<std::string> BytesOption(const OptionValue& value) {
  return Get<std::string>(value);
}

}  // namespace belmoric::bus::socket
