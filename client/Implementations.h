// The implementation objects behind the handles of Vorn/Vorn.h.
//
// A frame implementation takes its Frame message over (by swap) and builds,
// once, the implementations of its hands, fingers and tools; after that it is
// read-only, except for the caches of FrameInternal's extras.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Vorn/Vorn.h"
#include "messages/MessageIO.h"

namespace Vorn {

using ImplementationPointer = std::shared_ptr<Interface::Implementation>;
using WeakImplementation = std::weak_ptr<Interface::Implementation>;

struct Interface::Holder {
  ImplementationPointer owner;
  Implementation* raw = nullptr;
};

// A new shared owner of `implementation`, for a handle's constructor to
// share: Interface(Share(i).get()).
inline std::unique_ptr<ImplementationPointer> Share(Interface::Implementation* implementation) {
  return std::make_unique<ImplementationPointer>(implementation);
}

Vector ToVector(const Message::Vector& v);

struct PointableImplementation : Interface::Implementation {
  PointableImplementation(const Message::Pointable& message, const WeakImplementation& frame);
  virtual std::string toString() const;

  int32_t id = -1;
  int32_t handId = -1;
  float width = 0;
  float length = 0;
  bool isTool = false;
  bool isFinger = false;
  Vector tipPosition;
  Vector tipVelocity;
  Vector direction;
  WeakImplementation frame;
};

struct FingerImplementation : PointableImplementation {
  using PointableImplementation::PointableImplementation;
  std::string toString() const override;
};

struct ToolImplementation : PointableImplementation {
  using PointableImplementation::PointableImplementation;
  std::string toString() const override;
};

struct HandImplementation : Interface::Implementation {
  HandImplementation(const Message::Hand& message, const WeakImplementation& frame);

  int32_t id = -1;
  Vector palmPosition;
  Vector palmNormal;
  Vector palmVelocity;
  Vector direction;
  Vector sphereCenter;
  double translation[3] = {0, 0, 0};
  double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row
  double scale = 0;
  float sphereRadius = 0;
  std::vector<const FingerImplementation*> fingers;
  std::vector<const ToolImplementation*> tools;
  WeakImplementation frame;
};

struct FrameImplementation : Interface::Implementation {
  // Takes the message's content over; `message` is left empty.
  explicit FrameImplementation(Message::Frame* message = nullptr);
  // Builds the hand, finger and tool implementations (once, by the first
  // handle made over this frame).
  void buildCaches();

  Message::Frame message;
  std::vector<HandImplementation> hands;
  std::vector<FingerImplementation> fingers;
  std::vector<ToolImplementation> tools;
  WeakImplementation self;
  ImplementationPointer keepAlive;  // set only in the invalid frame, which lives forever
  // Extras, filled on first use.
  std::vector<FrameSphere> spheres;
  std::vector<FrameBone> bones;
  std::vector<FrameBasis> bases;
  bool spheresBuilt = false, bonesBuilt = false, basesBuilt = false;
};

template <typename T>
struct ListBaseImplementation : Interface::Implementation {
  explicit ListBaseImplementation(std::vector<T> e) : elements(std::move(e)) {}
  // Element i for -count <= i < count (negative from the end), else the
  // invalid element of the list's type.
  T at(int i) const {
    const int n = static_cast<int>(elements.size());
    if (i < -n || i >= n) return T();
    return elements[static_cast<size_t>(i < 0 ? i + n : i)];
  }
  std::vector<T> elements;
};

struct ScreenImplementation : Interface::Implementation {
  ScreenImplementation() = default;
  // A screen from the nine numbers of its setting (corner, horizontal axis,
  // vertical axis).
  ScreenImplementation(const float values[9], int32_t index);
  ScreenImplementation(const ScreenImplementation&) = default;
  ScreenImplementation& operator=(const ScreenImplementation&) = default;

  Vector corner, horizontalAxis, verticalAxis, normal;
  int32_t index = -1;
};

struct ConfigImplementation : Interface::Implementation {
  ConfigHandler own;
  ConfigHandler* handler = &own;
  std::shared_ptr<ConfigHandler> kept;  // a handler given by setHandler
};

class LinkController;

struct ControllerImplementation : Interface::Implementation {
  explicit ControllerImplementation(const std::string& host);
  ~ControllerImplementation() override;

  // Copy of the listener set, taken under the lock in shared mode.
  std::vector<Listener*> listenersSnapshot() const;
  bool hasListener(Listener* listener) const;
  // Through the link while the controller is started on it
  // (LinkController::addListener: onInit, then onConnect while the session
  // is up, on this thread); false otherwise.
  bool addListener(Listener& listener);
  // Inserts the listener; false when it is there already.
  bool insertListener(Listener& listener);
  void eraseListener(Listener& listener);
  // A copy of the event kinds.
  std::set<std::string> eventKinds() const;
  void addEventKinds(const std::vector<std::string>& names);

  // Removes `controller` from the link (onRemove for its listeners) and
  // stops the link when it was the last one.
  static bool teardown(Controller* controller, LinkController* link);

  mutable std::shared_mutex lock;
  std::set<Listener*> listeners;
  mutable std::mutex kindsLock;
  std::set<std::string> kinds{"FingerPoints", "Motions", "PalmPoints"};
  std::shared_ptr<LinkController> link;
  // Read by every handle's destructor, on any thread.
  std::atomic<Controller*> owner{nullptr};
};

// The process-wide invalid objects (made on first use, never freed).
const Frame& InvalidFrame();
const Hand& InvalidHand();
const Pointable& InvalidPointable();
const Finger& InvalidFinger();
const Tool& InvalidTool();

// Screens from the settings "screen_calibration0" to "screen_calibration9"
// read through `config`, for monitors that exist.
std::vector<ScreenImplementation> BuildScreens(const Config& config);

// The 18 numbers of a view frustum: apex, corners 1 to 4, axis.
std::vector<double> ViewFrustumToDoubles(const Message::ViewFrustum& frustum);

}  // namespace Vorn
