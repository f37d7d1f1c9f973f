#include "tools/scenegen/SceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scenegen {

namespace {

// Objects keep this many pixels from every border of both images.
constexpr int kMargin = 4;

// Brightness of a surface at `height` mm: 230 at 150 mm falling to 150 at
// 350 mm (the device's lights fade with distance), kept `amplitude` inside
// 150..230 so that noise never leaves that range.
float Brightness(double height, int amplitude) {
  const double b = 230.0 - (height - 150.0) * 0.4;
  return static_cast<float>(std::clamp(b, 150.0 + amplitude, 230.0 - amplitude));
}

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Image rows a limb may reach: its bounding box's corners projected; false
// when the box reaches the camera plane (then every row).
bool LimbRows(const Limb& limb, const RowPlanes& planes, int rowScale, double& lo, double& hi) {
  const double r = std::max(limb.r1, limb.r2);
  const Vec3 a = limb.base.cwiseMin(limb.Tip()) - Vec3::Constant(r);
  const Vec3 b = limb.base.cwiseMax(limb.Tip()) + Vec3::Constant(r);
  if (!(a.y() > 1.0)) return false;
  lo = std::numeric_limits<double>::max();
  hi = -lo;
  for (double y : {a.y(), b.y()}) {
    for (double z : {a.z(), b.z()}) {
      const double row = (planes.centreRow + planes.focal * z / y) / rowScale;
      lo = std::min(lo, row);
      hi = std::max(hi, row);
    }
  }
  return true;
}

}  // namespace

// One limb as one camera's scan lines see it. The rays of a scan line start
// at the camera centre c and run along d0 + q x with d0 = (0, 1, e); they
// fill the plane c + a x + b d0 (b > 0, q = a / b), and the column of a ray
// is (cx - f q) / column scale. The limb's section of that plane is convex,
// so its q range runs between extreme points: points of tangency on the
// elliptic section of the cylindrical part, corners where that section meets
// an end plane, or points of tangency on the discs that the plane cuts from
// rounded ends. The terms that do not depend on the scan line are kept.
struct SceneRenderer::LimbView {
  // Limb coordinates (u, v scaled to the unit disc, s along the axis) of the
  // plane point (a, b): at + a x + b (y + e z).
  double uAt, ux, uy, uz, vAt, vx, vy, vz, sAt, sx, sy, sz;
  double sLo, sHi, r;
  bool cylinder;
  int balls = 0;
  Vec3 ball[2];  // centres of rounded ends, relative to the camera centre

  LimbView(const Limb& limb, const Vec3& c) {
    const Vec3 w0 = c - limb.base;
    auto part = [&](const Vec3& v, double scale, double& at, double& x, double& y, double& z) {
      at = v.dot(w0) / scale;
      x = v.x() / scale;
      y = v.y() / scale;
      z = v.z() / scale;
    };
    part(limb.e1, limb.r1, uAt, ux, uy, uz);
    part(limb.e2, limb.r2, vAt, vx, vy, vz);
    part(limb.axis, 1.0, sAt, sx, sy, sz);
    r = limb.r1;
    sLo = limb.roundBase ? r : 0.0;
    sHi = limb.roundTip ? limb.length - r : limb.length;
    cylinder = sHi > sLo;
    if (limb.roundBase) ball[balls++] = limb.base + sLo * limb.axis - c;
    if (limb.roundTip) ball[balls++] = limb.base + sHi * limb.axis - c;
  }

  bool Range(double e, double& qmin, double& qmax) const {
    qmin = std::numeric_limits<double>::max();
    qmax = -qmin;
    int found = 0;
    auto add = [&](double q) {
      if (!std::isfinite(q)) return;
      qmin = std::min(qmin, q);
      qmax = std::max(qmax, q);
      ++found;
    };
    if (cylinder) {
      const double uc = uAt, vc = vAt, sc = sAt;
      const double ud = uy + e * uz, vd = vy + e * vz, sd = sy + e * sz;
      // Tangent rays of the section's ellipse u^2 + v^2 = 1: with U = q ux + ud,
      // V = q vx + vd, the ray t (q, 1) touches it where U^2 + V^2 = (uc V - vc U)^2.
      const double k1 = uc * vx - vc * ux, k0 = uc * vd - vc * ud;
      const double qa = ux * ux + vx * vx - k1 * k1;
      const double qb = ux * ud + vx * vd - k1 * k0;
      const double qc = ud * ud + vd * vd - k0 * k0;
      double roots[2];
      int n = 0;
      if (std::fabs(qa) < 1e-14) {
        if (std::fabs(qb) > 1e-14) roots[n++] = -qc / (2 * qb);
      } else {
        const double disc = qb * qb - qa * qc;
        if (disc >= 0.0) {
          const double root = std::sqrt(disc);
          roots[n++] = (-qb - root) / qa;
          roots[n++] = (-qb + root) / qa;
        }
      }
      for (int i = 0; i < n; ++i) {
        const double q = roots[i];
        const double u = q * ux + ud, v = q * vx + vd;
        const double den = u * u + v * v;
        if (!(den > 1e-18)) continue;
        const double t = -(uc * u + vc * v) / den;
        if (!(t > 0.0)) continue;
        const double s = sc + t * (q * sx + sd);
        if (s >= sLo - 1e-9 && s <= sHi + 1e-9) add(q);
      }
      // Corners: the end planes s = sLo and s = sHi cut the scan plane in
      // lines p0 + tau (-sd, sx); where such a line crosses the ellipse.
      const double g2 = sx * sx + sd * sd;
      if (g2 > 1e-18) {
        for (double end : {sLo, sHi}) {
          const double k = (end - sc) / g2;
          const double pa = sx * k, pb = sd * k, da = -sd, db = sx;
          const double u0 = uc + pa * ux + pb * ud, u1 = da * ux + db * ud;
          const double v0 = vc + pa * vx + pb * vd, v1 = da * vx + db * vd;
          const double aa = u1 * u1 + v1 * v1, bb = u0 * u1 + v0 * v1, cc = u0 * u0 + v0 * v0 - 1.0;
          if (!(aa > 1e-18)) continue;
          const double disc = bb * bb - aa * cc;
          if (disc < 0.0) continue;
          const double root = std::sqrt(disc);
          for (double tau : {(-bb - root) / aa, (-bb + root) / aa}) {
            const double a = pa + tau * da, b = pb + tau * db;
            if (b > 0.0) add(a / b);
          }
        }
      }
    }
    // Rounded ends: the disc the scan plane cuts from each ball, in the
    // plane's orthonormal coordinates (a, beta = b |d0|); tangents a = t beta.
    if (balls > 0) {
      const double norm = std::sqrt(1.0 + e * e);
      for (int i = 0; i < balls; ++i) {
        const Vec3& rel = ball[i];
        const double dist = (rel.z() - e * rel.y()) / norm;
        const double rho2 = r * r - dist * dist;
        if (!(rho2 > 0.0)) continue;
        const double ac = rel.x();
        const double bc = (rel.y() + e * rel.z()) / norm;
        const double qa2 = bc * bc - rho2;
        if (!(qa2 > 0.0) || !(bc > 0.0)) continue;
        const double root = std::sqrt(rho2 * (ac * ac + bc * bc - rho2));
        add((ac * bc - root) / qa2 * norm);
        add((ac * bc + root) / qa2 * norm);
      }
    }
    return found >= 2 && qmax > qmin;
  }

  // |cos| of the angle between the viewing ray (q, 1, e) and the normal of
  // the surface it meets first; 0 where it meets none (at the silhouette).
  double Cosine(double q, double e) const {
    const Vec3 d(q, 1.0, e);
    double best = std::numeric_limits<double>::max();
    Vec3 normal = Vec3::Zero();
    if (cylinder) {
      // Points b d of the ray: u = uAt + b U, v = vAt + b V on u^2 + v^2 = 1.
      const double U = q * ux + uy + e * uz, V = q * vx + vy + e * vz;
      const double qa = U * U + V * V, qb = uAt * U + vAt * V, qc = uAt * uAt + vAt * vAt - 1.0;
      const double disc = qb * qb - qa * qc;
      if (qa > 1e-18 && disc >= 0.0) {
        const double b = (-qb - std::sqrt(disc)) / qa;
        const double s = sAt + b * (q * sx + sy + e * sz);
        if (b > 0.0 && s >= sLo && s <= sHi) {
          best = b;
          const double u = uAt + b * U, v = vAt + b * V;
          normal = u * Vec3(ux, uy, uz) + v * Vec3(vx, vy, vz);
        }
      }
    }
    for (int i = 0; i < balls; ++i) {
      const double dd = d.squaredNorm(), db = d.dot(ball[i]);
      const double disc = db * db - dd * (ball[i].squaredNorm() - r * r);
      if (disc < 0.0) continue;
      const double b = (db - std::sqrt(disc)) / dd;
      if (b > 0.0 && b < best) {
        best = b;
        normal = b * d - ball[i];
      }
    }
    const double n = normal.norm();
    if (!(n > 0.0)) return 0.0;
    const double dd = d.squaredNorm();
    // The lens's natural vignetting: cos^4 of the ray's angle from the axis.
    return std::fabs(normal.dot(d)) / (n * std::sqrt(dd)) / (dd * dd);
  }
};

SceneRenderer::SceneRenderer(Scene scene) : scene_(std::move(scene)) {
  ok_ = scene_.frameCount > 0 && scene_.frameInterval > 0 && scene_.subRows > 0 && !scene_.objects.empty() &&
        rig_.Build(scene_.calibration, scene_.mode);
  for (const SceneObject& o : scene_.objects) ok_ = ok_ && !o.keys.empty();
  if (!ok_) return;
  const int rowScale = rig_.Model(0).RowScale();
  for (int r = 0; r < rig_.Height(); ++r) truthRows_.push_back(double(rowScale) * r);
  coverage_.assign(rig_.Width(), 0.0f);
  weighted_.assign(rig_.Width(), 0.0f);
}

SceneRenderer::~SceneRenderer() { rawPair_.Release(); }

void SceneRenderer::Place(int frame) {
  const std::size_t n = scene_.objects.size();
  limbs_.clear();
  bodies_.assign(n, Body{});
  poses_.assign(n, ObjectPose{});
  extents_.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    const SceneObject& o = scene_.objects[i];
    poses_[i] = o.PoseAt(frame);
    bodies_[i] = o.BodyAt(poses_[i]);
    for (Extent& e : extents_[i]) e = {0, -1, 0, -1, false};
    if (!poses_[i].visible) continue;
    for (const Limb& limb : bodies_[i].limbs) {
      const Vec3 middle = limb.base + 0.5 * limb.length * limb.axis;
      limbs_.push_back({limb, int(i), Brightness(middle.y(), scene_.noise.amplitude)});
    }
  }
}

uint64_t SceneRenderer::NoiseKey(int frame, int camera) const {
  return Mix(Mix(Mix(scene_.seed) ^ uint64_t(uint32_t(frame))) ^ uint64_t(camera));
}

int SceneRenderer::Noise(uint64_t key, std::size_t pixel) const {
  const ImageNoise& n = scene_.noise;
  if (n.amplitude <= 0 || n.density <= 0.0) return 0;
  const uint64_t h = Mix(key ^ pixel);
  if (n.density < 1.0 && double(h & 0xFFFFFFFFull) >= n.density * 4294967296.0) return 0;
  return int((h >> 32) % uint64_t(2 * n.amplitude + 1)) - n.amplitude;
}

void SceneRenderer::Scan(int camera, bool draw, int frame, FastImage* image) {
  const CameraModel& m = rig_.Model(camera);
  const RowPlanes planes = RowPlanes::Of(m);
  const Vec3 centre = CameraCentre(m);
  const int width = rig_.Width(), height = rig_.Height(), sub = scene_.subRows;
  const int rowScale = m.RowScale(), columnScale = m.ColumnScale();
  const bool raw = draw && rig_.Distorted();

  views_.clear();
  for (const PlacedLimb& p : limbs_) views_.emplace_back(p.limb, centre);
  const uint64_t noiseKey = NoiseKey(frame, camera);
  // Rows each limb may reach, and the rows to scan.
  struct RowRange {
    double lo, hi;
  };
  std::vector<RowRange> reach(limbs_.size());
  int first = height, last = -1;
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    double lo, hi;
    if (!LimbRows(limbs_[i].limb, planes, rowScale, lo, hi)) lo = 0.0, hi = height - 1.0;
    lo = std::max(lo, -double(height));
    hi = std::min(hi, 2.0 * height);
    reach[i] = {lo - 1.0, hi + 1.0};
    first = std::min(first, int(std::floor(lo)) - 1);
    last = std::max(last, int(std::ceil(hi)) + 1);
  }

  segments_.clear();
  if (raw) lineStart_.assign(std::size_t(height) * sub + 1, 0);
  const double step = 1.0 / sub;
  const int from = std::min(first, 0), to = std::max(last, height - 1);
  for (int r = from; r <= to; ++r) {
    const bool inImage = r >= 0 && r < height;
    const bool scan = r >= first && r <= last;
    if (!scan && !(inImage && draw)) continue;
    if (inImage && draw && !raw) {
      std::fill(coverage_.begin(), coverage_.end(), 0.0f);
      std::fill(weighted_.begin(), weighted_.end(), 0.0f);
    }
    bool rowCovered = false;
    for (int k = 0; k < sub && scan; ++k) {
      if (raw && inImage) lineStart_[std::size_t(r) * sub + k] = int(segments_.size());
      const double y = r - 0.5 + (k + 0.5) * step;
      const double e = (rowScale * y - m.CenterY()) / m.FocalLength();
      intervals_.clear();
      for (std::size_t i = 0; i < limbs_.size(); ++i) {
        if (y < reach[i].lo || y > reach[i].hi) continue;
        double qmin, qmax;
        if (!views_[i].Range(e, qmin, qmax)) continue;
        const double lo = (m.CenterX() - m.FocalLength() * qmax) / columnScale;
        const double hi = (m.CenterX() - m.FocalLength() * qmin) / columnScale;
        Extent& x = extents_[limbs_[i].object][camera];
        const int c0 = int(std::floor(lo + 0.5)), c1 = int(std::floor(hi + 0.5));
        if (!x.any) x = {c0, c1, r, r, true};
        x.colMin = std::min(x.colMin, c0);
        x.colMax = std::max(x.colMax, c1);
        x.rowMin = std::min(x.rowMin, r);
        x.rowMax = std::max(x.rowMax, r);
        if (inImage && draw) intervals_.push_back({lo, hi, limbs_[i].brightness, int(i)});
      }
      if (intervals_.empty()) continue;
      rowCovered = true;
      // The union of the intervals as disjoint segments, each as bright as
      // the brightest (nearest) interval over it.
      const std::size_t firstSegment = segments_.size();
      if (intervals_.size() == 1) {
        segments_.push_back(
            {float(intervals_[0].lo), float(intervals_[0].hi), intervals_[0].brightness, intervals_[0].limb});
      } else {
        points_.clear();
        for (const Interval& iv : intervals_) {
          points_.push_back(iv.lo);
          points_.push_back(iv.hi);
        }
        std::sort(points_.begin(), points_.end());
        for (std::size_t p = 0; p + 1 < points_.size(); ++p) {
          const double a = points_[p], b = points_[p + 1];
          if (!(b > a)) continue;
          const double mid = 0.5 * (a + b);
          float best = -1.0f;
          int limb = -1;
          for (const Interval& iv : intervals_)
            if (iv.lo <= mid && mid <= iv.hi && iv.brightness > best) best = iv.brightness, limb = iv.limb;
          if (best < 0.0f) continue;
          if (segments_.size() > firstSegment && segments_.back().brightness == best &&
              segments_.back().limb == limb && segments_.back().hi == float(a)) {
            segments_.back().hi = float(b);
          } else {
            segments_.push_back({float(a), float(b), best, limb});
          }
        }
      }
      if (raw) continue;
      // Area coverage of this scan line's share of the row.
      for (std::size_t s = firstSegment; s < segments_.size(); ++s) {
        const double lo = segments_[s].lo, hi = segments_[s].hi;
        const int c0 = std::max(0, int(std::floor(lo + 0.5)));
        const int c1 = std::min(width - 1, int(std::floor(hi + 0.5)));
        for (int col = c0; col <= c1; ++col) {
          const double from = std::max(lo, col - 0.5), to = std::min(hi, col + 0.5);
          if (to <= from) continue;
          coverage_[col] += float((to - from) * step);
          weighted_[col] += float(SegmentLight(segments_[s], e, from, to, m) * step);
        }
      }
      segments_.resize(firstSegment);
    }
    if (raw && inImage && !scan)
      for (int k = 0; k < sub; ++k) lineStart_[std::size_t(r) * sub + k] = int(segments_.size());
    if (inImage && draw && !raw) {
      uint8_t* out = image->data + std::size_t(r) * width;
      const int background = scene_.noise.background;
      const std::size_t rowStart = std::size_t(r) * width;
      for (int col = 0; col < width; ++col) {
        const int noise = Noise(noiseKey, rowStart + col);
        if (!rowCovered || coverage_[col] <= 0.0f) {
          out[col] = uint8_t(std::clamp(background + noise, 0, 255));
          continue;
        }
        const double cov = std::min(1.0f, coverage_[col]);
        const double v = background * (1.0 - cov) + weighted_[col] + noise;
        out[col] = uint8_t(std::clamp(int(std::floor(v + 0.5)), 0, 255));
      }
    }
  }
  if (raw) {
    lineStart_[std::size_t(height) * sub] = int(segments_.size());
    ComposeRaw(camera, frame, *image);
  }
}

void SceneRenderer::ComposeRaw(int camera, int frame, FastImage& image) {
  const int width = rig_.Width(), height = rig_.Height(), sub = scene_.subRows;
  const CameraModel& model = rig_.Model(camera);
  const int rowScale = model.RowScale(), columnScale = model.ColumnScale();
  const int background = scene_.noise.background;
  const uint64_t noiseKey = NoiseKey(frame, camera);
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i)
    image.data[i] = uint8_t(std::clamp(background + Noise(noiseKey, i), 0, 255));
  // The rectified area the objects cover, and the raw area it comes from:
  // the rectification maps along the area's border, with a margin.
  int colMin = width, colMax = -1, rowMin = height, rowMax = -1;
  for (const auto& e : extents_) {
    const Extent& x = e[camera];
    if (!x.any) continue;
    colMin = std::min(colMin, x.colMin - 1);
    colMax = std::max(colMax, x.colMax + 1);
    rowMin = std::min(rowMin, x.rowMin - 1);
    rowMax = std::max(rowMax, x.rowMax + 1);
  }
  if (colMax < 0) return;
  colMin = std::max(colMin, 0);
  rowMin = std::max(rowMin, 0);
  colMax = std::min(colMax, width - 1);
  rowMax = std::min(rowMax, height - 1);
  const FastFloatImage& mapX = rig_.Calibration(camera).MapX();
  const FastFloatImage& mapY = rig_.Calibration(camera).MapY();
  double rawColMin = width, rawColMax = -1.0, rawRowMin = height, rawRowMax = -1.0;
  bool whole = false;
  auto border = [&](int column, int row) {
    const std::size_t at = std::size_t(row) * rowScale * mapX.width + std::size_t(column) * columnScale;
    const double x = mapX.data[at] / columnScale, y = mapY.data[at] / rowScale;
    if (!std::isfinite(x) || !std::isfinite(y)) {
      whole = true;
      return;
    }
    rawColMin = std::min(rawColMin, x);
    rawColMax = std::max(rawColMax, x);
    rawRowMin = std::min(rawRowMin, y);
    rawRowMax = std::max(rawRowMax, y);
  };
  for (int c = colMin; c <= colMax; ++c) border(c, rowMin), border(c, rowMax);
  for (int r = rowMin; r <= rowMax; ++r) border(colMin, r), border(colMax, r);
  const int c0 = whole ? 0 : std::max(0, int(std::floor(rawColMin)) - 3);
  const int c1 = whole ? width - 1 : std::min(width - 1, int(std::ceil(rawColMax)) + 3);
  const int r0 = whole ? 0 : std::max(0, int(std::floor(rawRowMin)) - 3);
  const int r1 = whole ? height - 1 : std::min(height - 1, int(std::ceil(rawRowMax)) + 3);
  if (c1 < c0 || r1 < r0) return;

  // The rectified image positions of the raw pixel corners on one row
  // boundary (column - 0.5 for columns c0 .. c1 + 1); false where undefined.
  struct Corner {
    double x, y;
    bool ok;
  };
  std::vector<Corner> top(std::size_t(c1 - c0 + 2)), bottom(top.size());
  auto corners = [&](double rowEdge, std::vector<Corner>& out) {
    for (int c = c0; c <= c1 + 1; ++c) {
      Corner& k = out[std::size_t(c - c0)];
      k.ok = rig_.RawToRectified(camera, columnScale * (c - 0.5), rowScale * rowEdge, k.x, k.y);
      k.x /= columnScale;
      k.y /= rowScale;
    }
  };
  corners(r0 - 0.5, top);
  for (int r = r0; r <= r1; ++r) {
    corners(r + 0.5, bottom);
    uint8_t* out = image.data + std::size_t(r) * width;
    for (int c = c0; c <= c1; ++c) {
      const std::size_t i = std::size_t(c - c0);
      const Corner &a = top[i], &b = top[i + 1], &d = bottom[i], &e = bottom[i + 1];
      if (!(a.ok && b.ok && d.ok && e.ok)) continue;
      // Each scan line of the raw pixel maps to a short, almost straight
      // stretch of the rectified image, whose overlap with the ideal view's
      // segments there is its share of the coverage.
      double coverage = 0.0, weighted = 0.0;
      for (int j = 0; j < sub; ++j) {
        const double t = (j + 0.5) / sub;
        const double x0 = a.x + t * (d.x - a.x), x1 = b.x + t * (e.x - b.x);
        const double y = 0.5 * (a.y + t * (d.y - a.y) + b.y + t * (e.y - b.y));
        const double g = std::floor((y + 0.5) * sub);
        if (!(g >= 0.0 && g < double(height) * sub) || x1 == x0) continue;
        const double lo = std::min(x0, x1), hi = std::max(x0, x1);
        const std::size_t line = std::size_t(g);
        // The rays' row slope on that scan line of the rectified image.
        const double e = (rowScale * ((g + 0.5) / sub - 0.5) - model.CenterY()) / model.FocalLength();
        for (int s = lineStart_[line]; s < lineStart_[line + 1]; ++s) {
          const double from = std::max(lo, double(segments_[s].lo)), to = std::min(hi, double(segments_[s].hi));
          if (to <= from) continue;
          const double scale = 1.0 / (hi - lo) / sub;
          coverage += (to - from) * scale;
          weighted += SegmentLight(segments_[s], e, from, to, model) * scale;
        }
      }
      if (coverage <= 0.0) continue;
      const double v = background * (1.0 - std::min(1.0, coverage)) + weighted +
                       Noise(noiseKey, std::size_t(r) * width + c);
      out[c] = uint8_t(std::clamp(int(std::floor(v + 0.5)), 0, 255));
    }
    std::swap(top, bottom);
  }
}

double SceneRenderer::SegmentLight(const Segment& s, double e, double lo, double hi, const CameraModel& m) const {
  if (scene_.shading == Shading::kFlat || s.limb < 0) return (hi - lo) * s.brightness;
  // Midpoints of equal parts of the stretch; column x sees rays of slope
  // q = (cx - column scale x) / f along the baseline.
  constexpr int kSamples = 4;
  const LimbView& view = views_[std::size_t(s.limb)];
  const double width = (hi - lo) / kSamples;
  double sum = 0.0;
  for (int k = 0; k < kSamples; ++k) {
    const double x = lo + (k + 0.5) * width;
    sum += view.Cosine((m.CenterX() - m.ColumnScale() * x) / m.FocalLength(), e);
  }
  return sum * width * s.brightness;
}

bool SceneRenderer::Render(int frame, FastImage& left, FastImage& right, FrameTruth* truth) {
  if (!ok_ || frame < 0 || frame >= scene_.frameCount) return false;
  if (!left.Allocate(rig_.Height(), rig_.Width()) || !right.Allocate(rig_.Height(), rig_.Width())) return false;
  Place(frame);
  Scan(0, true, frame, &left);
  Scan(1, true, frame, &right);
  std::copy(scene_.trailer.begin(), scene_.trailer.end(),
            left.data + std::size_t(rig_.Width()) * rig_.Height() - scene_.trailer.size());
  if (truth) FillTruth(frame, *truth);
  return true;
}

bool SceneRenderer::RenderRawFrame(int frame, std::vector<uint8_t>& raw, FrameTruth* truth) {
  if (!Render(frame, rawPair_, truth)) return false;
  const std::size_t size = std::size_t(rig_.Width()) * rig_.Height();
  raw.resize(2 * size);
  std::copy(rawPair_.left.data, rawPair_.left.data + size, raw.begin());
  std::copy(rawPair_.right.data, rawPair_.right.data + size, raw.begin() + std::ptrdiff_t(size));
  return true;
}

bool SceneRenderer::Truth(int frame, FrameTruth& truth) {
  if (!ok_ || frame < 0 || frame >= scene_.frameCount) return false;
  Place(frame);
  Scan(0, false, frame, nullptr);
  Scan(1, false, frame, nullptr);
  FillTruth(frame, truth);
  return true;
}

void SceneRenderer::FillTruth(int frame, FrameTruth& truth) const {
  truth = FrameTruth{};
  truth.frame = frame;
  truth.timestamp = scene_.Timestamp(frame);
  truth.trailer = scene_.trailer;
  const RowPlanes planes = RowPlanes::Of(rig_.Model(0));
  const int width = rig_.Width(), height = rig_.Height();
  for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
    const SceneObject& o = scene_.objects[i];
    const ObjectPose& pose = poses_[i];
    const Body& body = bodies_[i];
    bool inside = pose.visible;
    for (const Extent& x : extents_[i])
      inside = inside && x.any && x.colMin >= kMargin && x.colMax <= width - 1 - kMargin && x.rowMin >= kMargin &&
               x.rowMax <= height - 1 - kMargin;
    switch (o.kind) {
      case ObjectKind::kHand: {
        const HandFrame f = MakeHandFrame(pose.position, pose.yaw, pose.pitch, pose.roll, o.upsideDown);
        HandTruth h;
        h.object = int(i);
        h.visible = pose.visible;
        h.inside = inside;
        h.upsideDown = o.upsideDown;
        h.palmPosition = f.centre;
        h.palmNormal = -f.up;
        h.forward = f.forward;
        const std::size_t digits = o.hand.hasThumb ? 5 : 4;  // the wrist follows them
        for (std::size_t k = 1; k <= digits && k < body.limbs.size(); ++k) {
          const Limb& limb = body.limbs[k];
          const bool thumb = k == 5;
          const DigitShape& d = thumb ? o.hand.thumb : o.hand.fingers[k - 1];
          PointableTruth p;
          p.tip = TruthTip(limb, planes, truthRows_, TipIsLastRow(limb, planes));
          p.direction = limb.axis;
          p.radius = limb.r1;
          p.length = d.length;
          p.thumb = thumb;
          h.fingers.push_back(p);
        }
        truth.hands.push_back(h);
        break;
      }
      case ObjectKind::kTool: {
        const Limb& limb = body.limbs[0];
        ToolTruth t;
        t.object = int(i);
        t.visible = pose.visible;
        t.inside = inside;
        // The tool's free end is the one in the earlier row.
        const bool tipFirst = planes.RowOf(limb.Tip()) < planes.RowOf(limb.base);
        t.pointable.tip = TruthTip(limb, planes, truthRows_, false);
        t.pointable.direction = tipFirst ? limb.axis : Vec3(-limb.axis);
        t.pointable.radius = limb.r1;
        t.pointable.length = limb.length;
        truth.tools.push_back(t);
        break;
      }
      case ObjectKind::kCylinder: {
        const Limb& limb = body.limbs[0];
        CylinderTruth c;
        c.object = int(i);
        c.visible = pose.visible;
        c.inside = inside;
        c.centre = pose.position;
        c.axis = limb.axis;
        c.radius = limb.r1;
        c.length = limb.length;
        truth.cylinders.push_back(c);
        break;
      }
    }
  }
}

}  // namespace scenegen
