// Throughput of the JSON layer on the bodies the service handles most: a
// page of memories written as an API answer, and a large body of memories
// read as an import or bulk request (into a reader-side record).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace {

using ovrin::json::RawValue;
using ovrin::timeutil::Time;

// The record Decode fills in the read benchmark. It is separate from domain::Memory, which
// supplies the write side, so the two meet only through the JSON member names.
struct Memory {
  std::string id;
  std::string content;
  std::string memory_type;
  std::vector<std::string> tags;
  RawValue metadata;
  std::string state;
  std::int64_t version = 0;
  Time created_at;
  Time updated_at;
};

// The pointer parameter is never read; its type alone selects this overload over the one for
// MemoryList. The schema is a function-local static, built on the first call and shared by later
// ones.
const ovrin::json::Schema<Memory>& JsonSchema(const Memory*) {
  static const auto s = ovrin::json::Schema<Memory>()
                            .Field("id", &Memory::id)
                            .Field("content", &Memory::content)
                            .Field("memory_type", &Memory::memory_type)
                            .Field("tags", &Memory::tags)
                            .Field("metadata", &Memory::metadata)
                            .Field("state", &Memory::state)
                            .Field("version", &Memory::version)
                            .Field("created_at", &Memory::created_at)
                            .Field("updated_at", &Memory::updated_at);
  return s;
}

struct MemoryList {
  std::vector<Memory> memories;
  std::int64_t total = 0;
};

// These names must match the keys WriteList emits, since the read benchmark decodes that
// function's output.
const ovrin::json::Schema<MemoryList>& JsonSchema(const MemoryList*) {
  static const auto s = ovrin::json::Schema<MemoryList>()
                            .Field("memories", &MemoryList::memories)
                            .Field("total", &MemoryList::total);
  return s;
}

// About 1 KiB of prose: mostly ASCII words, some accented and CJK text, and
// a few "<" and "&" (one word in fifty) that the writer must escape.
std::string Content(std::uint32_t seed) {
  static const char* const kWords[] = {"memory", "agent",   "prefers", "dark",  "mode",     "when",
                                       "coding", "café",    "résumé",  "東京",  "meeting",  "notes",
                                       "the",    "project", "deadline", "Friday", "naïve", "review"};
  static const char* const kSpecial[] = {"a < b", "R&D"};
  std::string s;
  // A xorshift generator maps zero to zero, hence the + 1: seed 0 starts at 1, which the three
  // shifts turn into 270369. That is 9 modulo 18 and 0 modulo 11, so the text opens with "東京.".
  // The same seed gives the same text on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  while (s.size() < 1024) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // A multiple of 50 is even, so x % 2 would pick "a < b" every time; the shift takes the choice
    // from higher bits.
    s.append(x % 50 == 0 ? kSpecial[(x >> 8) % std::size(kSpecial)] : kWords[x % std::size(kWords)]);
    s.push_back(x % 11 == 0 ? '.' : ' ');
  }
  // The cut may split a UTF-8 character. Trailing continuation bytes are dropped, then their lead
  // byte, so a whole final "é" goes too and leaves 1022 bytes.
  s.resize(1024);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// The records as the service keeps them; bodies are written by the same
// code that writes API answers.
std::vector<ovrin::domain::Memory> Memories(std::size_t n) {
  std::vector<ovrin::domain::Memory> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    ovrin::domain::Memory& m = out[i];
    // The 12-digit base keeps the last UUID group at full width while i makes each ID distinct.
    m.ID = "6f1c2d3e-4b5a-4c6d-8e7f-" + std::to_string(100000000000 + i);
    m.Content = Content(static_cast<std::uint32_t>(i));
    m.MemoryType = i % 3 == 0 ? "pinned" : "insight";
    m.Tags = {"work", "preferences", "tag-" + std::to_string(i % 17)};
    m.Metadata.text = R"({"source": "chat", "confidence": 0.95, "refs": [1, 2, 3], "lang": "en", "seq": )" +
                      std::to_string(i) + "}";
    m.State = "active";
    m.Version = static_cast<std::int64_t>(i % 5 + 1);
    // The larger step below keeps updated_at from preceding created_at: record 2 gets offsets of
    // 122 and 194 seconds.
    m.CreatedAt = Time::FromUnix(1735689600 + static_cast<std::int64_t>(i) * 61, 123456789);
    m.UpdatedAt = Time::FromUnix(1735689600 + static_cast<std::int64_t>(i) * 97);
  }
  return out;
}

// Appends to out without clearing it, so a caller reusing the buffer must empty it first.
void WriteList(std::string& out, const std::vector<ovrin::domain::Memory>& memories) {
  ovrin::json::Writer w(out);
  w.BeginObject();
  w.Key("memories");
  w.BeginArray();
  for (const auto& m : memories) ovrin::domain::WriteJSON(w, m);
  w.EndArray();
  w.Key("total");
  w.Int(static_cast<std::int64_t>(memories.size()));
  w.EndObject();
  out.push_back('\n');
}

void BM_WriteMemoryList(benchmark::State& state) {
  const std::vector<ovrin::domain::Memory> memories = Memories(200);
  // Declared outside the loop so that later iterations can reuse the capacity already grown.
  std::string out;
  for (auto _ : state) {
    out.clear();
    WriteList(out, memories);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same records, so the last body's size stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteMemoryList);

void BM_ReadRecords(benchmark::State& state) {
  // Enough records for a body of about 1 MiB.
  std::string body;
  WriteList(body, Memories(780));
  for (auto _ : state) {
    // A fresh list per iteration puts the allocation and release of its records inside the timing.
    MemoryList list;
    if (!ovrin::json::Decode(body, list)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.memories.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadRecords);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
