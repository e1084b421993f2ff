// Rune class and case tables generated from the Unicode Character Database (see
// scripts/gen_unicode_tables.py). Internal to base/text: use the functions of text.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvo::base::unicode {

// An inclusive range of code points.
struct RuneRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Code points lo, lo+stride, ... up to hi map to themselves plus delta.
struct CaseRun {
  std::uint32_t lo;
  std::uint32_t hi;
  std::int32_t stride;
  std::int32_t delta;
};

// One step of a case-fold orbit with more than two members: from -> to.
struct FoldPair {
  std::uint32_t from;
  std::uint32_t to;
};

// Sorted by lo; the ranges do not overlap.
extern const RuneRange kPrintRanges[];  // L, M, N, P, S and U+0020
extern const std::size_t kPrintRangesSize;
extern const RuneRange kLetterRanges[];  // L
extern const std::size_t kLetterRangesSize;
extern const RuneRange kDigitRanges[];  // Nd
extern const std::size_t kDigitRangesSize;
extern const RuneRange kMarkRanges[];  // M
extern const std::size_t kMarkRangesSize;

// Simple case mappings, sorted by lo.
extern const CaseRun kUpperRuns[];
extern const std::size_t kUpperRunsSize;
extern const CaseRun kLowerRuns[];
extern const std::size_t kLowerRunsSize;

// Sorted by from.
extern const FoldPair kCaseOrbit[];
extern const std::size_t kCaseOrbitSize;

}  // namespace orvo::base::unicode
