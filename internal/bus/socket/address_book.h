#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::bus::socket {

enum class ListenerKind { kPublisher, kReply, kPair };

// The side of a listening socket that dialers attach to.
class Listener {
 public:
  explicit Listener(ListenerKind kind) : kind_(kind) {}
  virtual ~Listener() = default;
  ListenerKind kind() const { return kind_; }

 private:
  const ListenerKind kind_;
};

// The process-wide namespace of in-process addresses.
namespace address_book {

// ErrAddressInvalid unless the address is "inproc://" followed by a name.
base::Result<> Check(std::string_view address);

// ErrAddressInUse when another listener holds the address.
base::Result<> Bind(std::string_view address, const std::shared_ptr<Listener>& listener);

// Frees the address if `listener` still holds it.
void Unbind(std::string_view address, const Listener* listener);

// The listener at the address: ErrConnectionRefused when there is none, ErrIncompatible when it
// is of another kind.
base::Result<std::shared_ptr<Listener>> Find(std::string_view address, ListenerKind kind);

}  // namespace address_book

// The address a listening socket holds: taken once, given back when the socket closes.
class BoundAddress {
 public:
  // ErrState when already bound, ErrClosed once released.
  base::Result<> Bind(std::string_view address, const std::shared_ptr<Listener>& listener);
  bool IsBound() const;
  // Frees the address for good; later binds fail.
  void Release(const Listener* listener);

 private:
  mutable base::Mutex mu_;
  std::string address_ BELMORIC_GUARDED_BY(mu_);
  bool released_ BELMORIC_GUARDED_BY(mu_) = false;
};

// The listener as its concrete type, once Find has checked the kind.
template <class T>
base::Result<std::shared_ptr<T>> FindListener(std::string_view address, ListenerKind kind) {
  auto found = address_book::Find(address, kind);
  if (!found) return base::Fail(found.error());
  return std::static_pointer_cast<T>(*found);
}

}  // namespace belmoric::bus::socket
