// Save and Load of VectorIndex. The index is a cache of the table beside
// it: any doubt about a file (missing, stale, damaged) is answered with an
// error and the caller builds the index again from the table.
//
// The file, in the machine's byte order: a header, then for every slot its
// id (int64), then every slot's liveness (one byte), then the normalised
// vectors of all slots. The graph is hnswlib's own file beside it, named
// with a random generation the header records, so a file never pairs with
// a graph written for another.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <system_error>

#include "internal/platform/vectors/vector_index.hpp"

namespace ovrin::vectors {

namespace {

constexpr char kMagic[8] = {'o', 'v', 'r', 'v', 'e', 'c', 's', '\n'};
constexpr std::uint32_t kFormat = 1;

struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t dims;
  std::uint64_t slots;
  std::uint64_t live;
  std::uint64_t stamp_count;
  std::int64_t stamp_version;
  std::uint64_t graph_generation;  // 0: no graph saved
};

std::string GraphPath(const std::string& path, std::uint64_t generation) {
  return fmt::format("{}.graph-{:016x}", path, generation);
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

errors::Error SystemError(std::string_view what, int err) {
  return errors::Error(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

errors::Status Write(std::FILE* f, const void* data, std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, f) != size)
    return errors::Fail(SystemError("write", errno));
  return {};
}

errors::Status Read(std::FILE* f, void* data, std::size_t size) {
  if (size != 0 && std::fread(data, 1, size, f) != size)
    return errors::Fail(std::string("file ends early"));
  return {};
}

// Removes the graphs saved beside path other than the one to keep: those
// of earlier saves, and of saves a crash interrupted.
void RemoveOtherGraphs(const std::string& path, const std::string& keep) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".graph-";
  std::error_code ec;
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && it->path() != fs::path(keep)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

errors::Status VectorIndex::Save(const std::string& path, const IndexStamp& stamp) const {
  constexpr std::string_view kContext = "save vector index";
  std::uint64_t generation = 0;
  while (generation == 0) {
    std::random_device random;
    generation = (std::uint64_t{random()} << 32) | random();
  }
  const std::string graph_path = GraphPath(path, generation);
  const std::string temp_path = fmt::format("{}.tmp-{:016x}", path, generation);
  const auto fail = [&](errors::Error err) {
    std::remove(temp_path.c_str());
    std::remove(graph_path.c_str());
    return errors::Fail(errors::Wrap(kContext, std::move(err)));
  };

  const std::shared_lock lock(mu_);
  if (graph_) {
    if (auto st = graph_->Save(graph_path); !st) return fail(st.error());
  }
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.dims = static_cast<std::uint32_t>(options_.dims);
  header.slots = ids_.size();
  header.live = slot_of_.size();
  header.stamp_count = stamp.count;
  header.stamp_version = stamp.max_version;
  header.graph_generation = graph_ ? generation : 0;

  File f(std::fopen(temp_path.c_str(), "wb"));
  if (!f) return fail(SystemError("create " + temp_path, errno));
  for (const auto& [data, size] : {std::pair<const void*, std::size_t>{&header, sizeof header},
                                   {ids_.data(), ids_.size() * sizeof(std::int64_t)},
                                   {live_.data(), live_.size()},
                                   {data_.data(), data_.size() * sizeof(float)}}) {
    if (auto st = Write(f.get(), data, size); !st) return fail(st.error());
  }
  if (std::fflush(f.get()) != 0 || ::fsync(::fileno(f.get())) != 0)
    return fail(SystemError("flush", errno));
  if (std::fclose(f.release()) != 0) return fail(SystemError("close", errno));
  if (std::rename(temp_path.c_str(), path.c_str()) != 0) return fail(SystemError("rename", errno));
  RemoveOtherGraphs(path, graph_ ? graph_path : std::string());
  return {};
}

errors::Result<std::unique_ptr<VectorIndex>> VectorIndex::Load(const std::string& path,
                                                               const IndexOptions& options,
                                                               const IndexStamp& expected) {
  const std::string context = "load vector index " + path;
  const auto fail = [&](errors::Error err) {
    return errors::Fail(errors::Wrap(context, std::move(err)));
  };
  auto made = New(options);
  if (!made) return fail(made.error());
  VectorIndex& index = **made;

  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(errno == ENOENT ? ErrIndexMissing : SystemError("open", errno));
  Header header{};
  if (auto st = Read(f.get(), &header, sizeof header); !st) return fail(st.error());
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0)
    return fail(errors::Error("not a vector index"));
  if (header.format != kFormat || header.dims != options.dims ||
      expected != IndexStamp{header.stamp_count, header.stamp_version}) {
    return fail(ErrIndexStale);
  }
  // The size the header promises, before anything that large is allocated.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(errors::Error(ec.message()));
  const std::uintmax_t per_slot = sizeof(std::int64_t) + 1 + options.dims * sizeof(float);
  if (header.slots > std::numeric_limits<std::uint32_t>::max() ||
      size != sizeof header + header.slots * per_slot) {
    return fail(errors::Error("damaged: its size does not match its header"));
  }
  try {
    index.ids_.resize(header.slots);
    index.live_.resize(header.slots);
    index.data_.resize(header.slots * options.dims);
  } catch (const std::exception&) {
    return fail(errors::Error("out of memory"));
  }
  for (const auto& [data, n] :
       {std::pair<void*, std::size_t>{index.ids_.data(), index.ids_.size() * sizeof(std::int64_t)},
        {index.live_.data(), index.live_.size()},
        {index.data_.data(), index.data_.size() * sizeof(float)}}) {
    if (auto st = Read(f.get(), data, n); !st) return fail(st.error());
  }
  f.reset();
  for (std::uint32_t s = 0; s < index.live_.size(); ++s) {
    if (index.live_[s] > 1) return fail(errors::Error("damaged: bad slot state"));
    if (index.live_[s] == 0) {
      index.free_.push_back(s);
    } else if (!index.slot_of_.emplace(index.ids_[s], s).second) {
      return fail(errors::Error("damaged: an id twice"));
    }
  }
  if (index.slot_of_.size() != header.live) {
    return fail(errors::Error("damaged: its count does not match its header"));
  }
  if (header.graph_generation != 0) {
    auto graph = Graph::Load(GraphPath(path, header.graph_generation), options.dims, options.graph);
    if (graph && (*graph)->Mirrors(index.live_)) index.graph_ = std::move(*graph);
  }
  // A graph missing, damaged or not matching is built again from the
  // vectors, in the background; one below the threshold is dropped.
  index.settleGraphLocked();
  return made;
}

}  // namespace ovrin::vectors
