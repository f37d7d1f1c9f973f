// Merge, copy, swap, clear and absent sub-messages, as the programs use them.
#include <gtest/gtest.h>

#include "tests/messages/WireTestSupport.h"

namespace {

using namespace Vorn::Message;
using wire::Serialize;

void SetVector(Vector* v, float x, float y) {
  v->set_x(x);
  v->set_y(y);
}

// Fills scalars, a negative number, nested messages, repeated fields and raw bytes, so a copy or
// swap that misses one kind changes the serialized result.
Frame SampleFrame() {
  Frame f;
  f.set_id(12);
  f.set_timestamp(-40);
  Hand* h = f.add_hands();
  h->set_id(3);
  SetVector(h->mutable_palm()->mutable_position(), 1, 2);
  SetVector(h->mutable_palm()->mutable_direction(), 0, 1);
  Pointable* p = f.add_pointables();
  p->set_id(4);
  p->set_type(Pointable::POINTABLE_TOOL);
  SetVector(f.mutable_exclusion_box()->mutable_min(), -1, -1);
  SetVector(f.mutable_exclusion_box()->mutable_max(), 1, 1);
  Image* image = f.add_images();
  image->set_width(2);
  image->set_height(1);
  image->set_data("ab");
  return f;
}

TEST(MergeCopySwap, MergeAppendsRepeatedCopiesPresentAndMergesSubMessages) {
  Frame target;
  target.set_id(1);
  target.set_scale(0.5);
  target.add_hands()->set_id(9);
  target.mutable_exclusion_box()->mutable_min()->set_z(7);

  Frame source;
  source.set_id(2);
  source.add_hands()->set_id(10);
  source.add_hands()->set_id(11);
  source.mutable_exclusion_box()->mutable_min()->set_x(-3);

  // Both sides have exclusion_box.min, but the target sets only z and the source only x. The merge
  // goes down field by field and keeps both, where replacing the sub-message would lose the 7.
  MergeMessage(target, source);
  EXPECT_EQ(target.id(), 2);
  EXPECT_EQ(target.scale(), 0.5);  // absent in the source: unchanged
  ASSERT_EQ(target.hands_size(), 3);
  EXPECT_EQ(target.hands(0).id(), 9);
  EXPECT_EQ(target.hands(1).id(), 10);
  EXPECT_EQ(target.hands(2).id(), 11);
  EXPECT_EQ(target.exclusion_box().min().x(), -3.0f);
  EXPECT_EQ(target.exclusion_box().min().z(), 7.0f);
  EXPECT_FALSE(target.exclusion_box().min().has_y());
  EXPECT_FALSE(target.exclusion_box().has_max());
}

// Merging a message into itself would corrupt memory in the runtime; the
// helper stops it with the runtime's fatal check instead.
TEST(MergeCopySwap, MergeIntoItselfIsAFatalCheck) {
  wire::LogCapture capture;
  Frame frame = SampleFrame();
  EXPECT_THROW(MergeMessage(frame, frame), google::protobuf::FatalException);
  // The check must come before any change: a merge that had begun could have appended the frame's
  // own hand and left two.
  EXPECT_EQ(frame.hands_size(), 1);
}

TEST(MergeCopySwap, CopiesAreWholeAndIndependent) {
  const Frame original = SampleFrame();
  const std::string bytes = Serialize(original);

  Frame constructed(original);
  EXPECT_EQ(Serialize(constructed), bytes);

  Frame assigned;
  // Scale and a sphere are absent from the original, so anything left over from before the copy
  // would show in the bytes.
  assigned.set_scale(3);
  assigned.add_spheres();
  assigned.CopyFrom(original);  // replaces, never merges
  EXPECT_EQ(Serialize(assigned), bytes);

  // A copy that clears its target first would empty the source here, so copying onto itself has to
  // return early.
  assigned.CopyFrom(assigned);  // onto itself: nothing changes
  EXPECT_EQ(Serialize(assigned), bytes);

  // Changes nested and repeated content of the copy; if any of it were shared, the original's
  // bytes would change too.
  constructed.mutable_hands(0)->set_id(99);
  constructed.mutable_images(0)->mutable_data()->assign("zz");
  EXPECT_EQ(Serialize(original), bytes);
}

TEST(MergeCopySwap, SwapExchangesEverything) {
  Frame a = SampleFrame();
  Frame b;
  b.set_scale(2);
  b.add_spheres()->set_label(5);
  const std::string a_bytes = Serialize(a);
  const std::string b_bytes = Serialize(b);
  // The address is taken before the swap to show that the elements change owner without being
  // copied. Pointers into a stay valid but belong to b afterwards.
  const Hand* hand = &a.hands(0);

  a.Swap(&b);
  EXPECT_EQ(Serialize(a), b_bytes);
  EXPECT_EQ(Serialize(b), a_bytes);
  EXPECT_FALSE(a.has_id());
  EXPECT_TRUE(b.has_exclusion_box());
  EXPECT_EQ(&b.hands(0), hand);  // taken over, not copied
}

TEST(MergeCopySwap, AbsentSubMessageReadsAsDefaultWithoutCreatingIt) {
  Frame frame;
  const AxisAlignedBox& box = frame.exclusion_box();
  // Reading an absent field returns the type's one shared default instance, so the address alone
  // shows that nothing was allocated.
  EXPECT_EQ(&box, &AxisAlignedBox::default_instance());
  EXPECT_FALSE(box.has_min());
  EXPECT_FALSE(frame.has_exclusion_box());
  EXPECT_EQ(Serialize(frame), "");
}

// Clear resets every field and presence but keeps sub-messages and repeated
// elements allocated, so a per-frame message refilled each cycle reuses them.
TEST(MergeCopySwap, ClearResetsButKeepsStorageForReuse) {
  Frame frame = SampleFrame();
  // These pointers survive Clear and are compared by address below. Since add_hands() hands out
  // the same object again, code that keeps an old pointer across a Clear will see the next cycle's
  // data through it.
  const Hand* hand = &frame.hands(0);
  const AxisAlignedBox* box = &frame.exclusion_box();

  frame.Clear();
  EXPECT_EQ(Serialize(frame), "");
  EXPECT_EQ(frame.hands_size(), 0);
  EXPECT_FALSE(frame.has_exclusion_box());
  EXPECT_FALSE(frame.has_id());

  Hand* again = frame.add_hands();
  EXPECT_EQ(again, hand);
  EXPECT_FALSE(again->has_id());
  EXPECT_FALSE(again->has_palm());
  EXPECT_EQ(frame.mutable_exclusion_box(), box);
  EXPECT_FALSE(box->has_min());
}

}  // namespace
