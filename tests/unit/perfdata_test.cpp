/*
 * Gives lists of data to ha::formatPerfData and compares the whole text it returns. A known datum
 * becomes a quoted label, the value with its unit, then warn, crit, min and max split by
 * semicolons; known data are joined by one space.
 */
#include "ha/perfdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PerfData, Format) {
  struct Case {
    const char* name;
    // A missing field keeps its semicolon only while a later field is set: a minimum alone gives
    // 3600s;;;0, thresholds alone stop after crit.
    std::vector<ha::PerfDatum> data;
    std::string want;
  } cases[] = {
      {"nothing known", {{.label = "drift", .value = std::nullopt}}, ""},
      {"bare value", {{.label = "drift", .value = 0}}, "'drift'=0"},
      {"every field", {{.label = "drift", .value = 1, .warn = "0", .crit = "1", .min = 0, .max = 1}}, "'drift'=1;0;1;0;1"},
      {"unit and a minimum only", {{.label = "age", .value = 3600, .unit = "s", .min = 0}}, "'age'=3600s;;;0"},
      {"thresholds only", {{.label = "days", .value = 12, .warn = "30:", .crit = "0:"}}, "'days'=12;30:;0:"},
      {"negative value", {{.label = "days", .value = -3, .warn = "30:"}}, "'days'=-3;30:"},
      {"a quote in the label doubled", {{.label = "it's", .value = 2}}, "'it''s'=2"},
      {"an unknown datum between known ones is left out",
       {{.label = "a", .value = 1}, {.label = "b", .value = std::nullopt, .unit = "s"}, {.label = "c", .value = 3}},
       "'a'=1 'c'=3"},
      {"unknown first and last",
       {{.label = "a", .value = std::nullopt}, {.label = "b", .value = 2}, {.label = "c", .value = std::nullopt}},
       "'b'=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::formatPerfData(c.data), c.want) << c.name;
}

}  // namespace
