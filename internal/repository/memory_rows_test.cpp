/*
 * Feeds hand-built rows to scanMemory and checks the Memory or the error message that comes back.
 * Row() supplies a readable row, and the tests overwrite single cells by index or append a score
 * cell, so those indexes follow the order of kMemoryColumns.
 */
#include "internal/repository/memory_rows.hpp"

#include <gtest/gtest.h>

namespace ovrin::repository {
namespace {

using sql::Value;

// A row of the fourteen memory columns, in order, then the extra ones.
std::vector<Value> Row(std::vector<Value> extra = {}) {
  const auto t = timeutil::Time::FromUnix(1700000000);
  // Type, state and the other optional cells are NULL, so the defaults are exercised by the plain
  // row.
  std::vector<Value> row = {"m1",    "likes coffee", Value(), "[\"a\",\"b\"]", "{\"k\": 1}", Value(), Value(),
                            Value(), Value(),        3,       Value(),       t,           t,       Value()};
  for (auto& v : extra) row.push_back(std::move(v));
  return row;
}

TEST(ScanMemory, MapsColumnsAndDefaults) {
  auto m = scanMemory(Row(), ScoreColumn::kNone);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, "m1");
  // The row holds NULL for type and state; both values come from scanMemory.
  EXPECT_EQ(m->MemoryType, "pinned");
  EXPECT_EQ(m->State, "active");
  EXPECT_EQ(m->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->Metadata.text, "{\"k\": 1}");
  EXPECT_TRUE(m->Embedding.empty());
  EXPECT_EQ(m->Version, 3);
  EXPECT_FALSE(m->Score.has_value());

  // The appended cell is a distance, so 1 - 0.25 is expected.
  auto scored = scanMemory(Row({0.25}), ScoreColumn::kDistance);
  ASSERT_TRUE(scored) << scored.error().Message();
  EXPECT_DOUBLE_EQ(*scored->Score, 0.75);
  // The relevance value arrives as text here and must still be read as a number, unchanged.
  scored = scanMemory(Row({"0.125"}), ScoreColumn::kFTSScore);
  ASSERT_TRUE(scored) << scored.error().Message();
  EXPECT_DOUBLE_EQ(*scored->Score, 0.125);
}

TEST(ScanMemory, TagsAndMetadataThatReadAsNone) {
  for (const Value& tags : {Value(), Value(""), Value("not json"), Value("[1,2]"), Value("{}"), Value("null")}) {
    auto row = Row();
    row[3] = tags;
    // Metadata gets the same values only to show that they do not fail the row: text such as "not
    // json" is kept as stored, not parsed.
    row[4] = tags;
    auto m = scanMemory(row, ScoreColumn::kNone);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->Tags.empty());
  }
  auto row = Row();
  row[4] = "null";
  EXPECT_TRUE(scanMemory(row, ScoreColumn::kNone)->Metadata.empty());
}

TEST(ScanMemory, RowsThatCannotBeRead) {
  struct Case {
    const char* name;
    std::vector<Value> row;
    ScoreColumn score;
    const char* message;
  };
  auto null_version = Row();
  // Index 9 is version and 12 below is updated_at.
  null_version[9] = Value();
  auto null_time = Row();
  null_time[12] = Value();
  auto text_version = Row();
  text_version[9] = "three";
  // The last case fails on the row's width, before any cell is read; the others fail on a single
  // cell, whose column the message names.
  const Case cases[] = {
      {"NULL version", null_version, ScoreColumn::kNone, "column version: NULL cannot be read as an integer"},
      {"NULL updated_at", null_time, ScoreColumn::kNone, "column updated_at: NULL cannot be read as a time"},
      {"text version", text_version, ScoreColumn::kNone, "column version: not an integer"},
      {"NULL distance", Row({Value()}), ScoreColumn::kDistance, "column score: NULL cannot be read as a number"},
      {"missing score", Row(), ScoreColumn::kFTSScore, "expected 15 columns, got 14"},
  };
  for (const auto& c : cases) {
    auto m = scanMemory(c.row, c.score);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::repository
