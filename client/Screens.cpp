// Screens located by the screen calibration, and where pointables point.
#include <cfloat>
#include <cmath>
#include <limits>

#include "client/Implementations.h"
#include "client/MonitorList.h"

namespace Vorn {

namespace {

// The cast is unchecked and relies on the Screen constructors, which store a ScreenImplementation.
const ScreenImplementation* Impl(const Interface::Implementation* p) {
  return static_cast<const ScreenImplementation*>(p);
}

// Marks a ray that misses. Comparisons with NaN are false, which makes screenPointedAt() pass over
// such a screen.
Vector NaNVector() {
  const float n = std::numeric_limits<float>::quiet_NaN();
  return {n, n, n};
}

const Screen& InvalidScreen() {
  // Built from an implementation, since Screen() copies this very object and would call back into
  // this function.
  static const Screen* screen = new Screen(ScreenImplementation());
  return *screen;
}

}  // namespace

// `v` holds the corner, the horizontal axis and the vertical axis, three numbers each. The axes
// keep their length, which is the screen's extent; only the normal is scaled to 1.
ScreenImplementation::ScreenImplementation(const float v[9], int32_t i)
    : corner(v[0], v[1], v[2]), horizontalAxis(v[3], v[4], v[5]), verticalAxis(v[6], v[7], v[8]), index(i) {
  normal = horizontalAxis.cross(verticalAxis).normalized();
}

std::vector<ScreenImplementation> BuildScreens(const Config& config) {
  std::vector<ScreenImplementation> screens;
  for (int i = 0; i < 10; ++i) {
    const std::vector<double> values = config.getDoubleList("screen_calibration" + std::to_string(i));
    // An absent setting gives an empty list and is skipped here too.
    if (values.size() != 9) continue;
    float v[9];
    for (int k = 0; k < 9; ++k) v[k] = static_cast<float>(values[static_cast<size_t>(k)]);
    // rayIntersection() divides by this squared length.
    if (v[3] * v[3] + v[4] * v[4] + v[5] * v[5] == 0) continue;
    MonitorRect monitor;
    // `i` is both the setting's number and the monitor's, so ids can have gaps: settings 0 and 2
    // alone give two screens with ids 0 and 2.
    if (!FindMonitor(i, monitor) || monitor.right - monitor.left <= 0) continue;
    screens.emplace_back(v, i);
  }
  return screens;
}

// A screen owns its own copy of the implementation: rebuilding the link's
// list never changes screens already handed out.
Screen::Screen(const ScreenImplementation& s) : Interface(Share(new ScreenImplementation(s)).get()) {}
Screen::Screen() : Screen(InvalidScreen()) {}

bool Screen::isValid() const { return Impl(impl())->index >= 0; }
int32_t Screen::id() const { return Impl(impl())->index; }
Vector Screen::corner() const { return Impl(impl())->corner; }
Vector Screen::horizontalAxis() const { return Impl(impl())->horizontalAxis; }
Vector Screen::verticalAxis() const { return Impl(impl())->verticalAxis; }
Vector Screen::normal() const { return Impl(impl())->normal; }

Vector Screen::rayIntersection(const Pointable& pointable) const {
  const ScreenImplementation* s = Impl(impl());
  const Vector t = pointable.tipPosition();
  const Vector d = pointable.direction();
  const float a = s->normal.dot(d);
  // Near 0 the ray runs parallel to the screen. The negated test also catches NaN.
  if (!(std::fabs(a) > 0.0001f)) return NaNVector();
  // With normal (0, 0, 1), corner at the origin, tip (0, 0, 100) and direction (0, 0, -1), this is
  // -100 / -1 = 100. A negative result means the plane lies behind the tip.
  const float distance = s->normal.dot(s->corner - t) / a;
  if (!(distance > 0)) return NaNVector();
  const Vector p = t + d * distance - s->corner;
  // Position along the axis as a fraction of its length: for axis (200, 0, 0) and p (50, 0, 0),
  // 10000 / 40000 = 0.25.
  float u = p.dot(s->horizontalAxis) / s->horizontalAxis.dot(s->horizontalAxis);
  float w = p.dot(s->verticalAxis) / s->verticalAxis.dot(s->verticalAxis);
  // Clamped to the screen; NaN (a zero-length axis) goes to the far edge.
  u = u < 0 ? 0 : (u < 1 ? u : 1);
  w = w < 0 ? 0 : (w < 1 ? w : 1);
  return s->corner + s->horizontalAxis * u + s->verticalAxis * w;
}

int Screen::pixelWidth() const {
  MonitorRect m;
  return isValid() && FindMonitor(id(), m) ? m.right - m.left : 0;
}

int Screen::pixelHeight() const {
  MonitorRect m;
  return isValid() && FindMonitor(id(), m) ? m.bottom - m.top : 0;
}

Screen ScreenList::screenPointedAt(const Pointable& pointable) const {
  const std::vector<Screen>& screens = elements();
  if (screens.empty()) return Screen();
  const Vector t = pointable.tipPosition();
  const Vector d = pointable.direction();
  float best = -FLT_MAX;
  const Screen* bestScreen = nullptr;
  float nearest = FLT_MAX;
  const Screen* nearestScreen = nullptr;
  for (const Screen& screen : screens) {
    const Vector q = screen.rayIntersection(pointable);
    const Vector e = q - t;
    const float dist = e.dot(e);
    // For a direction of length 1 this is the cosine of the angle between it and the line to the
    // clamped point: about 1 when the ray hits the screen, less when it passes beside it. A NaN is
    // kept, so both tests below fail.
    const float k = dist > 0 ? (e * (1.0f / std::sqrt(dist))).dot(d) : (std::isnan(dist) ? dist : 0.0f);
    if (k > best) {
      best = k;
      bestScreen = &screen;
    }
    if (k > 0.999f && dist < nearest) {
      nearest = dist;
      nearestScreen = &screen;
    }
  }
  // No screen is hit, so the one closest in angle wins, if within 90 degrees. Once some screen
  // exceeds 0.999 (about 2.6 degrees), the nearest such screen is taken instead.
  if (bestScreen && best >= 0 && best < 0.999f) return *bestScreen;
  if (nearestScreen) return *nearestScreen;
  return Screen();
}

// ---- configuration handle ----

Config::Config() : Interface(Share(new ConfigImplementation).get()) {}
Config::Config(ConfigImplementation* c) : Interface(Share(c).get()) {}

ConfigHandler& Config::handler() const { return *static_cast<const ConfigImplementation*>(impl())->handler; }

// A single value that is not a list gives a list of one.
std::vector<double> Config::getDoubleList(const std::string& key) const {
  const Value v = handler().get(key);
  std::vector<double> out;
  if (const Value::Array* list = v.as<Value::Array>()) {
    out.reserve(list->size());
    for (const Value& element : *list) out.push_back(element.toDouble());
  } else if (!v.isNull()) {
    out.push_back(v.toDouble());
  }
  return out;
}

Value Config::get(const std::string& key) const { return handler().get(key); }
bool Config::set(const std::string& key, const Value& value) { return handler().set(key, value); }
bool Config::save() { return handler().save(); }

void Config::setHandler(std::shared_ptr<ConfigHandler> handler) {
  auto* implementation = static_cast<ConfigImplementation*>(impl());
  // Null returns to the built-in handler. The raw pointer is switched before `kept` is replaced,
  // which may destroy the previous handler.
  implementation->handler = handler ? handler.get() : &implementation->own;
  implementation->kept = std::move(handler);
}

}  // namespace Vorn
