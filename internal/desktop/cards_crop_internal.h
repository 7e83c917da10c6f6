// The pieces of the poster crop (cards_crop.cpp) that its tests and benchmark look at: the
// Catmull-Rom weights, the row-at-a-time scaler, the crop's plan, and the crop's pixels before
// they are encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/desktop/cards_internal.h"

namespace ostrel::desktop::detail {

// Which source pixels make each destination pixel of one axis, and with what weights.
struct distrib {
  struct contrib {
    int32_t coord;
    double weight;
  };
  struct source {
    int32_t i, j;  // the source pixels looked at: [i, j)
    double invTotalWeight, invTotalWeightFFFF;
    int32_t lo, hi;  // its contribs: [lo, hi)
  };
  std::vector<source> sources;
  std::vector<contrib> contribs;
};
distrib newDistrib(int32_t dw, int32_t sw);

// Scales sw x sh source rows of 8-bit RGBA (straight alpha), given one at a time from the top,
// into a dw x dh 8-bit RGBA image (premultiplied, as the filter works). Holds only the scaled
// rows that later output rows still need.
class rowScaler {
 public:
  rowScaler(int32_t sw, int32_t sh, int32_t dw, int32_t dh);
  // The next source row: sw pixels.
  void add(const uint8_t* rgba);
  // The image, once all sh rows were added.
  std::vector<uint8_t> take() { return std::move(out_); }
  // The most scaled rows held at once.
  size_t peakRows() const { return peakRows_; }

 private:
  void emit(int32_t dy);
  int32_t sw_, dw_, dh_;
  distrib h_, v_;
  std::vector<uint8_t> out_;
  std::deque<std::vector<double>> window_;  // scaled rows base_ .. base_ + size - 1
  std::vector<std::vector<double>> spare_;  // rows dropped from the window, for reuse
  std::vector<double> pre_;                 // the source row, premultiplied
  std::vector<double> acc_;                 // one output row being summed
  int32_t base_ = 0, added_ = 0, next_ = 0;
  size_t peakRows_ = 0;
};

// The box in pixels and the poster's size.
struct cropPlan {
  int32_t x = 0, y = 0, w = 0, h = 0;
  int32_t outW = 0, outH = 0;
};
// The crop of a w x h screenshot; the ErrShotUnusable errors when it can't make a poster.
base::Result<cropPlan> planCrop(uint32_t w, uint32_t h, const posterShot& shot);
// The poster's RGBA pixels (planOut gets the plan, peakRows the scaler's most rows held).
base::Result<std::vector<uint8_t>> cropPixels(const base::Folder& folder, const std::string& name,
                                              const posterShot& shot, cropPlan* planOut = nullptr,
                                              size_t* peakRows = nullptr);
base::Result<std::vector<uint8_t>> cropPixels(const std::string& path, const posterShot& shot,
                                              cropPlan* planOut = nullptr,
                                              size_t* peakRows = nullptr);
base::Result<std::string> encodeJPEG(const std::vector<uint8_t>& rgba, int32_t w, int32_t h,
                                     int quality);

}  // namespace ostrel::desktop::detail
