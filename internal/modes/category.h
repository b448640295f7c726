// The emitter categories of identification messages, in one table: the type
// code (1..4, the category set D, C, B, A), the category number (0..7), the
// words the decoder gives the record and the two-character code the
// readsb-style aircraft.json shows for those words. Words that stand for
// several categories show the lowest of their codes, so one word gives one code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::modes {

struct EmitterCategory {
  uint8_t type_code;
  uint8_t category;
  std::string_view words;
  std::string_view readsb;
};

// Every type code and category, in that order: row (type code - 1) * 8 + category.
inline constexpr std::array<EmitterCategory, 32> kEmitterCategories = {{
    {1, 0, "Reserved", "D0"},
    {1, 1, "Reserved", "D0"},
    {1, 2, "Reserved", "D0"},
    {1, 3, "Reserved", "D0"},
    {1, 4, "Reserved", "D0"},
    {1, 5, "Reserved", "D0"},
    {1, 6, "Reserved", "D0"},
    {1, 7, "Reserved", "D0"},
    {2, 0, "Surface Vehicle", "C0"},
    {2, 1, "Surface Emergency Vehicle", "C1"},
    {2, 2, "Surface Vehicle", "C0"},
    {2, 3, "Surface Service Vehicle", "C3"},
    {2, 4, "Ground Obstruction", "C4"},
    {2, 5, "Ground Obstruction", "C4"},
    {2, 6, "Ground Obstruction", "C4"},
    {2, 7, "Ground Obstruction", "C4"},
    {3, 0, "Light Aircraft", "B0"},
    {3, 1, "Glider/Sailplane", "B1"},
    {3, 2, "Lighter-than-Air", "B2"},
    {3, 3, "Parachutist/Skydiver", "B3"},
    {3, 4, "Ultralight/Hang-glider", "B4"},
    {3, 5, "Light Aircraft", "B0"},
    {3, 6, "UAV", "B6"},
    {3, 7, "Space Vehicle", "B7"},
    {4, 0, "Aircraft", "A0"},
    {4, 1, "Light < 7000kg", "A1"},
    {4, 2, "Medium 7000-34000kg", "A2"},
    {4, 3, "Medium 34000-136000kg", "A3"},
    {4, 4, "High Vortex Large", "A4"},
    {4, 5, "Heavy > 136000kg", "A5"},
    {4, 6, "High Performance", "A6"},
    {4, 7, "Rotorcraft", "A7"},
}};

// The words of a type code and category: "Unknown" for type codes outside
// 1..4; a category past 7 counts as 0 (no information).
constexpr std::string_view getAircraftCategory(uint32_t typeCode, uint32_t category) {
  if (typeCode < 1 || typeCode > 4) return "Unknown";
  return kEmitterCategories[(typeCode - 1) * 8 + (category < 8 ? category : 0)].words;
}

// Rows in order, and one code for each set of words.
static_assert([] {
  for (size_t i = 0; i < kEmitterCategories.size(); ++i) {
    const EmitterCategory& c = kEmitterCategories[i];
    if (c.type_code != i / 8 + 1 || c.category != i % 8) return false;
    for (const EmitterCategory& d : kEmitterCategories) {
      if (c.words == d.words && c.readsb != d.readsb) return false;
    }
  }
  return true;
}());

}  // namespace corvane::modes
