/*
 * Maps in-process addresses to the listeners bound to them, in one map per process under one
 * mutex. A listening socket binds through its BoundAddress, which remembers the address until
 * release; dialers get the listener from Find, checked against the kind they need. An entry whose
 * listener is gone counts as free to a bind and as refused to a lookup. BoundAddress locks its own
 * mutex before the book's, and that order must be kept.
 */
#include "internal/bus/socket/address_book.h"

#include <map>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/errors.h"

namespace belmoric::bus::socket::address_book {
namespace {

constexpr std::string_view kScheme = "inproc://";

struct Book {
  base::Mutex mu;
  // Weak, so that a listener dropped without closing never pins its address.
  std::map<std::string, std::weak_ptr<Listener>, std::less<>> listeners BELMORIC_GUARDED_BY(mu);
};

Book& TheBook() {
  static Book* book = new Book();  // never destroyed: sockets may close during static teardown
  return *book;
}

}  // namespace

base::Result<> Check(std::string_view address) {
  if (!address.starts_with(kScheme) || address.size() == kScheme.size()) {
    return base::Fail(ErrAddressInvalid);
  }
  return {};
}

base::Result<> Bind(std::string_view address, const std::shared_ptr<Listener>& listener) {
  if (auto valid = Check(address); !valid) return valid;
  Book& book = TheBook();
  base::MutexLock lock(book.mu);
  auto [it, inserted] = book.listeners.try_emplace(std::string(address), listener);
  if (!inserted) {
    // A live entry refuses even the listener that already holds it; an expired one is taken over
    // in place.
    if (!it->second.expired()) return base::Fail(ErrAddressInUse);
    it->second = listener;
  }
  return {};
}

void Unbind(std::string_view address, const Listener* listener) {
  Book& book = TheBook();
  base::MutexLock lock(book.mu);
  auto it = book.listeners.find(address);
  if (it == book.listeners.end()) return;
  auto current = it->second.lock();
  // The holder check keeps a late release from removing an address that another live listener has
  // since bound.
  if (!current || current.get() == listener) book.listeners.erase(it);
}

base::Result<std::shared_ptr<Listener>> Find(std::string_view address, ListenerKind kind) {
  if (auto valid = Check(address); !valid) return base::Fail(valid.error());
  Book& book = TheBook();
  std::shared_ptr<Listener> listener;
  {
    base::MutexLock lock(book.mu);
    auto it = book.listeners.find(address);
    if (it != book.listeners.end()) listener = it->second.lock();
  }
  if (!listener) return base::Fail(ErrConnectionRefused);
  if (listener->kind() != kind) return base::Fail(ErrIncompatible);
  return listener;
}

}  // namespace belmoric::bus::socket::address_book

namespace belmoric::bus::socket {

base::Result<> BoundAddress::Bind(std::string_view address,
                                  const std::shared_ptr<Listener>& listener) {
  base::MutexLock lock(mu_);
  if (released_) return base::Fail(ErrClosed);
  // A non-empty address_ doubles as the bound flag, which works because Check rejects an empty
  // address.
  if (!address_.empty()) return base::Fail(ErrState);
  if (auto bound = address_book::Bind(address, listener); !bound) return bound;
  address_ = address;
  return {};
}

bool BoundAddress::IsBound() const {
  base::MutexLock lock(mu_);
  return !address_.empty();
}

void BoundAddress::Release(const Listener* listener) {
  base::MutexLock lock(mu_);
  // Set even when nothing was bound, so that a bind arriving after the close fails.
  released_ = true;
  if (!address_.empty()) address_book::Unbind(address_, listener);
}

}  // namespace belmoric::bus::socket
