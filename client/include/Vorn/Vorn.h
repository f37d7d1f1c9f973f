// The programming interface of the tracking service.
//
// Every object is a small handle over an implementation shared by reference
// counting: copying a handle never copies data, and an implementation lives
// as long as the last handle that shares it. Hands and pointables keep their
// whole frame alive. Missing objects and out-of-range list indexes give
// shared invalid objects (id -1), never a failure; lists also accept negative
// indexes counted from the end (-1 is the last element).
//
// Threading: handles that share an implementation may be copied and dropped
// on different threads; one handle object must not be assigned on one thread
// while another reads it. For the threads of listener callbacks see
// Listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Vorn/ConfigHandler.h"
#include "Vorn/Export.h"

namespace Vorn {

struct VORN_EXPORT Vector {
  float x = 0, y = 0, z = 0;
  Vector() = default;
  Vector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  // This vector scaled to length 1; the zero vector when its length is 0.
  Vector normalized() const;
  float dot(const Vector& o) const { return x * o.x + y * o.y + z * o.z; }
  Vector cross(const Vector& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  Vector operator+(const Vector& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector operator-(const Vector& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector operator*(float s) const { return {x * s, y * s, z * s}; }
};

struct VORN_EXPORT InterfaceAccess;

// Base of every handle.
class VORN_EXPORT Interface {
 public:
  // The base of every implementation object. It holds no data, and must
  // not: the plug-in host fills the members right after the table pointer
  // of an output plug-in's implementation.
  struct VORN_EXPORT Implementation {
    virtual ~Implementation();
  };
  struct Holder;

  Interface(const Interface& other);
  Interface& operator=(const Interface& other);

 protected:
  // `sharedPointer` points at a std::shared_ptr<Implementation>; the handle
  // shares it and the caller keeps its own pointer.
  explicit Interface(void* sharedPointer);
  // A handle presenting `raw` that keeps `owner` (a
  // std::shared_ptr<Implementation>*, may be empty) alive.
  Interface(Implementation* raw, void* owner);
  virtual ~Interface();

  Implementation* impl() const;

 private:
  friend struct InterfaceAccess;
  Implementation* reference() const;
  Holder* holder_;
};

class Controller;
class Frame;
class Hand;
class Pointable;
class Finger;
class Tool;
class Screen;
class HandList;
class FingerList;
class PointableList;
class ScreenList;
class Config;

struct ControllerImplementation;
struct FrameImplementation;
struct HandImplementation;
struct PointableImplementation;
struct ScreenImplementation;
struct ConfigImplementation;
template <typename T>
struct ListBaseImplementation;

// Callbacks of a controller; every one does nothing by default. The
// controller given is a handle of that controller (a copy of the one the
// program made, the same copy in each of its callbacks); it stays valid
// until the callback returns, and reports not connected once the
// controller is gone.
//
// Threads: onInit runs on the thread that makes the controller or adds the
// listener, before that call returns, and so does onConnect for a listener
// added while the session is up (with onDisconnect should the session go
// while it is told). Otherwise onFrame runs on the dispatch thread of the
// controller's host, and onConnect and onDisconnect on its command thread;
// each of these threads calls the listeners of its host one after another,
// so a listener that takes its time holds up the other listeners of that
// host (those of other hosts go on).
//
// A listener is called on one thread at a time, across every controller and
// host it is added to, so its state needs no lock of its own. Making a
// controller or adding a listener waits at most for a running call of that
// same listener. One exception: callbacks that wait inside the library for
// each other in a cycle (each destroying the next one's controller, or
// adding the next one's listener, the last the first's) cannot all wait,
// so one listener of the cycle is called while a call of it is parked in
// that wait; the parked call goes on once that call has returned.
//
// onRemove is a listener's last call for a controller, once for each
// controller it was added to. It runs on the thread that destroys the
// controller, before the destructor returns: the destructor first waits for
// the listener's calls on other threads, and a callback that destroys its
// own controller hears onRemove nested in that destruction, and runs on
// after it. Only a call parked in a cycle (above: callbacks that destroy
// each other's controllers or add each other's listeners), waiting for the
// destroying thread, cannot be waited for: then the destructor returns
// first, and the listener's onRemove for that call's controller follows on
// the parked call's thread as soon as that call has returned (its onRemove
// for another controller comes on the destroying thread as always, parked
// call or not). No other call begins once the destructor has returned.
//
// Free a listener only once both hold: its onRemove has returned for every
// controller it was added to, and none of its callbacks still runs. The
// first alone is not enough: a callback that destroyed its own controller
// runs on after the onRemove nested in its `delete`. Count also the
// onRemove that may follow an addListener that returned false (see
// addListener); it may come on another thread, after addListener returned.
// In practice:
// - Once the destructor of its last controller has returned, when that
//   destructor was called on a thread that was in none of the listener's
//   callbacks, both hold (save in a cycle). One called inside a callback
//   of the listener returns while that callback runs on: the next way.
// - In the callback that destroys its last controller, free it after that
//   `delete`, as the callback's last act (`delete controller; delete
//   this;`).
// - In a cycle, free each of its listeners at the end of its last onRemove,
//   wherever that comes: the onRemove for a controller that a parked call
//   of the listener was for comes late, on the parked call's thread; every
//   other onRemove comes on the thread that destroys its controller (in two
//   callbacks that destroy each other's controllers, nested in the `delete`
//   on the other listener's thread), also one for another controller of a
//   listener whose call is parked. Which listener is parked is not known
//   beforehand.
//
// Callbacks may make and destroy controllers, add listeners and event kinds
// and read frames and settings, with two rules:
// - A callback must not wait (for a lock, a condition, a join, a sleep
//   until something happens) for another callback to return, nor for
//   another listener's onRemove: in a cycle that wait never ends.
// - Locks: do not make a controller with a listener, add a listener, or
//   destroy a controller while holding a lock that this listener takes in
//   its callbacks.
//
// A host's threads (command, dispatch, event and heartbeat) start with its
// first controller and end when its last one is destroyed; the messaging
// library's own two threads (its I/O thread and its reaper) stay until the
// process ends. Destroy every controller before the process ends: one still
// alive then goes on calling its listeners on its host's threads while the
// program's static objects are destroyed, and they hear no onRemove (nor a
// deferred one). Nor is a callback still running when main returns waited
// for, even when its controller was destroyed (one that destroyed its own
// controller and runs on, say): let such callbacks end first. A static
// controller is destroyed with the static objects, in the reverse order of
// their making: make its listener before it, so that the listener is still
// there for its onRemove.
class VORN_EXPORT Listener {
 public:
  virtual ~Listener();
  // The listener was added to a started controller. A listener whose onInit
  // throws is not added.
  virtual void onInit(const Controller&);
  // A session with the service came up (or exists when the listener is added).
  virtual void onConnect(const Controller&);
  // The session was lost.
  virtual void onDisconnect(const Controller&);
  // The controller is going away.
  virtual void onRemove(const Controller&);
  // New frames are in the history; read them with Controller::frame.
  virtual void onFrame(const Controller&);
};

class VORN_EXPORT Controller : public Interface {
 public:
  // A controller for the service on this machine, with one listener.
  explicit Controller(Listener& listener);
  // A handle over `implementation` (a new one for "localhost" when null);
  // it becomes the owner when the implementation has none yet.
  explicit Controller(ControllerImplementation* implementation = nullptr);
  Controller(const Controller& other);
  // An owner handle given another controller leaves its link first.
  Controller& operator=(const Controller& other);
  virtual ~Controller();

  // Adds a listener. Every way it ends:
  //   result  the listener heard          when
  //   true    onInit (then onConnect      it was added: onRemove comes
  //           when connected)             when the controller is destroyed,
  //                                       which may happen before
  //                                       addListener returns: on another
  //                                       thread, or in the listener's own
  //                                       onConnect, called inside
  //                                       addListener while connected
  //                                       (onRemove nested in that
  //                                       destruction). onRemove may then
  //                                       have come, and the listener been
  //                                       freed, by the time it returns
  //   false   nothing                     it was added already (or another
  //                                       thread is adding it right now), or
  //                                       the controller was destroyed (this
  //                                       is a copy of it)
  //   false   onInit, then onRemove       the controller was destroyed while
  //                                       onInit ran: by onInit itself
  //                                       (onRemove nested in that
  //                                       destruction) or by another thread
  //                                       (onRemove once onInit returned, on
  //                                       that thread, or on this one when
  //                                       onInit was parked in a cycle)
  //   false   onInit, which threw         not added, and nothing more comes,
  //                                       unless the controller's destruction
  //                                       began before the library, a moment
  //                                       after the throw, took the listener
  //                                       out again: then the row above
  bool addListener(Listener& listener);
  // Adds event kinds ("FingerPoints", "PalmPoints", "Motions",
  // "ProfilingStatistics", "ExclusionBox", "Felines", ...) to subscribe to.
  void addEventKinds(const std::vector<std::string>& names);
  // Frame `history` of the last 60 (0 the newest); the invalid frame beyond.
  Frame frame(int history = 0) const;
  // The screens located by the screen calibration.
  ScreenList screens() const;
  // The service's view volume as 18 numbers (apex, four corners, axis);
  // zeros when the request fails.
  std::vector<double> requestViewFrustum() const;
  // The service's settings.
  Config config() const;
  // True while a session with the service is held.
  bool isConnected() const;

 protected:
  ControllerImplementation* implementation() const;
  friend struct ControllerImplementation;
};

// A controller for the service on another host.
class VORN_EXPORT ControllerInternal : public Controller {
 public:
  ControllerInternal(const std::string& host, Listener& listener);
  explicit ControllerInternal(const Controller& controller);
};

class VORN_EXPORT Pointable : public Interface {
 public:
  Pointable();  // the invalid pointable
  explicit Pointable(PointableImplementation* implementation);
  Pointable(const Pointable&) = default;
  Pointable& operator=(const Pointable&) = default;

  int32_t id() const;
  int32_t handId() const;  // -1 when it belongs to no hand
  Vector tipPosition() const;
  Vector tipVelocity() const;
  Vector direction() const;
  float width() const;
  float length() const;
  bool isTool() const;
  bool isFinger() const;
  bool isValid() const { return id() != -1; }
  // "Finger Id:3", "Tool Id:7", "Pointable Id:1", or "Invalid Finger" ...
  std::string toString() const;
  Frame frame() const;
};

class VORN_EXPORT Finger : public Pointable {
 public:
  Finger();  // the invalid finger
  explicit Finger(PointableImplementation* implementation) : Pointable(implementation) {}
};

class VORN_EXPORT Tool : public Pointable {
 public:
  Tool();  // the invalid tool
  explicit Tool(PointableImplementation* implementation) : Pointable(implementation) {}
};

// A list of handles; operator[] accepts -count <= i < count.
template <typename T>
class VORN_EXPORT List : public Interface {
 public:
  using Element = T;
  explicit List(std::vector<T> elements);
  List(const List&) = default;
  List& operator=(const List&) = default;

  int count() const;
  bool empty() const { return count() == 0; }
  T operator[](int index) const;

 protected:
  const std::vector<T>& elements() const;
};

class VORN_EXPORT FingerList : public List<Finger> {
 public:
  using List<Finger>::List;
};

class VORN_EXPORT PointableList : public List<Pointable> {
 public:
  using List<Pointable>::List;
};

class VORN_EXPORT Hand : public Interface {
 public:
  Hand();  // the invalid hand
  explicit Hand(HandImplementation* implementation);
  Hand(const Hand&) = default;
  Hand& operator=(const Hand&) = default;

  int32_t id() const;
  bool isValid() const { return id() != -1; }
  Vector palmPosition() const;
  Vector palmNormal() const;
  Vector palmVelocity() const;
  Vector direction() const;
  Vector sphereCenter() const;
  float sphereRadius() const;
  FingerList fingers() const;
  std::vector<Tool> tools() const;
  // The hand's motion since the tracker took it up: translation, rotation
  // (row by row) and scale.
  void transform(double translation[3], double rotation[9], double& scale) const;
  Frame frame() const;
};

class VORN_EXPORT HandList : public List<Hand> {
 public:
  using List<Hand>::List;
};

class VORN_EXPORT Frame : public Interface {
 public:
  Frame();  // the invalid frame: id -1, no hands, no pointables
  explicit Frame(FrameImplementation* implementation);
  Frame(const Frame&) = default;
  Frame& operator=(const Frame&) = default;

  int64_t id() const;
  int64_t timestamp() const;
  bool isValid() const { return id() != -1; }
  HandList hands() const;
  // All fingers, then all tools.
  PointableList pointables() const;
  FingerList fingers() const;
  std::vector<Tool> tools() const;
};

// Extra content of a frame that only a viewer draws.
struct FrameBox {
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
};
struct FrameSphere {
  double center[3] = {0, 0, 0};
  double radius = 0;
  int32_t label = 0;
};
struct FrameBone {
  double start[3] = {0, 0, 0};
  double end[3] = {0, 0, 0};
  double valueA = 0, valueB = 0;
  int32_t indexA = 0, indexB = 0, label = 0;
};
struct FrameBasis {
  double xAxis[3] = {0, 0, 0};
  double yAxis[3] = {0, 0, 0};
  double zAxis[3] = {0, 0, 0};
  float value = 0;
  int32_t id = 0;
  bool flag = false;
};

class VORN_EXPORT FrameInternal : public Frame {
 public:
  FrameInternal() = default;
  explicit FrameInternal(const Frame& frame) : Frame(frame) {}

  // Six zeros when the frame carries no box.
  FrameBox exclusionBox() const;
  // Built on first use and cached with the frame: call from one thread at a time.
  const std::vector<FrameSphere>& spheres() const;
  const std::vector<FrameBone>& detectedBones() const;
  const std::vector<FrameBasis>& bases() const;
  // Mean, standard deviation and rate of the service's frame times.
  Vector profilingStatistics() const;
};

class VORN_EXPORT Screen : public Interface {
 public:
  Screen();  // the invalid screen (id -1)
  explicit Screen(const ScreenImplementation& implementation);
  Screen(const Screen&) = default;
  Screen& operator=(const Screen&) = default;

  bool isValid() const;
  int32_t id() const;
  Vector corner() const;
  Vector horizontalAxis() const;
  Vector verticalAxis() const;
  Vector normal() const;
  // Where the pointable's ray meets the screen, clamped to its edges; three
  // NaN components when the ray runs parallel to it or points away.
  Vector rayIntersection(const Pointable& pointable) const;
  // Size of the matching monitor in pixels; 0 when there is none.
  int pixelWidth() const;
  int pixelHeight() const;
};

class VORN_EXPORT ScreenList : public List<Screen> {
 public:
  using List<Screen>::List;
  // The screen the pointable points at: the nearest one its ray meets, else
  // one within 90 degrees of its direction, else the invalid screen.
  Screen screenPointedAt(const Pointable& pointable) const;
};

// Typed reads of settings through a ConfigHandler.
class VORN_EXPORT Config : public Interface {
 public:
  Config();  // over a handler of its own
  explicit Config(ConfigImplementation* implementation);
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;

  // The list of numbers held by `key`: each element converted; a single
  // value as one element; nothing for a missing key or a null value.
  std::vector<double> getDoubleList(const std::string& key) const;
  Value get(const std::string& key) const;
  // Changes a setting locally (a null value erases it); save() sends the
  // changes to the service.
  bool set(const std::string& key, const Value& value);
  bool save();
  ConfigHandler& handler() const;
  // Reads and writes through `handler` from now on, keeping it alive while
  // this configuration lives; a null handler returns to the handle's own.
  // Every handle that shares this configuration follows.
  void setHandler(std::shared_ptr<ConfigHandler> handler);
};

// Access to the implementation behind a handle, for hosts that carry their
// own handle types, and for tests.
struct VORN_EXPORT InterfaceAccess {
  static Interface::Implementation* reference(const Interface& handle);
  static long useCount(const Interface& handle);
};

}  // namespace Vorn
