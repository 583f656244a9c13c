// SPDX-License-Identifier: MIT
// Draws the module's 40 x 40 icon and writes it as the XPM lines of vornel_xpm:
// a strip of film with a glowing ball in the frame and, behind it, the fading echoes that the
// filter leaves of a moving object. The drawing is rendered with 4 x 4 supersampling and then
// reduced by median cut to exactly 429 distinct colours, all of them used, plus "None" for
// the transparent corners.
//
//   make_icon              writes the lines (as C string literals) to standard output
//   make_icon --check FILE exits 0 when FILE holds exactly what make_icon writes
//
// Only + - * / and sqrt are used, so the output is the same on every IEEE machine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 40;
constexpr int kColours = 429;

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
double smoothstep(double e0, double e1, double x) {
  const double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

// Signed distance to a rounded rectangle centred at (cx, cy) with half sizes hx, hy.
double rounded_box(double x, double y, double cx, double cy, double hx, double hy, double radius) {
  const double qx = std::fabs(x - cx) - (hx - radius);
  const double qy = std::fabs(y - cy) - (hy - radius);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

// The tile's outline: everything outside it is transparent.
bool inside_tile(double x, double y) { return rounded_box(x, y, 20, 20, 20, 20, 5) <= 0; }

// The colour of the drawing at a point of the tile.
Rgb shade(double x, double y) {
  // Film strip: dark bands at top and bottom with rounded sprocket holes.
  const Rgb band = mix(Rgb{0.10, 0.09, 0.13}, Rgb{0.16, 0.14, 0.20}, x / kSize);
  const bool top = y<6.5, bottom = y> 33.5;
  if (top || bottom) {
    const double hy = top ? 3.25 : 36.75;
    const double hx = 3.5 + 6.0 * std::floor((x - 0.5) / 6.0);
    const double hole = rounded_box(x, y, hx + 2.0, hy, 1.5, 1.25, 0.6);
    return mix(band, Rgb{0.78, 0.76, 0.70}, 1 - smoothstep(-0.3, 0.3, hole));
  }
  // The frame: a night-blue to violet gradient with a soft glow where the ball is.
  Rgb c = mix(Rgb{0.09, 0.15, 0.36}, Rgb{0.27, 0.12, 0.38}, (y - 6.5) / 27.0);
  c = mix(c, Rgb{0.12, 0.20, 0.42}, 0.35 * x / kSize);
  const double gx = x - 30.0, gy = y - 20.0;
  c = mix(c, Rgb{0.55, 0.30, 0.20}, 0.35 * (1 - smoothstep(0, 14, std::sqrt(gx * gx + gy * gy))));
  // Echoes of the ball, older ones further left and fainter, smeared along the motion.
  const double echo_x[] = {8.0, 13.0, 18.5, 24.0};
  const double echo_a[] = {0.14, 0.26, 0.42, 0.62};
  for (int i = 0; i < 4; ++i) {
    const double dx = (x - echo_x[i]) / 1.35, dy = y - 20.0;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double a = echo_a[i] * (1 - smoothstep(4.2, 6.0, d));
    c = mix(c, mix(Rgb{0.95, 0.55, 0.20}, Rgb{0.85, 0.25, 0.30}, d / 6.0), a);
  }
  // The ball itself, lit from the upper left.
  const double bx = x - 30.0, by = y - 20.0;
  const double d = std::sqrt(bx * bx + by * by);
  const double edge = 1 - smoothstep(5.0, 5.8, d);
  if (edge > 0) {
    const double hx = x - 28.2, hy = y - 18.0;
    const double light = 1 - clamp01(std::sqrt(hx * hx + hy * hy) / 7.5);
    Rgb ball = mix(Rgb{0.70, 0.12, 0.10}, Rgb{1.00, 0.62, 0.16}, light);
    ball = mix(ball, Rgb{1.00, 0.97, 0.85}, smoothstep(0.72, 1.0, light));
    c = mix(c, ball, edge);
  }
  // A thin bright frame line inside the strip.
  const double line = std::fabs(rounded_box(x, y, 20, 20, 18.5, 13.0, 1.5));
  return mix(c, Rgb{0.62, 0.66, 0.86}, 0.55 * (1 - smoothstep(0.25, 0.7, line)));
}

using Colour = std::array<int, 3>;

struct Pixel {
  bool transparent;
  Colour colour;
};

std::vector<Pixel> render() {
  std::vector<Pixel> pixels;
  for (int py = 0; py < kSize; ++py)
    for (int px = 0; px < kSize; ++px) {
      if (!inside_tile(px + 0.5, py + 0.5)) {
        pixels.push_back({true, {0, 0, 0}});
        continue;
      }
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const Rgb c = shade(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4);
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      auto to8 = [](double v) { return static_cast<int>(clamp01(v / 16) * 255 + 0.5); };
      pixels.push_back({false, {to8(sum.r), to8(sum.g), to8(sum.b)}});
    }
  return pixels;
}

// Median cut: splits the box with the widest channel range (among boxes holding two colours
// or more) at the pixel-weighted median of that channel, until there are `count` boxes.
std::vector<std::vector<std::pair<Colour, int>>> median_cut(const std::map<Colour, int>& histogram, int count) {
  std::vector<std::vector<std::pair<Colour, int>>> boxes(1, {histogram.begin(), histogram.end()});
  auto widest = [](const std::vector<std::pair<Colour, int>>& box, int* channel) {
    int best = -1;
    for (int ch = 0; ch < 3; ++ch) {
      int lo = 255, hi = 0;
      for (const auto& [c, n] : box) lo = std::min(lo, c[ch]), hi = std::max(hi, c[ch]);
      if (hi - lo > best) best = hi - lo, *channel = ch;
    }
    return best;
  };
  while (static_cast<int>(boxes.size()) < count) {
    int pick = -1, pick_channel = 0, pick_range = -1;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].size() < 2) continue;
      int ch = 0;
      const int range = widest(boxes[i], &ch);
      if (range > pick_range) pick = static_cast<int>(i), pick_range = range, pick_channel = ch;
    }
    if (pick < 0) break;
    auto& box = boxes[pick];
    std::sort(box.begin(), box.end(), [&](const auto& a, const auto& b) {
      return a.first[pick_channel] != b.first[pick_channel] ? a.first[pick_channel] < b.first[pick_channel]
                                                            : a.first < b.first;
    });
    long total = 0;
    for (const auto& e : box) total += e.second;
    long acc = 0;
    size_t cut = 1;
    for (size_t i = 0; i + 1 < box.size(); ++i) {
      acc += box[i].second;
      cut = i + 1;
      if (2 * acc >= total) break;
    }
    std::vector<std::pair<Colour, int>> upper(box.begin() + static_cast<long>(cut), box.end());
    box.resize(cut);
    boxes.push_back(std::move(upper));
  }
  return boxes;
}

std::string key(int index) {
  static const std::string alphabet =
      ".#+@$%&*=-;:>,<'!~^/()_[]{}|0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return std::string(1, alphabet[index % alphabet.size()]) + alphabet[index / alphabet.size()];
}

std::string hex(const Colour& c) {
  char s[8];
  std::snprintf(s, sizeof s, "#%02X%02X%02X", c[0], c[1], c[2]);
  return s;
}

// The XPM lines of the icon, or an empty list when the drawing has too few colours.
std::vector<std::string> icon_lines() {
  const std::vector<Pixel> pixels = render();
  std::map<Colour, int> histogram;
  for (const Pixel& p : pixels)
    if (!p.transparent) ++histogram[p.colour];
  if (static_cast<int>(histogram.size()) < kColours) return {};

  const auto boxes = median_cut(histogram, kColours);
  std::map<Colour, int> box_of;
  std::vector<Colour> palette;
  std::map<Colour, bool> taken;
  for (size_t i = 0; i < boxes.size(); ++i) {
    double sum[3] = {0, 0, 0};
    long n = 0;
    for (const auto& [c, count] : boxes[i]) {
      for (int ch = 0; ch < 3; ++ch) sum[ch] += static_cast<double>(c[ch]) * count;
      n += count;
      box_of[c] = static_cast<int>(i);
    }
    Colour mean;
    for (int ch = 0; ch < 3; ++ch) mean[ch] = static_cast<int>(sum[ch] / static_cast<double>(n) + 0.5);
    // Rounded means of neighbouring boxes may meet: step the blue channel to a free value.
    for (int step = 1; taken[mean]; ++step) mean[2] = std::clamp(mean[2] + (step % 2 ? step : -step), 0, 255);
    taken[mean] = true;
    palette.push_back(mean);
  }

  std::vector<std::string> lines;
  lines.push_back("40 40 430 2");
  lines.push_back("  \tc None");
  for (int i = 0; i < kColours; ++i) lines.push_back(key(i) + "\tc " + hex(palette[static_cast<size_t>(i)]));
  for (int y = 0; y < kSize; ++y) {
    std::string row;
    for (int x = 0; x < kSize; ++x) {
      const Pixel& p = pixels[static_cast<size_t>(y * kSize + x)];
      row += p.transparent ? std::string("  ") : key(box_of[p.colour]);
    }
    lines.push_back(row);
  }
  return lines;
}

std::string as_c_source(const std::vector<std::string>& lines) {
  std::ostringstream out;
  out << "// SPDX-License-Identifier: MIT\n"
         "// The module's icon as XPM lines. Generated by tools/icon/make_icon.cpp; do not edit:\n"
         "// change the drawing there and regenerate with `make_icon > vornel_xpm.inc`.\n";
  for (const std::string& line : lines) {
    out << '"';
    for (char ch : line) out << (ch == '\t' ? std::string("\\t") : std::string(1, ch));
    out << "\",\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> lines = icon_lines();
  if (lines.empty()) {
    std::fprintf(stderr, "make_icon: the drawing has fewer than %d colours\n", kColours);
    return 1;
  }
  const std::string source = as_c_source(lines);
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "make_icon: cannot read %s\n", argv[2]);
      return 1;
    }
    std::ostringstream have;
    have << in.rdbuf();
    if (have.str() != source) {
      std::fprintf(stderr, "make_icon: %s differs from what make_icon draws; regenerate it\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: make_icon [--check FILE]\n");
    return 2;
  }
  std::fwrite(source.data(), 1, source.size(), stdout);
  return 0;
}
