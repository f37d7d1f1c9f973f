/*
 * Turns each frame's cross-sections into tracked hands and pointables with lasting ids.
 * ProcessFrame wraps Track, which runs the chain graph's stages in order, matches the resulting
 * candidates and chains to the tracks, and copies the freshly updated tracks into the outputs.
 * Those are then rotated and feed the motion estimates, while the upside-down vote goes back to
 * the unrotated tracks. Hands are matched before pointables, because a pointable finds its hand
 * through the component both came from. Hands and pointables draw ids from one shared pool, and
 * retired tracks wait in spent lists to be reused.
 */
#include "tracking/hands/HandTracker.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "runtime/ConsoleOutput.h"

HandTracker::HandTracker() {
  pointables_.reserve(256);
  votePointables_.reserve(256);
  hands_.reserve(64);
  voteHands_.reserve(64);
  handMotions_.reserve(64);
  nextHandMotions_.reserve(64);
  pointableIndex_.reserve(256);
  handIndex_.reserve(256);
  samplesA_.reserve(256);
  samplesB_.reserve(256);
  medianScratch_.reserve(256);
  ResetOutputs();
}

// Clears what is reported; tracks and ids are untouched, so a tracked hand keeps its id across
// this call. Clearing the vectors also keeps the capacity reserved in the constructor.
void HandTracker::ResetOutputs() {
  pointables_.clear();
  hands_.clear();
  handMotions_.clear();
  frameMotion_ = HandTransform();
  upsideDown_ = 0;
}

// Sets the corners alone; Track applies the box when its enabled flag is set.
void HandTracker::SetExclusionBox(const Vec3& min, const Vec3& max) {
  box_.min = min;
  box_.max = max;
}

void HandTracker::GetExclusionBox(Vec3* min, Vec3* max) const {
  *min = box_.min;
  *max = box_.max;
}

// Faces count as inside. Points are marked rather than removed, so count and order stay as they
// were.
void HandTracker::ExcludePoints(int32_t count, CurvePoint* points) const {
  for (int32_t i = 0; i < count; ++i) {
    const Vec3& p = points[i].position;
    if (box_.min.x() <= p.x() && p.x() <= box_.max.x() && box_.min.y() <= p.y() && p.y() <= box_.max.y() &&
        box_.min.z() <= p.z() && p.z() <= box_.max.z())
      points[i].label = -1;
  }
}

// Needs a count of at least 21, which VoteUpsideDown builds over consecutive voting frames. Taking
// the request restarts the count, so one run of votes is not reported twice.
bool HandTracker::TakeFlipRequest() {
  if (upsideDown_ > 20) {
    upsideDown_ = 0;
    return true;
  }
  return false;
}

// Returned ids sit in a min-heap, so the smallest is reused before a new one is drawn. From {2, 5,
// 3} it returns 2, moves 3 to the root and leaves {3, 5}. With the heap empty and nextId_ at 99
// the result is -1, which ReleaseId ignores.
int32_t HandTracker::AllocateId() {
  if (idCount_ > 0) {
    const int32_t top = idHeap_[0];
    idHeap_[0] = idHeap_[--idCount_];
    int i = 0;
    while (true) {
      const int l = 2 * i + 1, r = l + 1;
      if (l >= idCount_) break;
      int child = l;
      if (r < idCount_ && idHeap_[r] <= idHeap_[l]) child = r;
      if (idHeap_[i] <= idHeap_[child]) break;
      std::swap(idHeap_[i], idHeap_[child]);
      i = child;
    }
    return top;
  }
  if (nextId_ >= 99) return -1;
  return nextId_++;
}

void HandTracker::ReleaseId(int32_t id) {
  // Only ids that are out (1 .. next - 1) come back; -1 and strangers never enter the pool.
  if (id < 1 || id >= nextId_) return;
  // This scan has to come before the test for the newest id. Releasing a pooled id again could
  // otherwise lower nextId_ below it, and the same id would be handed out once from the heap and
  // once from the counter.
  for (int k = 0; k < idCount_; ++k)
    if (idHeap_[k] == id) return;
  if (id == nextId_ - 1) {
    --nextId_;
    return;
  }
  if (idCount_ >= kIdHeapCapacity) return;
  int i = idCount_++;
  idHeap_[i] = id;
  while (i > 0) {
    const int parent = (i - 1) / 2;
    if (idHeap_[parent] < idHeap_[i]) break;
    std::swap(idHeap_[parent], idHeap_[i]);
    i = parent;
  }
}

// Moves the list nodes of stale tracks to the spent lists instead of freeing them. The successor
// is taken before the splice, because afterwards the iterator walks the spent list.
template <class Stale>
void HandTracker::RemoveTracks(Stale stale) {
  for (auto it = pointableTracks_.begin(); it != pointableTracks_.end();) {
    if (stale(it->lastUpdateTime)) {
      ReleaseId(it->id);
      auto next = std::next(it);
      spentPointables_.splice(spentPointables_.end(), pointableTracks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  for (auto it = handTracks_.begin(); it != handTracks_.end();) {
    if (stale(it->lastUpdateTime)) {
      ReleaseId(it->id);
      auto next = std::next(it);
      spentHands_.splice(spentHands_.end(), handTracks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

// A track missed for up to 0.1 s survives with its id and can be matched again.
void HandTracker::RemoveStaleTracks(double t) {
  RemoveTracks([t](double last) { return std::abs(t - last) > 0.1; });
}

void HandTracker::RemoveFutureTracks(double t) {
  RemoveTracks([t](double last) { return last - t > 0.1; });
}

void HandTracker::UpdateTracks(ChainGraph& graph, double t) {
  time_ = t;
  // Time that went back (a recording that loops) leaves tracks whose last
  // update lies ahead of this frame: their predictions would run backwards
  // over the jump and take the wrong chains, so they go before matching.
  RemoveFutureTracks(t);
  const PointableFilterSettings& ps = settings_.pointable;
  const int components = graph.ComponentCount();
  // Component numbers index this table directly, with 0 meaning no hand. One extra entry is
  // cleared because the numbers in use start at 1.
  std::fill(componentHand_.begin(), componentHand_.begin() + components + 1, 0);

  // Finger and tool candidates: open chains long enough to be tracked.
  int chains = 0;
  for (int i = 0; i < graph.ClosedCount(); ++i) {
    Chain* c = graph.Closed(i);
    c->matched = false;
    const std::size_t n = c->points.size();
    // A CHAIN_OPEN_FIRST chain needs at least 7 points, a CHAIN_OPEN_LAST chain at least 16.
    if (n > 6 && (c->kind == CHAIN_OPEN_FIRST || (c->kind == CHAIN_OPEN_LAST && n > 15))) {
      ChainMeasures m = ChainMeasures::Of(*c, graph.Scratch());
      if (!m.Finite()) continue;  // never reached with the guarded fits; kept as a last line
      fingerChains_[chains] = c;
      measures_[chains] = m;
      ++chains;
    }
  }
  int candidates = 0;
  for (int k = 0; k < components; ++k) {
    HandCandidate& c = graph.Candidate(k);
    c.matched = false;
    if (c.valid) selectedCandidates_[candidates++] = k;
  }

  // Hands.
  handIndex_.clear();
  // Fixes the column j of each existing track. List nodes do not move, so the pointers stay good
  // while new tracks are appended below.
  for (HandTrack& h : handTracks_) handIndex_.push_back(&h);
  const int handCount = static_cast<int>(handIndex_.size());
  InitAssignment(handProblem_, candidates, handCount);
  for (int j = 0; j < handCount; ++j) {
    for (int i = 0; i < candidates; ++i) {
      const double cost = HandTrack::MatchCost(graph.Candidate(selectedCandidates_[i]), *handIndex_[j]);
      // A cost that is not finite is not written, leaving the pair as InitAssignment set it up;
      // finite ones are capped at kFill.
      if (std::isfinite(cost)) handProblem_.Set(i, j, std::min(cost, AssignmentProblem::kFill));
    }
  }
  SolveAssignment(handProblem_);
  for (const auto& [i, j] : handProblem_.pairs) {
    HandCandidate& c = graph.Candidate(selectedCandidates_[i]);
    HandTrack& h = *handIndex_[j];
    h.Update(c, t, settings_.hand);
    // Recorded here so that handOf can give the pointables of this component their hand id further
    // down.
    if (c.id >= 0 && c.id <= ChainGraph::kMaxChains) componentHand_[c.id] = h.id;
    c.matched = true;
  }
  for (int i = 0; i < candidates; ++i) {
    HandCandidate& c = graph.Candidate(selectedCandidates_[i]);
    if (c.matched) continue;
    // A spent node is spliced in and overwritten completely by the assignment, sparing an
    // allocation. The id has to be set after that, or the assignment would replace it.
    if (spentHands_.empty()) {
      handTracks_.emplace_back(c, t);
    } else {
      handTracks_.splice(handTracks_.end(), spentHands_, spentHands_.begin());
      handTracks_.back() = HandTrack(c, t);
    }
    HandTrack& h = handTracks_.back();
    h.id = AllocateId();
    if (c.id >= 0 && c.id <= ChainGraph::kMaxChains) componentHand_[c.id] = h.id;
  }

  // Pointables.
  auto handOf = [this](int32_t component) {
    // Gives -1 for a chain without a component, 0 for a component without a hand, otherwise the
    // hand's id.
    if (component < 1) return -1;
    return component <= ChainGraph::kMaxChains ? componentHand_[component] : 0;
  };
  pointableIndex_.clear();
  for (PointableTrack& p : pointableTracks_) pointableIndex_.push_back(&p);
  const int pointableCount = static_cast<int>(pointableIndex_.size());
  InitAssignment(pointableProblem_, chains, pointableCount);
  for (int j = 0; j < pointableCount; ++j) {
    PointableTrack& p = *pointableIndex_[j];
    // Brings the track to this frame's time once, before its cost against each chain is taken.
    p.Predict(t);
    for (int i = 0; i < chains; ++i) {
      const double cost = PointableTrack::MatchCost(measures_[i], p);
      if (std::isfinite(cost)) pointableProblem_.Set(i, j, std::min(cost, AssignmentProblem::kFill));
    }
  }
  SolveAssignment(pointableProblem_);
  for (const auto& [i, j] : pointableProblem_.pairs) {
    PointableTrack& p = *pointableIndex_[j];
    Chain* chain = fingerChains_[i];
    p.Update(measures_[i], t, ps);
    chain->matched = true;
    p.handId = handOf(measures_[i].component);
    chain->SetPointLabels(p.kind == TRACK_FINGER || p.kind == TRACK_TOOL ? p.id : 0);
  }
  for (int i = 0; i < chains; ++i) {
    Chain* chain = fingerChains_[i];
    if (chain->matched) continue;
    if (spentPointables_.empty()) {
      pointableTracks_.emplace_back(measures_[i], t, ps);
    } else {
      pointableTracks_.splice(pointableTracks_.end(), spentPointables_, spentPointables_.begin());
      pointableTracks_.back() = PointableTrack(measures_[i], t, ps);
    }
    PointableTrack& p = pointableTracks_.back();
    p.id = AllocateId();
    p.handId = handOf(measures_[i].component);
    chain->SetPointLabels(p.id);
  }

  // Runs after matching, so a track updated in this frame carries time t and stays.
  RemoveStaleTracks(t);
}

// Sorts the track list itself by tip z, smallest first. Tracks not updated in this frame stay in
// the list but are not reported, which the 1 ms tolerance on the update time decides.
void HandTracker::BuildPointableOutputs(std::vector<TrackedPointable>* out) {
  out->clear();
  pointableTracks_.sort([](const PointableTrack& a, const PointableTrack& b) { return a.tip.z() < b.tip.z(); });
  for (const PointableTrack& p : pointableTracks_) {
    if (p.kind != TRACK_FINGER && p.kind != TRACK_TOOL) continue;
    if (std::abs(p.lastUpdateTime - time_) > 0.001) continue;
    TrackedPointable o;
    o.tipPosition = p.tip;
    o.direction = p.direction;
    o.tipVelocity = p.velocity;
    o.id = p.id;
    o.handId = p.handId;
    o.width = 2.0 * p.width;
    o.length = p.length;
    o.tool = p.kind == TRACK_TOOL;
    o.tipDisplacement = p.tip - p.previousTip;
    o.classifiedUpdates = p.classifiedUpdates;
    out->push_back(o);
  }
}

// Oldest hands come first; the list sort is stable, so hands created at the same time keep their
// order.
void HandTracker::BuildHandOutputs(std::vector<TrackedHand>* out) {
  out->clear();
  handTracks_.sort([](const HandTrack& a, const HandTrack& b) { return a.creationTime < b.creationTime; });
  for (const HandTrack& h : handTracks_) {
    if (h.hidden != 0 || std::abs(h.lastUpdateTime - time_) > 0.001) continue;
    TrackedHand o;
    o.palmPosition = h.palmPosition;
    o.direction = h.direction;
    o.palmVelocity = h.palmVelocity;
    o.palmNormal = h.palmNormal;
    o.sphereCentre = h.sphere.centre;
    o.sphereRadius = h.sphere.radius;
    o.sphereLabel = h.sphere.label;
    o.id = h.id;
    o.palmDisplacement = h.palmPosition - h.previousPalmPosition;
    o.visibleUpdates = h.visibleUpdates;
    out->push_back(o);
  }
}

// Rebuilds both lists from the tracks because hands_ and pointables_ are already rotated. A hand
// votes when at least four of its pointables longer than 15 have positive z and none of that
// length points the other way; four against one gives no vote. Two voting hands add 2 per frame,
// and a frame without a vote resets the count.
void HandTracker::VoteUpsideDown() {
  BuildHandOutputs(&voteHands_);
  BuildPointableOutputs(&votePointables_);
  bool any = false;
  for (const TrackedHand& h : voteHands_) {
    int up = 0, down = 0;
    for (const TrackedPointable& p : votePointables_) {
      if (p.handId != h.id || !(p.length > 15.0)) continue;
      if (p.direction.z() > 0.0) ++up;
      else ++down;
    }
    if (up >= 4 && down == 0) {
      ++upsideDown_;
      any = true;
    }
  }
  if (!any) upsideDown_ = 0;
}

void HandTracker::Track(CurveCloud& cloud, int64_t timestamp_us) {
  // Copied once per frame, so every step below works with the same settings.
  settings_ = override_ ? *override_ : CurrentTrackerSettings();
  // Seconds, the unit of the 0.1 and 0.001 limits on track times.
  const double t = static_cast<double>(timestamp_us) * 1e-6;
  // A count outside the cloud's capacity is treated as an empty frame, before anything indexes the
  // points.
  if (cloud.count < 0 || cloud.count > CurveCloud::kCapacity) cloud.count = 0;
  if (box_.enabled) ExcludePoints(cloud.count, cloud.points.data());
  graph_.BeginFrame(&cloud);
  graph_.BuildChains();
  graph_.RejectShapeOutliers();
  graph_.PruneJunctions();
  graph_.SplitChainEnds();
  graph_.FindComponents();
  graph_.BuildHandCandidates();
  UpdateTracks(graph_, t);
  BuildPointableOutputs(&pointables_);
  BuildHandOutputs(&hands_);
  ApplyTrackingTransform();
  UpdateFrameMotion();
  UpdateHandMotions();
  VoteUpsideDown();
}

// No exception leaves this method. A failed frame reports no hands or pointables, but nothing is
// rolled back: changes Track made to tracks, ids or motion before the throw remain.
bool HandTracker::ProcessFrame(CurveCloud& cloud, int64_t timestamp_us) {
  try {
    Track(cloud, timestamp_us);
    return true;
  } catch (const std::exception& e) {
    char line[160];
    std::snprintf(line, sizeof line, "HandTracker: frame dropped: %s", e.what());
    WriteConsoleLine(ConsoleStream::Error, line);
  } catch (...) {
    WriteConsoleLine(ConsoleStream::Error, "HandTracker: frame dropped");
  }
  ++failedFrames_;
  pointables_.clear();
  hands_.clear();
  return false;
}
