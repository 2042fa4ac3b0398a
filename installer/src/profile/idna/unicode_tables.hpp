#pragma once
// The generated Unicode data (tables_generated.cpp, written by tools/idna-tables/generate.py).
// Read it through unicode_data.hpp; the layouts are described beside each array there.

#include <cstddef>
#include <cstdint>

namespace installer::idna::tables {

extern const std::uint32_t mapping_keys[];
extern const std::size_t mapping_keys_size;
extern const std::uint32_t mapping_values[];
extern const std::size_t mapping_values_size;
extern const char mapping_text[];
extern const std::uint32_t combining_class_runs[];
extern const std::size_t combining_class_runs_size;
extern const std::uint32_t mark_runs[];
extern const std::size_t mark_runs_size;
extern const std::uint32_t bidi_class_runs[];
extern const std::size_t bidi_class_runs_size;
extern const std::uint32_t joining_type_runs[];
extern const std::size_t joining_type_runs_size;
extern const std::uint64_t decompositions[];
extern const std::size_t decompositions_size;
extern const std::uint64_t compositions[];
extern const std::size_t compositions_size;

}  // namespace installer::idna::tables
