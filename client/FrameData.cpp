// Frames, hands, pointables and their lists.
#include <cmath>

#include "client/Implementations.h"

namespace Vorn {

namespace {

// An unchecked cast: the handle's type must match the implementation it was made with.
template <typename I>
const I* As(const Interface::Implementation* p) {
  return static_cast<const I*>(p);
}

void CopyVectorD(const Message::VectorD& v, double out[3]) {
  out[0] = v.x();
  out[1] = v.y();
  out[2] = v.z();
}

void CopyVector(const Message::Vector& v, double out[3]) {
  out[0] = v.x();
  out[1] = v.y();
  out[2] = v.z();
}

// Declared ahead because the two functions lead to each other. FrameOwner asks for the invalid
// frame when given null, and making that frame goes through FrameOwner once more, but with a frame
// that is not null, so it ends there.
FrameImplementation* InvalidFrameImplementation();

// The owner a frame handle shares: the frame's own when it already has one,
// else a new one (the first handle builds the frame's lists).
std::unique_ptr<ImplementationPointer> FrameOwner(FrameImplementation* frame) {
  if (!frame) frame = InvalidFrameImplementation();
  // A second shared pointer made from the raw pointer would count on its own and delete the frame
  // twice. Sharing the owner found through self keeps one count.
  if (ImplementationPointer alive = frame->self.lock()) return std::make_unique<ImplementationPointer>(alive);
  auto owner = std::make_unique<ImplementationPointer>(frame);
  // Set before the lists are built, because each hand, finger and tool copies self as its frame.
  // Built earlier, they would hold an empty reference and their handles would keep no frame alive.
  frame->self = *owner;
  frame->buildCaches();
  return owner;
}

// The frame an element belongs to, for the element's handle to keep alive.
std::unique_ptr<ImplementationPointer> ElementOwner(const WeakImplementation& frame) {
  // If the frame is gone, lock() gives an empty pointer. The result is still a valid object
  // holding that empty pointer, so the handle simply gets no owner.
  return std::make_unique<ImplementationPointer>(frame.lock());
}

// The invalid frame and its elements live until the process ends: a static
// handle holds each and is never destroyed.
FrameImplementation* InvalidFrameImplementation() {
  static FrameImplementation* frame = [] {
    Message::Frame message;
    message.set_id(-1);
    auto* f = new FrameImplementation(&message);
    const Frame first(f);  // builds the frame's owner
    // The frame holds a share of itself on purpose. Without it, the handle above would be the last
    // owner and would delete the frame when this function ends.
    f->keepAlive = f->self.lock();
    return f;
  }();
  return frame;
}

// Type 0 gives a finger and type 1 a tool. With -1 both isFinger and isTool come out false, since
// they compare with exactly those two values.
Message::Pointable InvalidPointableMessage(int type) {
  Message::Pointable m;
  m.set_id(-1);
  m.set_type(static_cast<Message::Pointable::PointableType>(type));
  return m;
}

}  // namespace

Vector ToVector(const Message::Vector& v) { return {v.x(), v.y(), v.z()}; }

Vector Vector::normalized() const {
  const float squared = x * x + y * y + z * z;
  // Written as a negation so that NaN, for which every comparison is false, also returns the
  // default vector, as a zero length does. For (3, 0, 4) the squared length is 25 and the scale
  // 0.2, which gives (0.6, 0, 0.8).
  if (!(squared > 0)) return {};
  const float scale = 1.0f / std::sqrt(squared);
  return {x * scale, y * scale, z * scale};
}

// ---- implementations ----

PointableImplementation::PointableImplementation(const Message::Pointable& m, const WeakImplementation& f)
    : id(m.id()),
      handId(m.has_hand_id() ? m.hand_id() : -1),
      width(m.width()),
      length(m.length()),
      isTool(m.type() == 1),
      isFinger(m.type() == 0),
      frame(f) {
  // Without a tip the three vectors keep their default values.
  if (m.has_tip()) {
    tipPosition = ToVector(m.tip().position());
    tipVelocity = ToVector(m.tip().velocity());
    direction = ToVector(m.tip().direction());
  }
}

// Virtual, so a Pointable handle over a finger prints as a finger: id 7 gives "Finger Id:7", and
// the id -1 marks the invalid object.
std::string PointableImplementation::toString() const {
  return id == -1 ? "Invalid Pointable" : "Pointable Id:" + std::to_string(id);
}
std::string FingerImplementation::toString() const {
  return id == -1 ? "Invalid Finger" : "Finger Id:" + std::to_string(id);
}
std::string ToolImplementation::toString() const {
  return id == -1 ? "Invalid Tool" : "Tool Id:" + std::to_string(id);
}

HandImplementation::HandImplementation(const Message::Hand& m, const WeakImplementation& f)
    : id(m.id()),
      palmPosition(ToVector(m.palm().position())),
      palmNormal(ToVector(m.palm_normal())),
      palmVelocity(ToVector(m.palm().velocity())),
      direction(ToVector(m.palm().direction())),
      sphereCenter(ToVector(m.sphere().center())),
      scale(m.scale()),
      sphereRadius(m.sphere().radius()),
      frame(f) {
  CopyVectorD(m.translation(), translation);
  const Message::MatrixD& r = m.rotation();
  const Message::VectorD* columns[3] = {&r.column_1(), &r.column_2(), &r.column_3()};
  for (int c = 0; c < 3; ++c) {
    double column[3];
    CopyVectorD(*columns[c], column);
    // The message stores the matrix by columns and the array is row by row. The third number of
    // column_2 (c = 1, row = 2) therefore goes to rotation[7].
    for (int row = 0; row < 3; ++row) rotation[row * 3 + c] = column[row];
  }
}

FrameImplementation::FrameImplementation(Message::Frame* received) {
  // Swapping avoids a deep copy of the message. With a null argument the frame keeps an empty
  // message.
  if (received) message.Swap(received);
}

void FrameImplementation::buildCaches() {
  const int count = message.pointables_size();
  // Reserved once for every pointable: hands keep pointers into these lists.
  fingers.reserve(static_cast<size_t>(count));
  // How many of the pointables are tools is not known yet, so both lists get room for all of them.
  // Five pointables reserve five places in each, and neither list can move its elements while it
  // is filled.
  tools.reserve(static_cast<size_t>(count));
  for (const Message::Pointable& p : message.pointables()) {
    // Every type other than 1 goes to the fingers, so each pointable lands in exactly one list.
    if (p.type() == 1)
      tools.emplace_back(p, self);
    else
      fingers.emplace_back(p, self);
  }
  // Handles made later point straight at these elements, so the list must not change once it has
  // been built.
  hands.reserve(static_cast<size_t>(message.hands_size()));
  for (const Message::Hand& h : message.hands()) {
    HandImplementation& hand = hands.emplace_back(h, self);
    // This must follow the loop above, since it takes addresses of finished elements. A pointable
    // whose handId matches no hand is still in the frame's own lists but in no hand's.
    for (const FingerImplementation& f : fingers)
      if (f.handId == hand.id) hand.fingers.push_back(&f);
    for (const ToolImplementation& t : tools)
      if (t.handId == hand.id) hand.tools.push_back(&t);
  }
}

// ---- invalid objects ----

const Frame& InvalidFrame() {
  static const Frame* frame = new Frame(InvalidFrameImplementation());
  return *frame;
}

// No shared pointer owns the hand itself: the handle's owner is the invalid frame. The hand is
// therefore never deleted, and copies of this handle can go on pointing at it.
const Hand& InvalidHand() {
  static const Hand* hand = [] {
    Message::Hand m;
    m.set_id(-1);
    return new Hand(new HandImplementation(m, InvalidFrameImplementation()->self));
  }();
  return *hand;
}

// Of the invalid pointables this is the one that is neither finger nor tool.
const Pointable& InvalidPointable() {
  static const Pointable* p =
      new Pointable(new PointableImplementation(InvalidPointableMessage(-1), InvalidFrameImplementation()->self));
  return *p;
}

const Finger& InvalidFinger() {
  static const Finger* p =
      new Finger(new FingerImplementation(InvalidPointableMessage(0), InvalidFrameImplementation()->self));
  return *p;
}

const Tool& InvalidTool() {
  static const Tool* p =
      new Tool(new ToolImplementation(InvalidPointableMessage(1), InvalidFrameImplementation()->self));
  return *p;
}

// ---- lists ----

template <typename T>
List<T>::List(std::vector<T> elements) : Interface(Share(new ListBaseImplementation<T>(std::move(elements))).get()) {}

template <typename T>
int List<T>::count() const {
  return static_cast<int>(elements().size());
}

template <typename T>
T List<T>::operator[](int index) const {
  // With three elements, index -1 gives the last one, while 3 and -4 give the invalid element.
  return As<ListBaseImplementation<T>>(impl())->at(index);
}

// The reference points into the shared implementation, so it is valid only while some handle of
// this list exists.
template <typename T>
const std::vector<T>& List<T>::elements() const {
  return As<ListBaseImplementation<T>>(impl())->elements;
}

// The member functions are defined here and not in a header, so a list of another element type
// needs its own line here or it will not link. Tools have none, and are returned as plain vectors.
template class List<Hand>;
template class List<Finger>;
template class List<Pointable>;
template class List<Screen>;

// ---- pointables ----

// Element handles keep their frame alive; an element without a live frame
// (only the invalid ones are ever made so) holds the raw pointer alone.
Pointable::Pointable(PointableImplementation* p) : Interface(p, ElementOwner(p->frame).get()) {}
// Default handles copy the process-wide invalid one, so no implementation is made for them. The
// invalid handles themselves are built from an implementation pointer, so this does not recurse.
Pointable::Pointable() : Pointable(InvalidPointable()) {}
Finger::Finger() : Pointable(InvalidFinger()) {}
Tool::Tool() : Pointable(InvalidTool()) {}

int32_t Pointable::id() const { return As<PointableImplementation>(impl())->id; }
int32_t Pointable::handId() const { return As<PointableImplementation>(impl())->handId; }
Vector Pointable::tipPosition() const { return As<PointableImplementation>(impl())->tipPosition; }
Vector Pointable::tipVelocity() const { return As<PointableImplementation>(impl())->tipVelocity; }
Vector Pointable::direction() const { return As<PointableImplementation>(impl())->direction; }
float Pointable::width() const { return As<PointableImplementation>(impl())->width; }
float Pointable::length() const { return As<PointableImplementation>(impl())->length; }
bool Pointable::isTool() const { return As<PointableImplementation>(impl())->isTool; }
bool Pointable::isFinger() const { return As<PointableImplementation>(impl())->isFinger; }
std::string Pointable::toString() const { return As<PointableImplementation>(impl())->toString(); }

Frame Pointable::frame() const {
  // The local pointer holds the frame while the new handle is made. FrameOwner then finds the
  // frame's existing owner and shares it, so the lists are not built again.
  ImplementationPointer f = As<PointableImplementation>(impl())->frame.lock();
  return f ? Frame(static_cast<FrameImplementation*>(f.get())) : Frame();
}

// ---- hands ----

Hand::Hand(HandImplementation* h) : Interface(h, ElementOwner(h->frame).get()) {}
Hand::Hand() : Hand(InvalidHand()) {}

int32_t Hand::id() const { return As<HandImplementation>(impl())->id; }
Vector Hand::palmPosition() const { return As<HandImplementation>(impl())->palmPosition; }
Vector Hand::palmNormal() const { return As<HandImplementation>(impl())->palmNormal; }
Vector Hand::palmVelocity() const { return As<HandImplementation>(impl())->palmVelocity; }
Vector Hand::direction() const { return As<HandImplementation>(impl())->direction; }
Vector Hand::sphereCenter() const { return As<HandImplementation>(impl())->sphereCenter; }
float Hand::sphereRadius() const { return As<HandImplementation>(impl())->sphereRadius; }

// Each handle in the list takes its own share of the frame, so the fingers stay usable after this
// hand's handle is gone. The cast only satisfies the handle's constructor, which takes a pointer
// that is not const.
FingerList Hand::fingers() const {
  std::vector<Finger> list;
  for (const FingerImplementation* f : As<HandImplementation>(impl())->fingers)
    list.emplace_back(const_cast<FingerImplementation*>(f));
  return FingerList(std::move(list));
}

std::vector<Tool> Hand::tools() const {
  std::vector<Tool> list;
  for (const ToolImplementation* t : As<HandImplementation>(impl())->tools)
    list.emplace_back(const_cast<ToolImplementation*>(t));
  return list;
}

// The caller provides room for 3 and 9 numbers. The rotation comes row by row, so rotation[1] is
// the first row's second column.
void Hand::transform(double translation[3], double rotation[9], double& scale) const {
  const HandImplementation* h = As<HandImplementation>(impl());
  for (int i = 0; i < 3; ++i) translation[i] = h->translation[i];
  for (int i = 0; i < 9; ++i) rotation[i] = h->rotation[i];
  scale = h->scale;
}

Frame Hand::frame() const {
  ImplementationPointer f = As<HandImplementation>(impl())->frame.lock();
  return f ? Frame(static_cast<FrameImplementation*>(f.get())) : Frame();
}

// ---- frames ----

Frame::Frame(FrameImplementation* f) : Interface(FrameOwner(f).get()) {}
// Given a frame that already has an owner, this adds a share to it and allocates no frame.
Frame::Frame() : Frame(InvalidFrameImplementation()) {}

int64_t Frame::id() const { return As<FrameImplementation>(impl())->message.id(); }
int64_t Frame::timestamp() const { return As<FrameImplementation>(impl())->message.timestamp(); }

HandList Frame::hands() const {
  std::vector<Hand> list;
  for (const HandImplementation& h : As<FrameImplementation>(impl())->hands)
    list.emplace_back(const_cast<HandImplementation*>(&h));
  return HandList(std::move(list));
}

PointableList Frame::pointables() const {
  const FrameImplementation* f = As<FrameImplementation>(impl());
  std::vector<Pointable> list;
  list.reserve(f->fingers.size() + f->tools.size());
  // Fingers come first and then tools, whatever their order in the message. Stored as a Pointable,
  // the handle still points at the same implementation, so toString and isTool answer as before.
  for (const FingerImplementation& p : f->fingers) list.push_back(Finger(const_cast<FingerImplementation*>(&p)));
  for (const ToolImplementation& p : f->tools) list.push_back(Tool(const_cast<ToolImplementation*>(&p)));
  return PointableList(std::move(list));
}

FingerList Frame::fingers() const {
  std::vector<Finger> list;
  for (const FingerImplementation& p : As<FrameImplementation>(impl())->fingers)
    list.emplace_back(const_cast<FingerImplementation*>(&p));
  return FingerList(std::move(list));
}

std::vector<Tool> Frame::tools() const {
  std::vector<Tool> list;
  for (const ToolImplementation& p : As<FrameImplementation>(impl())->tools)
    list.emplace_back(const_cast<ToolImplementation*>(&p));
  return list;
}

FrameBox FrameInternal::exclusionBox() const {
  FrameBox box;
  const Message::Frame& m = As<FrameImplementation>(impl())->message;
  // Without a box in the message the result is a default FrameBox.
  if (m.has_exclusion_box()) {
    CopyVector(m.exclusion_box().min(), box.min);
    CopyVector(m.exclusion_box().max(), box.max);
  }
  return box;
}

// Converts the message's spheres on the first call and returns the same list afterwards. The
// reference points into the frame, so a handle must keep the frame alive while it is used.
const std::vector<FrameSphere>& FrameInternal::spheres() const {
  auto* f = const_cast<FrameImplementation*>(As<FrameImplementation>(impl()));
  if (!f->spheresBuilt) {
    f->spheres.reserve(static_cast<size_t>(f->message.spheres_size()));
    for (const Message::Sphere& s : f->message.spheres()) {
      FrameSphere r;
      CopyVector(s.center(), r.center);
      r.radius = s.radius();
      r.label = s.label();
      f->spheres.push_back(r);
    }
    // A flag rather than a test for an empty list, so a frame without spheres is not converted
    // again on each call.
    f->spheresBuilt = true;
  }
  return f->spheres;
}

// Filled once and kept in the frame in the same way as the spheres, with the same limit on how
// long the reference is valid.
const std::vector<FrameBone>& FrameInternal::detectedBones() const {
  auto* f = const_cast<FrameImplementation*>(As<FrameImplementation>(impl()));
  if (!f->bonesBuilt) {
    f->bones.reserve(static_cast<size_t>(f->message.detected_bones_size()));
    for (const Message::DetectedBone& b : f->message.detected_bones()) {
      FrameBone r;
      CopyVector(b.start(), r.start);
      CopyVector(b.end(), r.end);
      r.valueA = b.value_a();
      r.valueB = b.value_b();
      r.indexA = b.index_a();
      r.indexB = b.index_b();
      r.label = b.label();
      f->bones.push_back(r);
    }
    f->bonesBuilt = true;
  }
  return f->bones;
}

// Cached under its own flag, so asking for the bases converts neither spheres nor bones.
const std::vector<FrameBasis>& FrameInternal::bases() const {
  auto* f = const_cast<FrameImplementation*>(As<FrameImplementation>(impl()));
  if (!f->basesBuilt) {
    f->bases.reserve(static_cast<size_t>(f->message.bases_3d_size()));
    for (const Message::Basis3D& b : f->message.bases_3d()) {
      FrameBasis r;
      CopyVector(b.x_axis(), r.xAxis);
      CopyVector(b.y_axis(), r.yAxis);
      CopyVector(b.z_axis(), r.zAxis);
      r.value = b.value();
      r.id = b.id();
      r.flag = b.flag();
      f->bases.push_back(r);
    }
    f->basesBuilt = true;
  }
  return f->bases;
}

// The mean, standard deviation and rate travel as x, y and z. If the message has no statistics,
// protobuf returns its default instance, so the fields' default values come back.
Vector FrameInternal::profilingStatistics() const {
  const Message::ProfilingStatistics& s = As<FrameImplementation>(impl())->message.profiling_statistics();
  return {s.mean(), s.standard_deviation(), s.rate()};
}

std::vector<double> ViewFrustumToDoubles(const Message::ViewFrustum& v) {
  std::vector<double> out;
  out.reserve(18);
  // The order of this list fixes the layout that callers index: point p starts at 3 * p. The y of
  // corner_2, which is point 2, is at index 7, and the axis takes 15 to 17.
  for (const Message::Vector* p : {&v.apex(), &v.corner_1(), &v.corner_2(), &v.corner_3(), &v.corner_4(), &v.axis()}) {
    out.push_back(p->x());
    out.push_back(p->y());
    out.push_back(p->z());
  }
  return out;
}

}  // namespace Vorn
