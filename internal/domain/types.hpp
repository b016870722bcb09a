#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/raw_value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::sql {
class Database;
}

namespace ovrin::domain {

using timeutil::Time;

// Text enumerations: stored and sent as the lower-case text. Memory types are
// open (import files may carry their own), so these are texts with the known
// values named, not closed enums.
using MemoryType = std::string;
inline constexpr std::string_view kTypePinned = "pinned";
inline constexpr std::string_view kTypeInsight = "insight";

using MemoryState = std::string;
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateArchived = "archived";
inline constexpr std::string_view kStateDeleted = "deleted";

using TenantStatus = std::string;
inline constexpr std::string_view kTenantProvisioning = "provisioning";
inline constexpr std::string_view kTenantActive = "active";
inline constexpr std::string_view kTenantDeleted = "deleted";

using TaskStatus = std::string;
inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskProcessing = "processing";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";

using FileType = std::string;
inline constexpr std::string_view kFileMemory = "memory";
inline constexpr std::string_view kFileSession = "session";
// Not a file: a queued task that gives the tenant's memories without an
// embedding one.
inline constexpr std::string_view kFileEmbeddings = "embeddings";

struct Memory {
  std::string ID;
  std::string Content;
  domain::MemoryType MemoryType;
  std::string Source;
  std::vector<std::string> Tags;
  json::RawValue Metadata;
  std::vector<float> Embedding;  // never serialised
  std::string AgentID;
  std::string SessionID;
  std::string UpdatedBy;
  std::string SupersededBy;
  MemoryState State;
  std::int64_t Version = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<double> Score;
  std::string RelativeAge;
};

// What happened to a memory in one recorded change.
using VersionEvent = std::string;
inline constexpr std::string_view kEventCreated = "created";
inline constexpr std::string_view kEventUpdated = "updated";
inline constexpr std::string_view kEventSuperseded = "superseded";
inline constexpr std::string_view kEventDeleted = "deleted";

// A memory as one change left it: its content, tags, metadata and type after
// the change, the version it then had, who made the change and when.
struct MemoryVersion {
  std::string MemoryID;
  std::int64_t Version = 0;
  VersionEvent Event;
  std::string Content;
  std::vector<std::string> Tags;
  json::RawValue Metadata;
  domain::MemoryType MemoryType;
  std::string Agent;
  std::string SupersededBy;
  Time ChangedAt;
};

// One page of a memory's history, newest first. Truncated when versions
// follow that the page does not hold; Cursor, when set, asks for them.
struct HistoryPage {
  std::vector<MemoryVersion> Versions;
  bool Truncated = false;
  std::string Cursor;
};

struct Tenant {
  std::string ID;
  std::string Name;
  std::string DBHost;      // connection details and claim data never leave the service
  std::int64_t DBPort = 0;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  bool DBTLS = false;
  std::string Provider;
  std::string ClusterID;
  std::string ClaimURL;
  std::optional<Time> ClaimExpiresAt;
  TenantStatus Status;
  std::int64_t SchemaVersion = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

struct UploadTask {
  std::string TaskID;
  std::string TenantID;
  std::string FileName;
  std::string FilePath;  // never serialised
  std::string AgentID;
  std::string SessionID;
  domain::FileType FileType;
  std::int64_t TotalChunks = 0;
  std::int64_t DoneChunks = 0;
  TaskStatus Status;
  std::string ErrorMsg;
  Time CreatedAt;
  Time UpdatedAt;
};

// Criteria for listing and searching memories.
struct MemoryFilter {
  std::string Query;
  std::vector<std::string> Tags;
  std::string Source;
  std::string State;       // empty: active only; "all": any state
  std::string MemoryType;  // comma-separated list of types
  std::string AgentID;
  std::string SessionID;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  double MinScore = 0;
};

// Who is calling; attached to every tenant-scoped request.
struct AuthInfo {
  std::string AgentName;
  std::string TenantID;
  std::shared_ptr<sql::Database> TenantDB;  // lent by the tenant pool
};

// JSON forms, keys in field order, empty optional fields left out.
void WriteJSON(json::Writer& w, const Memory& m);
void WriteJSON(json::Writer& w, const Tenant& t);
void WriteJSON(json::Writer& w, const MemoryVersion& v);
void WriteJSON(json::Writer& w, const UploadTask& t);

// A tenant's ID as logs show it. The ID is also the tenant's API key, so
// logs carry only its first four characters, enough to tell tenants apart
// when read beside the control plane.
std::string LoggableTenantID(std::string_view id);

}  // namespace ovrin::domain
