// The storage record shared by the 8-bit and float images: a row-major buffer
// whose width is a multiple of `kWidthMultiple` values, so every row is a whole
// number of 16-byte blocks. Plain value semantics: copying copies the pointer;
// the owner calls Release. A borrowed image views caller-owned values and never
// frees them. `Image` is the derived image type (FastImage, FastFloatImage),
// which Wrap returns. Owned buffers start on a cache line (64 bytes), so the
// vector loops' 32-byte loads of aligned columns never split a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

template <class Image, class T, uint32_t kWidthMultiple>
struct ImageStorage {
  T* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  bool borrowed = false;

  // An empty image (no buffer, size 0 x 0, owned).
  ImageStorage() = default;
  // An owned image of that size (zero-filled); a width that is not a multiple
  // of kWidthMultiple prints the width error and gives an empty image.
  ImageStorage(uint32_t w, uint32_t h) {
    if (!WidthFits(w)) return;
    data = NewBuffer(size_t(w) * h);
    width = w;
    height = h;
  }

  // A borrowed view over caller-owned values; same width check and result.
  static Image Wrap(T* values, uint32_t w, uint32_t h) {
    Image image;
    if (!WidthFits(w)) return image;
    image.data = values;
    image.width = w;
    image.height = h;
    image.borrowed = true;
    return image;
  }

  // Sizes the image to rows x columns, keeping the buffer when the size is
  // unchanged (even a borrowed one). A new buffer is owned and zero-filled.
  // False (width error printed, image unchanged) for a width that does not fit.
  bool Allocate(uint32_t rows, uint32_t columns) {
    if (!WidthFits(columns)) return false;
    if (data != nullptr && width == columns && height == rows) return true;
    T* fresh = NewBuffer(size_t(rows) * columns);
    if (data != nullptr && !borrowed) FreeBuffer(data);
    data = fresh;
    width = columns;
    height = rows;
    borrowed = false;
    return true;
  }

  // Frees an owned buffer and leaves the image empty; a borrowed image is left
  // as it is. Safe to call twice.
  void Release() {
    if (borrowed || data == nullptr) return;
    FreeBuffer(data);
    data = nullptr;
    width = 0;
    height = 0;
  }

  // dst becomes a copy of src (dst reallocated only when the size differs).
  static bool Copy(const Image& src, Image& dst) {
    if (&src == &dst) return true;
    if (!dst.Allocate(src.height, src.width)) return false;
    const size_t count = size_t(src.width) * src.height;
    if (dst.data != src.data && count > 0) std::memcpy(dst.data, src.data, count * sizeof(T));
    return true;
  }

 private:
  static constexpr std::align_val_t kAlignment{64};

  // A zero-filled buffer of `count` values on a cache line.
  static T* NewBuffer(size_t count) {
    T* values = static_cast<T*>(::operator new[](count * sizeof(T), kAlignment));
    std::memset(values, 0, count * sizeof(T));
    return values;
  }
  static void FreeBuffer(T* values) { ::operator delete[](values, kAlignment); }

  static bool WidthFits(uint32_t w) {
    if (w % kWidthMultiple == 0) return true;
    std::fprintf(stderr, "FAST_IMAGE_ERROR: Width must be multiple of %u.\n", unsigned(kWidthMultiple));
    return false;
  }
};
