// Performance data of a monitoring check, in the plugin format that follows
// the check's text after a bar: 'label'=value[UOM];[warn];[crit];[min];[max],
// one datum after another, separated by spaces. Pure text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ha {

struct PerfDatum {
  std::string_view label;
  std::optional<std::int64_t> value;  // unknown: the datum is left out
  std::string_view unit = {};
  std::string_view warn = {};         // threshold ranges as the format writes them ("30:", "0")
  std::string_view crit = {};
  std::optional<std::int64_t> min = {};
  std::optional<std::int64_t> max = {};
};

// The known data in order; trailing empty fields are left out. "" when none is known.
std::string formatPerfData(std::span<const PerfDatum> data);

}  // namespace ha
