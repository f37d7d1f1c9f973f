// The conversion from a toolkit image to the image message of dump files,
// and the check a received image message must pass before its pixels are
// copied anywhere (float images: FloatImageFromMessage).
//
// Threading: none inside; the caller owns the image and the message.
#pragma once

#include "capture/image/FastImage.h"
#include "messages/Vorn.pb.h"

// Sets width and height from `image` and data to a copy of its first
// width x height bytes, all three flagged present; unused_1 is left as it
// was. The data string keeps its buffer from call to call.
void FillImageMessage(const FastImage& image, Vorn::Message::Image& message);

// True when width and height are not negative and data holds at least
// width x height bytes: the pixels a reader may copy out.
bool ImageMessageIsComplete(const Vorn::Message::Image& message);
