#pragma once

#include <cstdint>
#include <span>

// Range tables generated from the Unicode data files by tools/gen_unicode.py.
namespace relaydeck::util::unicode::tables {

struct Range {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Code points lo, lo+stride, ... hi map to themselves plus delta.
struct CaseRange {
  std::uint32_t lo;
  std::uint32_t hi;
  std::int32_t delta;
  std::uint32_t stride;
};

extern const std::span<const Range> HanTable;
extern const std::span<const Range> HangulTable;
extern const std::span<const Range> HiraganaTable;
extern const std::span<const Range> KatakanaTable;
extern const std::span<const Range> WhiteSpaceTable;
extern const std::span<const Range> PrintableTable;
extern const std::span<const CaseRange> LowerTable;

}  // namespace relaydeck::util::unicode::tables
