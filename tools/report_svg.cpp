/*
 * Builds an SVG page as one string: a title, two plots of sieve figures over a shared logarithmic
 * p axis, and summary lines underneath. The helpers append to the same string through a pointer,
 * and SVG paints in document order, so a plot's frame comes first, then its bars and curves, and
 * its legend last. Drawing a frame also settles the vertical scale: the top value it returns is
 * the one the plot's data must be scaled by. Without bins, a short notice takes the place of both
 * plots.
 */
#include "tools/report_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/tool_common.h"

namespace {

// The plot area is 960 - 90 - 40 = 830 wide, and both plots use it, so a given p stands at the
// same x in each.
constexpr double width = 960, left = 90, right = 40, plot_width = width - left - right;
constexpr double plot_height = 250, first_top = 80, second_top = 420;
constexpr const char* removed_colour = "#4a7ab5";
constexpr const char* expected_colour = "#e07b20";

// Whether text is well-formed UTF-8, which an XML document must be.
bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte in lead position, such as 0xA9, matches no case and gives 0.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Refusing length 0 also keeps the loop moving, since i would otherwise not advance; the
    // second test stops a sequence cut off by the end of the text from being read past it.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; k++)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += length;
  }
  return true;
}

std::string escaped(const std::string& text) {
  std::string out;
  // A file name in another encoding keeps its ASCII and loses the rest.
  const bool keep_high = valid_utf8(text);
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 && !keep_high) {
      out += '?';
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The cast matters where char is signed: a kept UTF-8 byte such as 0xC3 would be negative
      // there, compare below 0x20 and come out as '?'.
      default:
        // Control bytes are not allowed in XML at all.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

// Takes raw text and escapes it here, so callers must not escape it first. The text is appended
// rather than used as a format, so a percent sign in a title stays as it is.
void text_at(std::string* svg, double x, double y, const char* anchor, int size, const std::string& text) {
  append_text(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\">", x, y, anchor, size);
  *svg += escaped(text);
  *svg += "</text>\n";
}

// "3", "2000", "5e6", "2.5e12": short labels for a log axis.
std::string p_label(double p) {
  char text[32];
  if (p < 1e4) {
    snprintf(text, sizeof text, "%.0f", p);
  } else {
    // The 1e-9 covers a logarithm that rounds to just under a whole number, which would label 1e6
    // as "10e5".
    int exponent = int(std::floor(std::log10(p) + 1e-9));
    snprintf(text, sizeof text, "%.4ge%d", p / std::pow(10, exponent), exponent);
  }
  return text;
}

// Ticks 1, 2, 5 times a power of ten up to top, about five of them.
double nice_step(double top) {
  // For top = 830, raw is 166 and magnitude 100, so the step is 200. The result is at least 1
  // because the axes count terms. top must be positive for the logarithm; the callers pass 1 or
  // more.
  double raw = top / 5, magnitude = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * magnitude >= raw) return std::max(1.0, m * magnitude);
  // Reached when raw is above 5 times its magnitude: top = 3500 gives raw 700, and the step
  // becomes 1000.
  return std::max(1.0, 10 * magnitude);
}

// Maps low to the plot's left edge and high to its right edge, with equal ratios of p taking equal
// widths: on 1e3 to 1e9, 1e6 falls halfway. Needs 0 < low < high, or the division fails.
struct log_axis {
  double low, high;
  double x(double p) const {
    return left + (std::log(p) - std::log(low)) / (std::log(high) - std::log(low)) * plot_width;
  }
};

// The powers of ten inside the range; with fewer than three, their 2 and 5
// multiples too; and for a range narrower than that, evenly spaced round
// numbers, as on a linear axis.
std::vector<double> log_ticks(const log_axis& axis) {
  std::vector<double> ticks;
  auto inside = [&](double p) { return p >= axis.low * (1 - 1e-12) && p <= axis.high * (1 + 1e-12); };
  for (double multiple : {1.0, 2.0, 5.0}) {
    // Checked between multiples, so a multiple is tried at all powers or at none. From 1e3 to 5e4
    // the powers give two ticks, the 2s bring them to four, and the 5s are skipped.
    if (multiple > 1 && ticks.size() >= 3) break;
    for (int k = int(std::floor(std::log10(axis.low))); k <= int(std::ceil(std::log10(axis.high))); k++)
      if (inside(multiple * std::pow(10, k))) ticks.push_back(multiple * std::pow(10, k));
  }
  if (ticks.size() < 3) {
    ticks.clear();
    // From 2.1e6 to 4.1e6 no tick was found; raw is 4e5, the step 5e5, and the ticks run from
    // 2.5e6 to 4e6.
    const double raw = (axis.high - axis.low) / 5, magnitude = std::pow(10, std::floor(std::log10(raw)));
    const double step = raw <= magnitude ? magnitude : raw <= 2 * magnitude ? 2 * magnitude
                                                     : raw <= 5 * magnitude ? 5 * magnitude : 10 * magnitude;
    for (double p = std::ceil(axis.low / step) * step; inside(p); p += step) ticks.push_back(p);
  }
  std::sort(ticks.begin(), ticks.end());
  return ticks;
}

// Frame, grid and labels of one plot; returns the y scale's top.
double draw_frame(std::string* svg, const log_axis& axis, double top, double y_max, const std::string& y_title) {
  const double step = nice_step(y_max);
  // Rounds up to a whole number of steps, so the top grid line is the frame's edge: 830 with step
  // 200 gives 1000.
  const double y_top = std::ceil(y_max / step) * step;
  append_text(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fafafa\" stroke=\"#888\"/>\n", left,
         top, plot_width, plot_height);
  for (double value = 0; value <= y_top * (1 + 1e-9); value += step) {
    // SVG's y grows downwards, so 0 lies at top + plot_height and y_top at top.
    double y = top + plot_height - value / y_top * plot_height;
    append_text(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, y,
           left + plot_width, y);
    char label[32];
    snprintf(label, sizeof label, "%.0f", value);
    text_at(svg, left - 6, y + 4, "end", 12, label);
  }
  for (double p : log_ticks(axis)) {
    double x = axis.x(p);
    append_text(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", x, top, x,
           top + plot_height);
    text_at(svg, x, top + plot_height + 16, "middle", 12, p_label(p));
  }
  text_at(svg, left + plot_width / 2, top + plot_height + 34, "middle", 13, "p (log scale)");
  // Written out because text_at has no transform; the title turns about its own anchor point, and
  // its text needs escaping here.
  append_text(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 %.1f %.1f)\">",
         left - 58, top + plot_height / 2, left - 58, top + plot_height / 2);
  *svg += escaped(y_title) + "</text>\n";
  return y_top;
}

void legend(std::string* svg, double top, const char* first, const char* first_colour, const char* second,
            const char* second_colour) {
  const double x = left + plot_width - 260;
  // Over the bars, so that its text stays readable.
  append_text(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"250\" height=\"42\" fill=\"white\" fill-opacity=\"0.85\" "
         "stroke=\"#ccc\"/>\n", x - 6, top + 4);
  append_text(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/>\n", x, top + 10, first_colour);
  text_at(svg, x + 20, top + 20, "start", 12, first);
  append_text(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/>\n", x, top + 28, second_colour);
  text_at(svg, x + 20, top + 38, "start", 12, second);
}

void polyline(std::string* svg, const std::vector<std::pair<double, double>>& points, const char* colour,
              const char* dash) {
  *svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"";
  *svg += colour;
  *svg += "\"";
  if (dash) append_text(svg, " stroke-dasharray=\"%s\"", dash);
  *svg += " points=\"";
  for (const auto& [x, y] : points) append_text(svg, "%.1f,%.1f ", x, y);
  *svg += "\"/>\n";
}

}  // namespace

std::string report_svg(const std::string& title, const report_figures& figures,
                       const std::vector<std::string>& summary) {
  // Keeps the last summary line inside the page: with three lines the height is 784 and the last
  // baseline 770.
  const double height = second_top + plot_height + 60 + 18 * double(summary.size());
  std::string svg;
  append_text(&svg,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
         "font-family=\"sans-serif\">\n"
         "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
         width, height, width, height);
  text_at(&svg, width / 2, 30, "middle", 18, title);
  if (figures.bins.empty()) {
    text_at(&svg, width / 2, first_top + plot_height / 2, "middle", 16, "No range of p sieved yet");
  } else {
    const log_axis axis{figures.bins.front().p_low, figures.bins.back().p_high};
    // Removed per bin: bars for what the factors file holds, a line through
    // the bins' middles for what Mertens expects.
    double most = 1;
    // The scale covers both bars and expected values, so neither rises above the frame; starting
    // from 1 keeps it positive when nothing was removed.
    for (const report_bin& bin : figures.bins) most = std::max({most, double(bin.removed), bin.expected_removed});
    text_at(&svg, left, first_top - 10, "start", 14, "Terms removed per bin of p, and what Mertens' theorem expects");
    double y_top = draw_frame(&svg, axis, first_top, most, "terms removed");
    std::vector<std::pair<double, double>> expected;
    for (const report_bin& bin : figures.bins) {
      double x0 = axis.x(bin.p_low), x1 = axis.x(bin.p_high);
      double h = double(bin.removed) / y_top * plot_height;
      // Bars leave a gap of 1 on both sides; the minimum of 0.5 keeps a very narrow bin visible
      // and its width from going negative.
      append_text(&svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", x0 + 1,
             first_top + plot_height - h, std::max(0.5, x1 - x0 - 2), h, removed_colour);
      double y = first_top + plot_height - bin.expected_removed / y_top * plot_height;
      // The middle on the log axis is the geometric mean: a bin from 1e3 to 1e5 has its point at
      // 1e4.
      expected.push_back({(x0 + x1) / 2, y});
      append_text(&svg, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n", (x0 + x1) / 2, y, expected_colour);
    }
    polyline(&svg, expected, expected_colour, nullptr);
    legend(&svg, first_top, "removed (factors file)", removed_colour, "expected (Mertens)", expected_colour);

    // Terms left: the count at each bin's start and the end, beside the
    // curve expected from the start.
    text_at(&svg, left, second_top - 10, "start", 14, "Terms left against p");
    // y_top is replaced before y_of, which captures it by reference, is called; the first plot's
    // scale would misplace these counts.
    y_top = draw_frame(&svg, axis, second_top, std::max(1.0, double(figures.terms)), "terms left");
    auto y_of = [&](double count) { return second_top + plot_height - count / y_top * plot_height; };
    std::vector<std::pair<double, double>> left_points, expected_points;
    expected_points.push_back({axis.x(axis.low), y_of(double(figures.terms))});
    for (const report_bin& bin : figures.bins) {
      left_points.push_back({axis.x(bin.p_low), y_of(double(bin.left))});
      expected_points.push_back({axis.x(bin.p_high), y_of(bin.expected_left_at_end)});
    }
    // Bins carry the count at their start, so the survivors supply the point at the far end.
    left_points.push_back({axis.x(axis.high), y_of(double(figures.survivors))});
    polyline(&svg, expected_points, expected_colour, "6,4");
    polyline(&svg, left_points, removed_colour, nullptr);
    legend(&svg, second_top, "left (sieve and factors files)", removed_colour, "expected (Mertens)",
           expected_colour);
  }
  double y = second_top + plot_height + 64;
  for (const std::string& line : summary) {
    text_at(&svg, left - 60, y, "start", 13, line);
    y += 18;
  }
  svg += "</svg>\n";
  return svg;
}
