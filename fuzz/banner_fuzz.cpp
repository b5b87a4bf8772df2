// Arbitrary titles through displayWidth and banner: the banner is the title
// between runs of "=" that differ by at most one, and it is
// max(53, displayWidth(title)) columns wide.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "menu/screen.h"

// Measures the title, builds its banner and checks it from loose to exact: total width and
// containment first, then either equality with the title or the precise split of the padding. A
// failed check aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using relaydeck::fuzz::Require;
  namespace menu = relaydeck::menu;
  const std::string_view title(reinterpret_cast<const char*>(data), size);

  const int width = menu::displayWidth(title);
  // The sign is tested first so that the cast cannot turn a negative width into a huge one.
  Require(width >= 0 && static_cast<std::size_t>(width) <= 4 * size, "a code point takes 0 to 4 columns");
  if (std::all_of(title.begin(), title.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    Require(static_cast<std::size_t>(width) == size, "printable ASCII takes one column a byte");
  }

  const std::string line = menu::banner(title);
  Require(menu::displayWidth(line) == std::max(menu::kBannerWidth, width), "the banner is max(53, width) wide");
  Require(line.find(title) != std::string::npos, "the banner contains the title");
  if (width >= menu::kBannerWidth) {
    Require(line == title, "a wide title comes back unchanged");
    return 0;
  }
  // Cannot wrap: the banner was just shown to contain the title. Each "=" is one byte and one
  // column, so bytes added equal columns missing, even for multibyte titles.
  const std::size_t fill = line.size() - title.size();
  // Rounds down: a title 50 columns wide has fill 3, so 1 on the left and 2 on the right.
  const std::size_t left = fill / 2;
  Require(fill == static_cast<std::size_t>(menu::kBannerWidth - width), "the = runs fill the missing columns");
  Require(line == std::string(left, '=') + std::string(title) + std::string(fill - left, '='),
          "the title sits between = runs, the odd one on the right");
  return 0;
}
