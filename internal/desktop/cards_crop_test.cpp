// The poster crop: where the box falls, its size checks, the Catmull-Rom scaling against a
// direct computation of the filter, every PNG form the game could write, and the JPEG out.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/desktop/cards_crop_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_testing.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop::detail {
namespace {

using testkit::Form;
using testkit::Pixels;
using testkit::RGBA;
using testkit::writePNG;

posterShot box(double l, double top, double r, double b) {
  return posterShot{1700000000, "Bob Aggra", l, top, r, b};
}

// Four colours, one per quadrant of the w x h image, with a ramp along x inside each.
Pixels quadrants(int w, int h) {
  return [w, h](int x, int y) {
    bool right = x >= w / 2, low = y >= h / 2;
    uint8_t ramp = uint8_t(x % 200);
    if (!right && !low) return RGBA{200, ramp, 10, 255};
    if (right && !low) return RGBA{10, 200, ramp, 255};
    if (!right && low) return RGBA{ramp, 10, 200, 255};
    return RGBA{250, 250, ramp, 255};
  };
}

TEST(PosterCrop, PlanTakesTheBoxAndChecksIt) {
  struct Case {
    uint32_t w, h;
    posterShot shot;
    int32_t x, y, cw, ch, ow, oh;
    const char* err;
  };
  const Case cases[] = {
      // 1500 x 1100 becomes 1200 x 880.
      {2000, 2200, box(0.125, 0.25, 0.875, 0.75), 250, 550, 1500, 1100, 1200, 880, nullptr},
      // Edges given right to left are put in order.
      {2000, 2200, box(0.875, 0.75, 0.125, 0.25), 250, 550, 1500, 1100, 1200, 880, nullptr},
      {1000, 1000, box(0.2, 0.2, 0.8, 0.8), 0, 0, 0, 0, 0, 0,
       "the picture's box isn't the addon's studio"},
      {1000, 1000, box(0.3, 0.3, 0.419, 0.4), 0, 0, 0, 0, 0, 0,
       "the model is too small in the screenshot"},
      {8193, 100, box(0.3, 0.2, 0.7, 0.8), 0, 0, 0, 0, 0, 0, "screenshot too large"},
      {100, 8193, box(0.3, 0.2, 0.7, 0.8), 0, 0, 0, 0, 0, 0, "screenshot too large"},
      // Ratio bounds, both included: 1150 / 1000 and 1550 / 1000; 1149 / 1000 is out.
      {2300, 2000, box(0.0, 0.25, 0.5, 0.75), 0, 500, 1150, 1000, 1150, 1000, nullptr},
      {3100, 2000, box(0.5, 0.25, 1.0, 0.75), 1550, 500, 1550, 1000, 1200, 774, nullptr},
      {2298, 2000, box(0.0, 0.25, 0.5, 0.75), 0, 0, 0, 0, 0, 0,
       "the picture's box isn't the addon's studio"},
      // Narrower than 120 or lower than 90.
      {1190, 1000, box(0.0, 0.0, 0.1, 0.09), 0, 0, 0, 0, 0, 0,
       "the model is too small in the screenshot"},
      {1200, 890, box(0.0, 0.0, 0.1, 0.1), 0, 0, 0, 0, 0, 0,
       "the model is too small in the screenshot"},
      {1200, 900, box(0.0, 0.0, 0.1, 0.1), 0, 0, 120, 90, 120, 90, nullptr},
  };
  for (const Case& c : cases) {
    auto p = planCrop(c.w, c.h, c.shot);
    if (c.err) {
      ASSERT_FALSE(p) << c.err;
      EXPECT_EQ(p.error().Text(), c.err);
      EXPECT_TRUE(base::Is(p.error(), ErrShotUnusable));
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->x, c.x);
    EXPECT_EQ(p->y, c.y);
    EXPECT_EQ(p->w, c.cw);
    EXPECT_EQ(p->h, c.ch);
    EXPECT_EQ(p->outW, c.ow);
    EXPECT_EQ(p->outH, c.oh);
  }
  auto wide = planCrop(1550, 1000, box(0, 0, 1, 1));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->outW, 1200);
  EXPECT_EQ(wide->outH, 1000 * 1200 / 1550);
}

// A box no wider than 1200 is copied pixel for pixel (the filter at the same size is the
// identity).
TEST(PosterCrop, ABoxAtItsOwnSizeIsCopiedExactly) {
  testsupport::TempDir tmp;
  const int w = 1000, h = 800;
  const std::string path = tmp.Join("shot.png");
  Pixels px = quadrants(w, h);
  writePNG(path, w, h, px);
  cropPlan plan;
  auto got = cropPixels(path, box(0.2, 0.2, 0.8, 0.8), &plan);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(plan.outW, 600);
  ASSERT_EQ(plan.outH, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 600; ++x) {
      RGBA want = px(200 + x, 160 + y);
      const uint8_t* p = &(*got)[(size_t(y) * 600 + size_t(x)) * 4];
      ASSERT_EQ(p[0], want.r) << x << "," << y;
      ASSERT_EQ(p[1], want.g) << x << "," << y;
      ASSERT_EQ(p[2], want.b) << x << "," << y;
      ASSERT_EQ(p[3], 255);
    }
}

// The filter computed directly: each output pixel as the weighted sum over the source pixels
// within the broadened support, weights the product of the two axes' Catmull-Rom values,
// normalised by their sum, in straight 8-bit units.
double kernel(double t) {
  t = std::abs(t);
  if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
  if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
  return 0;
}

std::vector<double> weights(int d, int dn, int sn, int& first) {
  double scale = double(sn) / dn, support = scale > 1 ? 2 * scale : 2;
  double center = (d + 0.5) * scale - 0.5;
  first = std::max(0, int(std::floor(center - support)));
  int last = std::min(sn, int(std::ceil(center + support)));
  std::vector<double> w;
  for (int s = first; s < last; ++s) w.push_back(kernel((center - s) / (scale > 1 ? scale : 1)));
  return w;
}

TEST(PosterCrop, ScalingMatchesTheFilterComputedDirectly) {
  testsupport::TempDir tmp;
  const int w = 2000, h = 2200;
  const std::string path = tmp.Join("big.png");
  // A smooth field with a sharp edge, so that both the averaging and the overshoot show.
  Pixels px = [](int x, int y) {
    uint8_t r = uint8_t((x * 7 + y * 3) % 256);
    uint8_t g = uint8_t(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
    uint8_t b = x > 1000 ? 230 : 20;
    return RGBA{r, g, b, 255};
  };
  writePNG(path, w, h, px);
  cropPlan plan;
  size_t peak = 0;
  auto got = cropPixels(path, box(0.125, 0.25, 0.875, 0.75), &plan, &peak);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(plan.outW, 1200);
  ASSERT_EQ(plan.outH, 880);
  // Only a few scaled rows are held at once (the support, broadened by 1.25, spans ~11 rows).
  EXPECT_LE(peak, 12u);

  int maxDiff = 0;
  for (int dy = 0; dy < 880; dy += 37)
    for (int dx = 0; dx < 1200; dx += 29) {
      int fx = 0, fy = 0;
      std::vector<double> wx = weights(dx, 1200, 1500, fx), wy = weights(dy, 880, 1100, fy);
      double sum[3] = {0, 0, 0}, total = 0;
      for (size_t j = 0; j < wy.size(); ++j)
        for (size_t i = 0; i < wx.size(); ++i) {
          double wgt = wx[i] * wy[j];
          RGBA p = px(250 + fx + int(i), 550 + fy + int(j));
          sum[0] += wgt * p.r, sum[1] += wgt * p.g, sum[2] += wgt * p.b;
          total += wgt;
        }
      const uint8_t* p = &(*got)[(size_t(dy) * 1200 + size_t(dx)) * 4];
      for (int c = 0; c < 3; ++c) {
        double want = std::clamp(sum[c] / total, 0.0, 255.0);
        maxDiff = std::max(maxDiff, int(std::abs(double(p[c]) - want) + 0.999));
      }
      ASSERT_EQ(p[3], 255);
    }
  // 16-bit work rounded to 8 bits at the end: within one step of the exact value.
  EXPECT_LE(maxDiff, 1);
}

// Every form of PNG gives the same poster as plain 8-bit RGB.
TEST(PosterCrop, EveryPNGFormGivesTheSamePoster) {
  testsupport::TempDir tmp;
  const int w = 640, h = 480;
  // Few colours (for the palette), grey where the grey form is written.
  auto make = [](bool grey) -> Pixels {
    return [grey](int x, int y) {
      uint8_t v = uint8_t(((x / 16) * 37 + (y / 16) * 11) % 200 + 20);
      if (grey) return RGBA{v, v, v, 255};
      return RGBA{v, uint8_t(255 - v), uint8_t(v / 2), 255};
    };
  };
  const posterShot studio = box(0.2, 0.2, 0.8, 0.8);  // 384 x 288: 1.333
  for (bool grey : {false, true}) {
    std::string base = tmp.Join(grey ? "grey-rgb.png" : "rgb.png");
    writePNG(base, w, h, make(grey));
    auto want = cropPixels(base, studio);
    ASSERT_TRUE(want) << want.error().Text();
    std::vector<Form> forms{Form::RGBA8, Form::Palette, Form::RGB16, Form::Interlaced};
    if (grey) forms.push_back(Form::Gray);
    for (Form f : forms) {
      std::string path = tmp.Join("form" + std::to_string(int(f)) + (grey ? "g" : "") + ".png");
      writePNG(path, w, h, make(grey), f);
      auto got = cropPixels(path, studio);
      ASSERT_TRUE(got) << int(f) << ": " << got.error().Text();
      EXPECT_TRUE(*got == *want) << "form " << int(f) << (grey ? " grey" : "");
    }
  }
}

// Colour is scaled premultiplied: a transparent pixel adds nothing to its neighbours' colour.
TEST(PosterCrop, TransparencyIsPremultiplied) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("alpha.png");
  writePNG(
      path, 400, 300,
      [](int x, int) { return x % 2 ? RGBA{255, 255, 255, 0} : RGBA{200, 100, 50, 128}; },
      Form::RGBA8);
  auto got = cropPixels(path, box(0.1, 0.1, 0.9, 0.9));
  ASSERT_TRUE(got) << got.error().Text();
  const uint8_t* p = &(*got)[(size_t(100) * 320 + 100) * 4];
  // At the same size the pixel is copied: 200 * 128 / 255 in premultiplied form.
  EXPECT_NEAR(p[0], 100, 1);
  EXPECT_NEAR(p[1], 50, 1);
  EXPECT_NEAR(p[3], 128, 1);
  EXPECT_EQ(p[4 + 0], 0);  // the transparent white next to it stays transparent, colourless
  EXPECT_EQ(p[4 + 3], 0);
}

// A PNG written by an encoder of its own (Python's zlib, no libpng) decodes to its pixels.
TEST(PosterCrop, APNGFromAnotherEncoderDecodes) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("py.png");
  const std::string script = tmp.Join("png.py");
  testsupport::WriteFile(script, R"(import struct, sys, zlib
w, h = 300, 240
raw = b''.join(b'\x00' + bytes(v for x in range(w) for v in ((x * 3) % 256, (y * 5) % 256, 77))
               for y in range(h))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)");
  std::string cmd = "python3 " + script + " " + path;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 is not at hand";
  auto got = cropPixels(path, box(0.1, 0.1, 0.9, 0.9));  // 240 x 192
  ASSERT_TRUE(got) << got.error().Text();
  for (int y : {0, 50, 191})
    for (int x : {0, 120, 239}) {
      const uint8_t* p = &(*got)[(size_t(y) * 240 + size_t(x)) * 4];
      EXPECT_EQ(p[0], ((x + 30) * 3) % 256);
      EXPECT_EQ(p[1], ((y + 24) * 5) % 256);
      EXPECT_EQ(p[2], 77);
    }
}

// Broken files are errors that may pass (not ErrShotUnusable): a file cut short while the game
// writes it, a file that is no PNG, a missing one.
TEST(PosterCrop, ReadFailuresMayPass) {
  testsupport::TempDir tmp;
  const std::string full = tmp.Join("full.png");
  writePNG(full, 1000, 800, quadrants(1000, 800));
  std::string bytes = testsupport::ReadFile(full);
  for (size_t cut : {size_t(20), size_t(60), bytes.size() / 2}) {
    const std::string path = tmp.Join("cut" + std::to_string(cut) + ".png");
    testsupport::WriteFile(path, bytes.substr(0, cut));
    auto got = cropShot(path, box(0.2, 0.2, 0.8, 0.8));
    ASSERT_FALSE(got) << cut;
    EXPECT_FALSE(base::Is(got.error(), ErrShotUnusable)) << got.error().Text();
  }
  testsupport::WriteFile(tmp.Join("junk.png"), "not a picture at all");
  auto junk = cropShot(tmp.Join("junk.png"), box(0.2, 0.2, 0.8, 0.8));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Text().starts_with("png: ")) << junk.error().Text();
  EXPECT_FALSE(base::Is(junk.error(), ErrShotUnusable));
  EXPECT_FALSE(cropShot(tmp.Join("none.png"), box(0.2, 0.2, 0.8, 0.8)));
  // The header alone tells a screenshot too large; nothing more is decoded.
  const std::string huge = tmp.Join("huge.png");
  writePNG(huge, 8200, 2, [](int, int) { return RGBA{1, 2, 3, 255}; });
  auto big = cropShot(huge, box(0.2, 0.2, 0.8, 0.8));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "screenshot too large");
  EXPECT_TRUE(base::Is(big.error(), ErrShotUnusable));
}

// The JPEG out: its size, and its colours where the quadrants are plain.
TEST(PosterCrop, CropShotEncodesAJPEG) {
  testsupport::TempDir tmp;
  const int w = 2000, h = 2200;
  const std::string path = tmp.Join("shot.png");
  writePNG(path, w, h, [&](int x, int y) {
    bool right = x >= w / 2, low = y >= h / 2;
    if (!right && !low) return RGBA{200, 30, 30, 255};
    if (right && !low) return RGBA{30, 200, 30, 255};
    if (!right && low) return RGBA{30, 30, 200, 255};
    return RGBA{240, 240, 240, 255};
  });
  auto jpeg = cropShot(path, box(0.125, 0.25, 0.875, 0.75));
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(uint8_t((*jpeg)[0]), 0xFF);
  EXPECT_EQ(uint8_t((*jpeg)[1]), 0xD8);

  tjhandle tj = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()),
                                jpeg->size(), &jw, &jh, &sub, &space),
            0);
  EXPECT_EQ(jw, 1200);
  EXPECT_EQ(jh, 880);
  std::vector<unsigned char> rgb(size_t(jw) * jh * 3);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(),
                          rgb.data(), jw, 0, jh, TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  struct Spot {
    int x, y;
    RGBA want;
  };
  for (Spot s : {Spot{300, 220, {200, 30, 30, 255}}, Spot{900, 220, {30, 200, 30, 255}},
                 Spot{300, 660, {30, 30, 200, 255}}, Spot{900, 660, {240, 240, 240, 255}}}) {
    const unsigned char* p = &rgb[(size_t(s.y) * jw + s.x) * 3];
    EXPECT_NEAR(p[0], s.want.r, 4) << s.x << "," << s.y;
    EXPECT_NEAR(p[1], s.want.g, 4) << s.x << "," << s.y;
    EXPECT_NEAR(p[2], s.want.b, 4) << s.x << "," << s.y;
  }
}

}  // namespace
}  // namespace ostrel::desktop::detail
