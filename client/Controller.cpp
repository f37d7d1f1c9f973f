// Controllers and listeners.
#include "client/Implementations.h"
#include "client/LinkController.h"

namespace Vorn {

Listener::~Listener() = default;
void Listener::onInit(const Controller&) {}
void Listener::onConnect(const Controller&) {}
void Listener::onDisconnect(const Controller&) {}
void Listener::onRemove(const Controller&) {}
void Listener::onFrame(const Controller&) {}

ControllerImplementation::ControllerImplementation(const std::string& host) : link(LinkController::get(host)) {}

ControllerImplementation::~ControllerImplementation() {
  // No owner is recorded by now: the owner handle, itself one of the handles
  // that keep this implementation, left the link when it was destroyed or
  // reassigned.
  std::unique_lock<std::shared_mutex> guard(lock);
  // The set holds plain pointers, so clearing it forgets the listeners without destroying them.
  listeners.clear();
  link.reset();
}

// The copy lets a caller walk the listeners without holding the lock. It can still name a listener
// erased since then, and hasListener tells whether one is still in the set.
std::vector<Listener*> ControllerImplementation::listenersSnapshot() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return {listeners.begin(), listeners.end()};
}

bool ControllerImplementation::hasListener(Listener* listener) const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return listeners.count(listener) != 0;
}

bool ControllerImplementation::addListener(Listener& listener) {
  return link && link->addListener(this, listener);
}

// Changes the set only and calls no listener. Listeners are told apart by address, so adding the
// same object a second time returns false.
bool ControllerImplementation::insertListener(Listener& listener) {
  std::unique_lock<std::shared_mutex> guard(lock);
  return listeners.insert(&listener).second;
}

void ControllerImplementation::eraseListener(Listener& listener) {
  std::unique_lock<std::shared_mutex> guard(lock);
  listeners.erase(&listener);
}

std::set<std::string> ControllerImplementation::eventKinds() const {
  std::lock_guard<std::mutex> guard(kindsLock);
  return kinds;
}

void ControllerImplementation::addEventKinds(const std::vector<std::string>& names) {
  {
    // The block ends before the link is called, so kindsLock is free by then. eventKinds takes the
    // same mutex, which is not recursive, and would deadlock if the update read the kinds on this
    // thread.
    std::lock_guard<std::mutex> guard(kindsLock);
    kinds.insert(names.begin(), names.end());
  }
  if (link) link->updateSubscriptions();
}

bool ControllerImplementation::teardown(Controller* controller, LinkController* link) {
  return link && controller ? link->teardown(controller->implementation()) : false;
}

// ---- controller handles ----

namespace {

// A null implementation stands for a controller on "localhost". The result starts a new reference
// count, so the implementation passed in must not belong to another shared pointer yet. The
// temporary lives until the base constructor has copied it.
std::unique_ptr<ImplementationPointer> ControllerOwner(ControllerImplementation* implementation) {
  return Share(implementation ? implementation : new ControllerImplementation("localhost"));
}

}  // namespace

Controller::Controller(ControllerImplementation* implementation) : Interface(ControllerOwner(implementation).get()) {
  ControllerImplementation* self = this->implementation();
  if (!self->owner && self->link) {
    self->owner = this;  // recorded first: onInit of present listeners sees it
    // When the start fails the record is withdrawn, so this handle's destructor will not tear down
    // a link it did not start.
    if (!self->link->start(this)) self->owner = nullptr;
  }
}

// The delegated constructor finishes first, so the link has been started before the listener is
// added through it.
Controller::Controller(Listener& listener) : Controller(static_cast<ControllerImplementation*>(nullptr)) {
  addListener(listener);
}

// A copy shares the implementation but does not become its owner. Destroying a copy leaves the
// link alone, while destroying the owner tears it down even if copies remain.
Controller::Controller(const Controller& other) : Interface(other) {}

Controller& Controller::operator=(const Controller& other) {
  // The same controller (itself, or a copy sharing its implementation):
  // nothing changes, and an owner stays on its link.
  if (this == &other || implementation() == other.implementation()) return *this;
  // An owner that moves to another controller leaves its link first.
  ControllerImplementation* self = implementation();
  if (self && self->owner == this) {
    // Must come before the assignment below, which may free the old implementation if this was its
    // last handle.
    ControllerImplementation::teardown(this, self->link.get());
    self->owner = nullptr;
  }
  // The handle does not become the owner of the controller it now shares, whose recorded owner
  // stays as it is.
  Interface::operator=(other);
  return *this;
}

// Runs before the base destructor releases the implementation, so the implementation is still
// there during the teardown. The owner is cleared only after the teardown returns.
Controller::~Controller() {
  ControllerImplementation* self = implementation();
  if (self && self->owner == this) {
    ControllerImplementation::teardown(this, self->link.get());
    self->owner = nullptr;
  }
}

// The cast is unchecked. It relies on the constructors above, which put nothing but a
// ControllerImplementation behind a Controller.
ControllerImplementation* Controller::implementation() const {
  return static_cast<ControllerImplementation*>(impl());
}

bool Controller::addListener(Listener& listener) { return implementation()->addListener(listener); }

void Controller::addEventKinds(const std::vector<std::string>& names) { implementation()->addEventKinds(names); }

Frame Controller::frame(int history) const {
  LinkController* link = implementation()->link.get();
  return link ? link->frame(history) : Frame();
}

ScreenList Controller::screens() const {
  LinkController* link = implementation()->link.get();
  return ScreenList(link ? link->screens() : std::vector<Screen>());
}

std::vector<double> Controller::requestViewFrustum() const {
  LinkController* link = implementation()->link.get();
  // Without a link the answer keeps its usual size: 18 zeros, for six points of three numbers
  // each.
  return link ? link->requestViewFrustum() : std::vector<double>(18, 0.0);
}

Config Controller::config() const {
  LinkController* link = implementation()->link.get();
  return link ? link->config() : Config();
}

bool Controller::isConnected() const {
  LinkController* link = implementation()->link.get();
  return link && link->connected(implementation());
}

// The new implementation has no owner yet, so the base constructor makes this handle the owner and
// starts the link of the given host before the listener is added.
ControllerInternal::ControllerInternal(const std::string& host, Listener& listener)
    : Controller(new ControllerImplementation(host)) {
  addListener(listener);
}

ControllerInternal::ControllerInternal(const Controller& controller) : Controller(controller) {}

}  // namespace Vorn
