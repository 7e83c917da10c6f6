// Test helpers for calling cards and posters: a card's picks as the link addon saves them, and PNG
// screenshots written with libpng's writer in the forms the game (or any other program) could
// give them.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/luasv/luasv.h"

namespace ostrel::desktop::testkit {

struct RGBA {
  uint8_t r, g, b, a;
};
using Pixels = std::function<RGBA(int x, int y)>;

enum class Form { RGB, RGBA8, Gray, Palette, RGB16, Interlaced };

// Writes a PNG with libpng's writer in the given form.
inline void writePNG(const std::string& path, int w, int h, const Pixels& px,
                     Form form = Form::RGB) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  int color = PNG_COLOR_TYPE_RGB, depth = 8, channels = 3;
  switch (form) {
    case Form::RGBA8:
      color = PNG_COLOR_TYPE_RGBA, channels = 4;
      break;
    case Form::Gray:
      color = PNG_COLOR_TYPE_GRAY, channels = 1;
      break;
    case Form::Palette:
      color = PNG_COLOR_TYPE_PALETTE, channels = 1;
      break;
    case Form::RGB16:
      depth = 16, channels = 6;
      break;
    default:
      break;
  }
  png_set_IHDR(png, info, uint32_t(w), uint32_t(h), depth, color,
               form == Form::Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette: the colours of the image, at most 256, in order of first sight.
  std::vector<png_color> palette;
  std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t(w) * channels));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGBA p = px(x, y);
      uint8_t* d = &rows[size_t(y)][size_t(x) * channels];
      switch (form) {
        case Form::RGBA8:
          d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
          break;
        case Form::Gray:
          d[0] = p.r;
          break;
        case Form::Palette: {
          size_t i = 0;
          while (i < palette.size() &&
                 !(palette[i].red == p.r && palette[i].green == p.g && palette[i].blue == p.b))
            ++i;
          if (i == palette.size()) palette.push_back({p.r, p.g, p.b});
          ASSERT_LT(i, 256u);
          d[0] = uint8_t(i);
          break;
        }
        case Form::RGB16:
          for (int c = 0; c < 3; ++c) d[c * 2] = d[c * 2 + 1] = (&p.r)[c];
          break;
        default:
          d[0] = p.r, d[1] = p.g, d[2] = p.b;
          break;
      }
    }
  if (form == Form::Palette) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// The picks of a calling card saved at t (the link addon's card entry), on the given plate.
inline luasv::TablePtr CardPick(int64_t t, const std::string& plate = "gold") {
  luasv::TablePtr p = luasv::NewTable();
  p->Set("t", t);
  p->Set("p", plate);
  p->Set("b", "thin");
  p->Set("e", "wolf");
  p->Set("g", "night");
  p->Set("s1", "hk");
  p->Set("s2", "kills");
  p->Set("s3", "duels");
  return p;
}

}  // namespace ostrel::desktop::testkit
