// Times the poster crop of one screenshot, as the sync pass makes it: the PNG decoded up to the
// box's last row, the box scaled to 1200 pixels wide, the JPEG encoded.
//
//   poster_bench [RUNS] [WIDTH HEIGHT]
//
// RUNS (default 15) crops of one WIDTH x HEIGHT screenshot (default 3840 x 2160), written first
// row by row (zlib level 6, like most screenshot writers; smooth colour with noise, so that it
// compresses as a game scene does) into a temporary folder. The box is the addon's studio box
// of 0.4 x 0.6 of the screen. Prints the file's size, the median and the largest time of one
// crop, the time of each step of the first crop, the scaler's most rows held and the process's
// peak resident memory (the writer keeps one row, so the peak is the crop's).
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/desktop/cards_crop_internal.h"
#include "internal/desktop/cards_internal.h"

namespace {

using namespace ostrel::desktop::detail;
using clk = std::chrono::steady_clock;

bool writeShot(const std::string& path, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(w) * 3);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int n = int(rng() % 9) - 4;
      row[size_t(x) * 3 + 0] = uint8_t(std::clamp(x * 255 / w + n, 0, 255));
      row[size_t(x) * 3 + 1] = uint8_t(std::clamp(y * 255 / h + n, 0, 255));
      row[size_t(x) * 3 + 2] = uint8_t(std::clamp(((x / 40 + y / 40) % 2) * 120 + 60 + n, 0, 255));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  int w = argc > 3 ? std::atoi(argv[2]) : 3840, h = argc > 3 ? std::atoi(argv[3]) : 2160;
  if (runs < 1 || w < 1 || h < 1) {
    std::fprintf(stderr, "usage: poster_bench [RUNS] [WIDTH HEIGHT]\n");
    return 2;
  }
  char dir[] = "/tmp/poster-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/WoWScrnShot_121526_101500.png";
  if (!writeShot(path, w, h)) {
    std::fprintf(stderr, "poster_bench: can't write %s\n", path.c_str());
    return 1;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fclose(f);

  const posterShot shot{1700000000, "Bob Aggra", 0.3, 0.2, 0.7, 0.8};
  // The steps of one crop, apart.
  cropPlan plan;
  size_t peakRows = 0;
  auto t0 = clk::now();
  auto pixels = cropPixels(path, shot, &plan, &peakRows);
  auto t1 = clk::now();
  if (!pixels) {
    std::fprintf(stderr, "poster_bench: %s\n", pixels.error().Text().c_str());
    return 1;
  }
  auto jpeg = encodeJPEG(*pixels, plan.outW, plan.outH, kPosterQuality);
  auto t2 = clk::now();
  if (!jpeg) return 1;

  // The scaler alone, on rows already in memory.
  std::vector<uint8_t> src(size_t(plan.w) * 4, 128);
  auto s0 = clk::now();
  rowScaler scaler(plan.w, plan.h, plan.outW, plan.outH);
  for (int32_t y = 0; y < plan.h; ++y) scaler.add(src.data());
  auto s1 = clk::now();

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto a = clk::now();
    auto out = cropShot(path, shot);
    auto b = clk::now();
    if (!out) return 1;
    times.push_back(ms(b - a));
  }
  std::sort(times.begin(), times.end());
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("screenshot %dx%d, %ld bytes; box %dx%d at %d,%d; poster %dx%d, jpeg %zu bytes\n", w,
              h, size, plan.w, plan.h, plan.x, plan.y, plan.outW, plan.outH, jpeg->size());
  std::printf("first crop: decode+scale %.1f ms, jpeg %.1f ms; scaled rows held at most %zu\n",
              ms(t1 - t0), ms(t2 - t1), peakRows);
  std::printf("scaling alone %.1f ms\n", ms(s1 - s0));
  std::printf("cropShot over %d runs: median %.1f ms, max %.1f ms\n", runs, times[times.size() / 2],
              times.back());
  std::printf("peak resident memory %.1f MB\n", double(ru.ru_maxrss) / 1024.0);
  std::remove(path.c_str());
  rmdir(dir);
  return 0;
}
