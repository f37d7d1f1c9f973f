// Renders the frames of a scene as the device's two cameras see them: dark
// background (0 to 8 with a little noise), bright objects (150 to 230, nearer
// brighter), silhouettes anti-aliased by their area coverage, so that edges
// fall between pixels where the camera models put them, and the frame trailer
// in the last five bytes of the left image. With a distorted calibration the
// images are the raw sensor images: rectifying them with the calibration's
// maps gives back the ideal pinhole view.
//
// Coverage: each image row is cut into `Scene::subRows` scan lines; on each,
// the columns every limb covers are solved exactly (the rays of a scan line
// form a plane, whose section of a limb is convex), so horizontal coverage is
// exact and vertical coverage is sampled. Only the rows the objects' bounding
// boxes reach are scanned.
//
// Frames are independent of each other (any order, same bytes for the same
// scene and frame). A renderer keeps scratch buffers: one renderer per thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "capture/cameras/CameraCB.h"
#include "capture/image/FastImage.h"
#include "tools/scenegen/GroundTruth.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/StereoRig.h"

namespace scenegen {

class SceneRenderer {
 public:
  explicit SceneRenderer(Scene scene);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  // False when the scene's calibration or image size cannot be built; the
  // renderer then renders nothing.
  bool Ok() const { return ok_; }
  const Scene& GetScene() const { return scene_; }
  const StereoRig& Rig() const { return rig_; }
  int Width() const { return rig_.Width(); }
  int Height() const { return rig_.Height(); }
  int FrameCount() const { return scene_.frameCount; }
  int64_t Timestamp(int frame) const { return scene_.Timestamp(frame); }

  // Renders frame `frame` (0 <= frame < FrameCount) into left and right,
  // which are sized to the image size, and fills `truth` when given. False
  // for a frame outside the scene or a renderer that is not Ok.
  bool Render(int frame, FastImage& left, FastImage& right, FrameTruth* truth = nullptr);
  // The same into a camera's image pair.
  bool Render(int frame, ImagePair& pair, FrameTruth* truth = nullptr) {
    return Render(frame, pair.left, pair.right, truth);
  }
  // The frame as a source hands it to CameraBase::OnFrameArrived with the
  // pixel code kPixelHalves: the whole left image, then the whole right one
  // (`raw` resized to 2 x width x height bytes).
  bool RenderRawFrame(int frame, std::vector<uint8_t>& raw, FrameTruth* truth = nullptr);
  // The ground truth of a frame without the images.
  bool Truth(int frame, FrameTruth& truth);

  // The calibration rows at which the ground truth cuts objects: one per
  // image row of camera 0, as the reconstruction slices them.
  const std::vector<double>& TruthRows() const { return truthRows_; }

 private:
  struct LimbView;
  struct PlacedLimb {
    Limb limb;
    int object = 0;
    float brightness = 0.0f;
  };
  struct Interval {
    double lo, hi;
    float brightness;
    int limb;
  };
  struct Segment {
    float lo, hi;
    float brightness;
    int limb;  // the limb seen there (index into limbs_)
  };
  struct Extent {
    int colMin, colMax, rowMin, rowMax;
    bool any;
  };

  void Place(int frame);
  // Scans camera `camera`'s view of the placed limbs: extents of every
  // object, and (when `draw`) the scan lines' segments and the image.
  void Scan(int camera, bool draw, int frame, FastImage* image);
  void ComposeRow(int camera, int frame, int row, uint8_t* out);
  // Brightness of segment s integrated over columns lo..hi of the scan line
  // whose rays have row slope e: its flat brightness times the width, or,
  // with matte shading, sampled across the stretch.
  double SegmentLight(const Segment& s, double e, double lo, double hi, const CameraModel& m) const;
  void ComposeRaw(int camera, int frame, FastImage& image);
  uint64_t NoiseKey(int frame, int camera) const;
  int Noise(uint64_t key, std::size_t pixel) const;
  void FillTruth(int frame, FrameTruth& truth) const;

  Scene scene_;
  StereoRig rig_;
  bool ok_ = false;
  std::vector<double> truthRows_;

  // Per frame.
  std::vector<PlacedLimb> limbs_;
  std::vector<Body> bodies_;          // per object; empty when not drawn
  std::vector<ObjectPose> poses_;     // per object
  std::vector<std::array<Extent, 2>> extents_;  // per object and camera

  // Scratch.
  ImagePair rawPair_;
  std::vector<Interval> intervals_;
  std::vector<Segment> segments_;     // every scan line's segments, by scan line
  std::vector<int> lineStart_;        // first segment of each scan line of the image (size H x S + 1)
  std::vector<float> coverage_;       // per column of the current row
  std::vector<float> weighted_;       // coverage x brightness per column of the current row
  std::vector<double> points_;
  std::vector<LimbView> views_;       // the limbs as the current camera sees them
};

}  // namespace scenegen
