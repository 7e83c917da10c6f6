// The poster cut out of a screenshot: the PNG is decoded row by row with libpng and only the rows
// of the portrait box are kept, each row scaled across as it arrives and the scaled rows scaled
// down as soon as the rows an output row needs are in, so memory stays a few rows of the box
// plus the poster itself, whatever the screenshot's size (an 8192 x 8192 screenshot needs no
// 256 MiB). The poster is encoded as JPEG with libturbojpeg.
//
// The scaling is a separable Catmull-Rom filter (support 2, broadened by the scale factor when
// shrinking so that every source pixel is visited), computed on premultiplied 16-bit colour in
// double precision and rounded to 8 bits at the end, the destination pixels replaced.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/base/number.h"
#include "internal/desktop/cards_crop_internal.h"
#include "internal/desktop/cards_internal.h"

namespace ostrel::desktop::detail {

const base::Error ErrShotUnusable = base::Error::Sentinel("the screenshot can't make a poster");

namespace {

// An interlaced PNG can't be read a row at a time: its box rows (full width) are held until
// the last pass. Above this many bytes such a screenshot is refused.
constexpr uint64_t kMaxInterlacedHold = 64ull << 20;
// Ancillary chunks (text, colour profiles) beyond this size are not read into memory.
constexpr size_t kMaxChunkBytes = 8u << 20;

base::Error unusable(std::string text) { return base::WrapText(ErrShotUnusable, std::move(text)); }

double catmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}
constexpr double kSupport = 2;

// 0 to 1 (slightly beyond after the filter's overshoot) to 0 to 0xffff, rounded and clamped.
uint16_t ftou(double f) {
  double v = 0xffff * f + 0.5;
  if (!(v > 0)) return 0;
  if (v >= 0xffff) return 0xffff;
  return static_cast<uint16_t>(static_cast<int32_t>(v));
}

}  // namespace

distrib newDistrib(int32_t dw, int32_t sw) {
  double scale = double(sw) / double(dw);
  double halfWidth = kSupport, argScale = 1.0;
  if (scale > 1) {
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  distrib d;
  d.sources.resize(size_t(dw));
  for (int32_t k = 0; k < dw; ++k) {
    double center = (double(k) + 0.5) * scale - 0.5;
    auto i = int32_t(std::floor(center - halfWidth));
    if (i < 0) i = 0;
    auto j = int32_t(std::ceil(center + halfWidth));
    if (j > sw) j = std::max(sw, i);
    double total = 0;
    auto lo = int32_t(d.contribs.size());
    for (int32_t c = i; c < j; ++c) {
      double t = std::abs((center - double(c)) * argScale);
      if (t >= kSupport) continue;
      double w = catmullRom(t);
      if (w == 0) continue;
      total += w;
      d.contribs.push_back({c, w});
    }
    double inv = 1 / total;
    d.sources[size_t(k)] = {i, j, inv, inv / 0xffff, lo, int32_t(d.contribs.size())};
  }
  return d;
}

rowScaler::rowScaler(int32_t sw, int32_t sh, int32_t dw, int32_t dh)
    : sw_(sw),
      dw_(dw),
      dh_(dh),
      h_(newDistrib(dw, sw)),
      v_(newDistrib(dh, sh)),
      out_(size_t(dw) * size_t(dh) * 4) {}

void rowScaler::add(const uint8_t* rgba) {
  // The source row in premultiplied 16-bit colour, once (each pixel feeds several outputs).
  pre_.resize(size_t(sw_) * 4);
  for (int32_t x = 0; x < sw_; ++x) {
    const uint8_t* p = rgba + size_t(x) * 4;
    double* q = &pre_[size_t(x) * 4];
    uint32_t a = uint32_t(p[3]) * 0x101;
    if (p[3] == 0xff) {
      q[0] = double(uint32_t(p[0]) * 0x101);
      q[1] = double(uint32_t(p[1]) * 0x101);
      q[2] = double(uint32_t(p[2]) * 0x101);
    } else {
      q[0] = double(uint32_t(p[0]) * a / 0xff);
      q[1] = double(uint32_t(p[1]) * a / 0xff);
      q[2] = double(uint32_t(p[2]) * a / 0xff);
    }
    q[3] = double(a);
  }
  // Across: weighted into one row of dw pixels.
  std::vector<double> row;
  if (!spare_.empty()) {
    row = std::move(spare_.back());
    spare_.pop_back();
  }
  row.resize(size_t(dw_) * 4);
  for (int32_t dx = 0; dx < dw_; ++dx) {
    const distrib::source& s = h_.sources[size_t(dx)];
    double pr = 0, pg = 0, pb = 0, pa = 0;
    for (int32_t k = s.lo; k < s.hi; ++k) {
      const distrib::contrib& c = h_.contribs[size_t(k)];
      const double* q = &pre_[size_t(c.coord) * 4];
      pr += q[0] * c.weight;
      pg += q[1] * c.weight;
      pb += q[2] * c.weight;
      pa += q[3] * c.weight;
    }
    double* t = &row[size_t(dx) * 4];
    t[0] = pr * s.invTotalWeightFFFF;
    t[1] = pg * s.invTotalWeightFFFF;
    t[2] = pb * s.invTotalWeightFFFF;
    t[3] = pa * s.invTotalWeightFFFF;
  }
  window_.push_back(std::move(row));
  ++added_;
  if (size_t(window_.size()) > peakRows_) peakRows_ = window_.size();

  // Down: every output row whose source rows are all in.
  while (next_ < dh_ && v_.sources[size_t(next_)].j <= added_) {
    emit(next_);
    ++next_;
    // Rows below the next output row's first source row are needed no more.
    int32_t keepFrom = next_ < dh_ ? v_.sources[size_t(next_)].i : added_;
    while (base_ < keepFrom && !window_.empty()) {
      spare_.push_back(std::move(window_.front()));
      window_.pop_front();
      ++base_;
    }
  }
}

void rowScaler::emit(int32_t dy) {
  const distrib::source& s = v_.sources[size_t(dy)];
  // Down: the rows added up one after the other in contrib order (each pixel's sum in the same
  // order as pixel by pixel, but over whole rows at a time).
  acc_.assign(size_t(dw_) * 4, 0.0);
  for (int32_t k = s.lo; k < s.hi; ++k) {
    const distrib::contrib& c = v_.contribs[size_t(k)];
    const double* p = window_[size_t(c.coord - base_)].data();
    const double w = c.weight;
    double* a = acc_.data();
    for (size_t i = 0, n = acc_.size(); i < n; ++i) a[i] += p[i] * w;
  }
  uint8_t* d = &out_[size_t(dy) * size_t(dw_) * 4];
  for (int32_t dx = 0; dx < dw_; ++dx) {
    const double* a = &acc_[size_t(dx) * 4];
    // Premultiplied colour can't exceed its alpha.
    double pa = a[3];
    double pr = std::min(a[0], pa), pg = std::min(a[1], pa), pb = std::min(a[2], pa);
    d[0] = uint8_t(ftou(pr * s.invTotalWeight) >> 8);
    d[1] = uint8_t(ftou(pg * s.invTotalWeight) >> 8);
    d[2] = uint8_t(ftou(pb * s.invTotalWeight) >> 8);
    d[3] = uint8_t(ftou(pa * s.invTotalWeight) >> 8);
    d += 4;
  }
}

namespace {

// libpng reports failures by a long jump back to the setjmp of the function that called into
// it. Every function here that calls libpng sets its own jump point and holds no object with a
// destructor, so the jump skips nothing; what must be freed lives in pngFile, owned by the
// caller.
struct pngFile {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* f = nullptr;
  char err[200] = {};
  ~pngFile() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (f) std::fclose(f);
  }
};

void onPngError(png_structp png, png_const_charp msg) {
  auto* pf = static_cast<pngFile*>(png_get_error_ptr(png));
  std::snprintf(pf->err, sizeof pf->err, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}
void onPngWarning(png_structp, png_const_charp) {}

struct pngHeader {
  uint32_t width = 0, height = 0;
  int passes = 1;
};

// Reads the header and sets the transforms that give 8-bit RGBA rows.
bool readHeader(pngFile& pf, pngHeader& h) {
  if (setjmp(png_jmpbuf(pf.png))) return false;
  png_init_io(pf.png, pf.f);
  png_set_user_limits(pf.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(pf.png, kMaxChunkBytes);
  png_read_info(pf.png, pf.info);
  h.width = png_get_image_width(pf.png, pf.info);
  h.height = png_get_image_height(pf.png, pf.info);
  if (h.width > uint32_t(kShotMaxSide) || h.height > uint32_t(kShotMaxSide)) return true;
  int color = png_get_color_type(pf.png, pf.info);
  int depth = png_get_bit_depth(pf.png, pf.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(pf.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(pf.png);
  if (png_get_valid(pf.png, pf.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(pf.png);
  if (depth == 16) png_set_scale_16(pf.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(pf.png);
  // Opaque images get an alpha of 255 (an image whose tRNS became alpha has one already).
  png_set_add_alpha(pf.png, 0xff, PNG_FILLER_AFTER);
  h.passes = png_set_interlace_handling(pf.png);
  png_read_update_info(pf.png, pf.info);
  if (png_get_rowbytes(pf.png, pf.info) != size_t(h.width) * 4) {
    std::snprintf(pf.err, sizeof pf.err, "unexpected row layout");
    return false;
  }
  return true;
}

bool readRow(pngFile& pf, png_bytep row) {
  if (setjmp(png_jmpbuf(pf.png))) return false;
  png_read_row(pf.png, row, nullptr);
  return true;
}

base::Error pngError(const pngFile& pf) { return base::Errorf("png: {}", pf.err); }

// Opens the shot name in folder for reading under the link rule: a regular file of the player's
// (a FIFO or device named like a screenshot never blocks us).
base::Result<FILE*> openRegular(const base::Folder& folder, const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(base::UniqueFd fd, folder.OpenFile(name));
  const std::string path = folder.PathOf(name);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd.get(), "rb");
  if (!f) return base::Fail(base::SysError("open " + path, errno));
  fd.release();  // the FILE closes it now
  return f;
}

int64_t edge(double frac, uint32_t size) {
  return base::ToInt64Trunc(frac * double(size)).value_or(0);
}

}  // namespace

base::Result<cropPlan> planCrop(uint32_t w, uint32_t h, const posterShot& shot) {
  if (w > uint32_t(kShotMaxSide) || h > uint32_t(kShotMaxSide))
    return base::Fail(unusable("screenshot too large"));
  int64_t x1 = edge(shot.L, w), x2 = edge(shot.R, w);
  int64_t y1 = edge(shot.T0, h), y2 = edge(shot.B, h);
  int64_t left = std::clamp<int64_t>(std::min(x1, x2), 0, w);
  int64_t right = std::clamp<int64_t>(std::max(x1, x2), 0, w);
  int64_t top = std::clamp<int64_t>(std::min(y1, y2), 0, h);
  int64_t bottom = std::clamp<int64_t>(std::max(y1, y2), 0, h);
  cropPlan p;
  p.x = int32_t(left);
  p.y = int32_t(top);
  p.w = int32_t(right - left);
  p.h = int32_t(bottom - top);
  if (p.w < 120 || p.h < 90)
    return base::Fail(unusable("the model is too small in the screenshot"));
  double ratio = double(p.w) / double(p.h);
  if (ratio < 1.15 || ratio > 1.55)
    return base::Fail(unusable("the picture's box isn't the addon's studio"));
  p.outW = p.w;
  p.outH = p.h;
  if (p.w > kPosterWidth) {
    p.outW = kPosterWidth;
    p.outH = int32_t(int64_t(p.h) * kPosterWidth / p.w);
  }
  return p;
}

base::Result<std::vector<uint8_t>> cropPixels(const std::string& path, const posterShot& shot,
                                              cropPlan* planOut, size_t* peakRows) {
  OSTREL_ASSIGN_OR_RETURN(base::Folder folder, base::Folder::Open(base::DirName(path)));
  return cropPixels(folder, path.substr(path.rfind('/') + 1), shot, planOut, peakRows);
}

base::Result<std::vector<uint8_t>> cropPixels(const base::Folder& folder, const std::string& name,
                                              const posterShot& shot, cropPlan* planOut,
                                              size_t* peakRows) {
  pngFile pf;
  OSTREL_ASSIGN_OR_RETURN(pf.f, openRegular(folder, name));
  pf.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &pf, onPngError, onPngWarning);
  if (!pf.png) return base::Failf("png: out of memory");
  pf.info = png_create_info_struct(pf.png);
  if (!pf.info) return base::Failf("png: out of memory");
  pngHeader h;
  if (!readHeader(pf, h)) return base::Fail(pngError(pf));
  OSTREL_ASSIGN_OR_RETURN(cropPlan plan, planCrop(h.width, h.height, shot));
  if (planOut) *planOut = plan;

  rowScaler scaler(plan.w, plan.h, plan.outW, plan.outH);
  const size_t rowBytes = size_t(h.width) * 4;
  std::vector<uint8_t> scratch(rowBytes);
  const int64_t lastRow = int64_t(plan.y) + plan.h;  // exclusive
  if (h.passes == 1) {
    for (int64_t y = 0; y < lastRow; ++y) {
      if (!readRow(pf, scratch.data())) return base::Fail(pngError(pf));
      if (y >= plan.y) scaler.add(scratch.data() + size_t(plan.x) * 4);
    }
  } else {
    // Each pass fills in more pixels of every row: the box's rows are held whole to the end.
    if (uint64_t(plan.h) * rowBytes > kMaxInterlacedHold)
      return base::Fail(unusable("screenshot too large"));
    std::vector<uint8_t> held(size_t(plan.h) * rowBytes);
    for (int pass = 0; pass < h.passes; ++pass)
      for (int64_t y = 0; y < int64_t(h.height); ++y) {
        bool in = y >= plan.y && y < lastRow;
        uint8_t* row = in ? &held[size_t(y - plan.y) * rowBytes] : scratch.data();
        if (!readRow(pf, row)) return base::Fail(pngError(pf));
      }
    for (int32_t y = 0; y < plan.h; ++y)
      scaler.add(&held[size_t(y) * rowBytes + size_t(plan.x) * 4]);
  }
  if (peakRows) *peakRows = scaler.peakRows();
  return scaler.take();
}

base::Result<std::string> encodeJPEG(const std::vector<uint8_t>& rgba, int32_t w, int32_t h,
                                     int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return base::Failf("jpeg: {}", tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_420, quality, 0);
  std::string out;
  std::optional<base::Error> err;
  if (rc != 0)
    err = base::Errorf("jpeg: {}", tjGetErrorStr2(tj));
  else
    out.assign(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  if (err) return base::Fail(*err);
  return out;
}

base::Result<std::string> cropShot(const base::Folder& folder, const std::string& name,
                                   const posterShot& shot) {
  cropPlan plan;
  OSTREL_ASSIGN_OR_RETURN(std::vector<uint8_t> pixels, cropPixels(folder, name, shot, &plan));
  return encodeJPEG(pixels, plan.outW, plan.outH, kPosterQuality);
}

base::Result<std::string> cropShot(const std::string& path, const posterShot& shot) {
  OSTREL_ASSIGN_OR_RETURN(base::Folder folder, base::Folder::Open(base::DirName(path)));
  return cropShot(folder, path.substr(path.rfind('/') + 1), shot);
}

}  // namespace ostrel::desktop::detail
