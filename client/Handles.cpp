/*
 * Gives each handle a holder of its own with two parts: a shared owner that keeps memory alive and
 * a raw pointer that calls go to. The two may name different objects, as for a hand whose owner is
 * its frame. Copying a handle copies both parts, so copies share the implementation but not the
 * holder.
 */
#include "client/Implementations.h"

namespace Vorn {

Interface::Implementation::~Implementation() = default;

Interface::Interface(void* sharedPointer) : holder_(new Holder) {
  // The argument is the address of an ImplementationPointer, which void* cannot check. It is
  // copied, so the caller's may go afterwards.
  if (sharedPointer) {
    holder_->owner = *static_cast<ImplementationPointer*>(sharedPointer);
    holder_->raw = holder_->owner.get();
  }
}

Interface::Interface(Implementation* raw, void* owner) : holder_(new Holder) {
  if (owner) holder_->owner = *static_cast<ImplementationPointer*>(owner);
  holder_->raw = raw;
}

Interface::Interface(const Interface& other) : holder_(new Holder) {
  if (other.holder_) *holder_ = *other.holder_;
}

Interface& Interface::operator=(const Interface& other) {
  if (!other.holder_) {
    holder_->owner.reset();
    holder_->raw = nullptr;
    return *this;
  }
  // shared_ptr assignment counts the other owner up before it lets go of
  // the old one, so self-assignment is safe.
  holder_->owner = other.holder_->owner;
  holder_->raw = other.holder_->raw;
  return *this;
}

Interface::~Interface() { delete holder_; }

Interface::Implementation* Interface::impl() const { return holder_ ? holder_->raw : nullptr; }

Interface::Implementation* Interface::reference() const { return holder_ ? holder_->raw : nullptr; }

Interface::Implementation* InterfaceAccess::reference(const Interface& handle) { return handle.reference(); }

// For an element's handle this counts the shares of its frame.
long InterfaceAccess::useCount(const Interface& handle) {
  return handle.holder_ ? handle.holder_->owner.use_count() : 0;
}

}  // namespace Vorn
