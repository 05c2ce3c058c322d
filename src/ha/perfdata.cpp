/*
 * Renders performance data by joining the known ones with single spaces, each built on its own
 * from a quoted label, the value with its unit, and up to four fields for thresholds and bounds.
 */
#include "ha/perfdata.h"

#include <array>

namespace ha {

namespace {

// Inside the quotes a quote is written twice.
std::string quotedLabel(std::string_view label) {
  std::string out = "'";
  for (char c : label) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string formatDatum(const PerfDatum& d) {
  const auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); };
  const std::array<std::string, 4> fields{std::string(d.warn), std::string(d.crit), number(d.min), number(d.max)};
  // Only the empty fields at the end go: warn "30:" and min 0 give ";30:;;0", where the empty crit
  // stays so that min keeps its position.
  std::size_t used = fields.size();
  while (used > 0 && fields[used - 1].empty()) --used;
  std::string out = quotedLabel(d.label) + "=" + std::to_string(*d.value) + std::string(d.unit);
  for (std::size_t i = 0; i < used; ++i) out += ";" + fields[i];
  return out;
}

}  // namespace

std::string formatPerfData(std::span<const PerfDatum> data) {
  std::string out;
  for (const auto& d : data) {
    if (!d.value) continue;
    if (!out.empty()) out += ' ';
    out += formatDatum(d);
  }
  return out;
}

}  // namespace ha
