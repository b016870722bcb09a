/*
 * Checks that importedMemoryID gives an imported entry the same ID on every run, and different IDs
 * for different positions and tasks, while the result still looks like a UUID.
 */
#include "internal/service/upload_worker.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

namespace ovrin::service {
namespace {

TEST(ImportedMemoryIDTest, StableAndDistinctPerPositionInUUIDForm) {
  const std::string task = "3f2b8c1e-9a4d-4e7f-8b1a-0c5d6e7f8091";
  std::set<std::string> ids;
  // 0xffffffff is the largest position that fits the eight hex digits being replaced.
  for (std::int64_t i : std::initializer_list<std::int64_t>{0, 1, 99, 100, 249, 0xffffffff}) {
    const std::string id = importedMemoryID(task, i);
    EXPECT_EQ(id, importedMemoryID(task, i)) << "the same entry gets the same ID on every run";
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id.substr(0, 28), task.substr(0, 28)) << "version and variant stay those of a v4 UUID";
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 6U);
  // 250 is fa in hex, padded with zeros to eight digits.
  EXPECT_EQ(importedMemoryID(task, 250), "3f2b8c1e-9a4d-4e7f-8b1a-0c5d000000fa");
  EXPECT_NE(importedMemoryID("0c2b8c1e-9a4d-4e7f-8b1a-0c5d6e7f8091", 3), importedMemoryID(task, 3));
}

}  // namespace
}  // namespace ovrin::service
