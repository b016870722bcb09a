// The import endpoints: an upload, spooled whole to local disk by the
// server before the handler runs, has its file part copied to a staging
// file, is checked, moved under its tenant's directory and queued as a
// pending task; two reads show the tenant's tasks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/upload_paths.hpp"
#include "internal/handler/work_bound.hpp"
#include "internal/platform/http/multipart.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/service/storable.hpp"

namespace ovrin::handler {

namespace {

// The whole request body, framing and form fields included; the stored
// file is therefore always smaller.
constexpr std::uint64_t maxUploadSize = 52428800;
constexpr std::size_t maxAgentIDLen = 100;
constexpr int maxFilenameAttempts = 5;
constexpr std::size_t randomSuffixBytes = 6;

errors::Error osError(std::string_view what, const std::string& path, int err) {
  return errors::Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Creates dir and its missing parents with mode 0755.
errors::Status makeDirs(const std::string& dir) {
  std::size_t at = 0;
  while (true) {
    at = dir.find('/', at + 1);
    const std::string prefix = dir.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Fail(osError("create upload directory", prefix, errno));
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::Error("create upload directory " + dir + ": not a directory"));
  }
  return {};
}

// Moves from to a new name to, failing with EEXIST when to exists: never
// replaces another upload's file.
int moveExclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without exclusive rename: a hard link is exclusive too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The uploaded file part, written to its staging file chunk by chunk. The
// file is removed on every way out unless Keep is called.
class StagedUpload final : public http::FileSink {
 public:
  StagedUpload(std::string path, const log::Logger& logger)
      : path_(std::move(path)), logger_(logger) {}
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;
  ~StagedUpload() override { Discard("failed to remove file after copy failure"); }

  errors::Result<bool> Begin(const http::FormPart& part) override {
    if (part.name != "file" || fd_ >= 0 || present_) return false;  // the first "file" part counts
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return errors::Fail(osError("create upload file", path_, errno));
    present_ = true;
    filename_ = part.filename;
    return true;
  }

  errors::Status Write(std::string_view chunk) override {
    size_ += chunk.size();
    // The body limit stops a larger file first; this keeps the file's own
    // bound should the body's ever grow, refused like any other size.
    if (size_ > maxUploadSize) {
      oversized_ = true;
      return errors::Fail(errors::Error::WithDetail(
          "file exceeds maximum size of " + std::to_string(maxUploadSize) + " bytes",
          http::MultipartError::kBodyTooLarge));
    }
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(osError("write upload file", path_, errno));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  errors::Status End() override { return {}; }

  [[nodiscard]] bool Present() const { return present_; }
  [[nodiscard]] bool Oversized() const { return oversized_; }
  [[nodiscard]] const std::string& Filename() const { return filename_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  errors::Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0)
      return errors::Fail(osError("close upload file", path_, errno));
    return {};
  }

  // Removes the staging file (if it exists); logs removal failures under why.
  void Discard(std::string_view why) {
    (void)Close();
    if (!present_) return;
    present_ = false;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      logger_.Error(why, {{"path", path_}, {"err", osError("remove", path_, errno)}});
    }
  }

  // The file has moved away under another name.
  void Moved() { present_ = false; }

 private:
  std::string path_;
  const log::Logger& logger_;
  int fd_ = -1;
  bool present_ = false;
  bool oversized_ = false;
  std::uint64_t size_ = 0;
  std::string filename_;
};

void writeTaskDetail(json::Writer& jw, const domain::UploadTask& t) {
  jw.BeginObject();
  jw.Key("id");
  jw.String(t.TaskID);
  jw.Key("file");
  jw.String(t.FileName);
  jw.Key("status");
  jw.String(t.Status);
  jw.Key("total");
  jw.Int(t.TotalChunks);
  jw.Key("done");
  jw.Int(t.DoneChunks);
  if (!t.ErrorMsg.empty()) {
    jw.Key("error");
    jw.String(t.ErrorMsg);
  }
  jw.EndObject();
}

}  // namespace

std::string_view aggregateTaskStatus(const std::vector<domain::UploadTask>& tasks) {
  if (tasks.empty()) return "empty";
  std::size_t done = 0;
  for (const auto& t : tasks) {
    if (t.Status == domain::kTaskFailed) return "partial";
    if (t.Status == domain::kTaskDone) ++done;
  }
  return done < tasks.size() ? "processing" : "done";
}

void Server::createTask(http::ResponseWriter& w, http::Request& r) const {
  const log::Logger& logger = cfg_.logger;
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr)
    return handleError(w, errors::Error("create upload task: no tenant identity"), logger);
  // The tenant's ID names a directory: it must be one level, nothing more.
  if (!isPathSegment(info->TenantID) || info->TenantID.front() == '.') {
    return handleError(
        w, errors::Error("create upload task: tenant ID unusable as a directory name"), logger);
  }

  auto taskID = uuid::NewV4();
  if (!taskID) return handleError(w, errors::Wrap("create upload task", taskID.error()), logger);
  const std::string stagingDir = cleanPath(cfg_.uploadDir + "/" + std::string(stagingDirName));
  if (auto st = makeDirs(stagingDir); !st) return handleError(w, st.error(), logger);
  StagedUpload upload(stagingDir + "/" + *taskID + std::string(stagingSuffix), logger);

  // 1. The form, the file streaming to its staging file as it comes.
  http::MultipartLimits limits;
  limits.max_body_bytes = maxUploadSize;
  // The body is read from the server's spool file; the bound on database
  // work starts once the form is parsed.
  auto form = http::ReadMultipartForm(unboundedContext(r), r, limits, upload);
  const BoundWork work(r);
  if (!form) {
    if (upload.Oversized()) upload.Discard("failed to remove oversized file");
    if (form.error().As<http::MultipartError>() != nullptr) {
      return handleError(
          w,
          domain::NewValidationError(
              "", "invalid multipart form or file too large: " + form.error().Message()),
          logger);
    }
    return handleError(w, form.error(), logger);
  }
  if (auto st = upload.Close(); !st) {
    upload.Discard("failed to remove file after close failure");
    return handleError(w, st.error(), logger);
  }
  auto fail = [&](const errors::Error& err) {
    upload.Discard("failed to remove staged upload file");
    handleError(w, err, logger);
  };

  // 2. The file part.
  if (!upload.Present()) return fail(domain::NewValidationError("file", "file required"));

  // 3. The agent: it names a directory, so it may not climb out of one.
  std::string agent(form->Value("agent_id"));
  if (agent.empty()) agent = info->AgentName;
  if (!agent.empty() && (agent.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
                         agent.find("..") != std::string::npos || service::textFault(agent, {}))) {
    return fail(domain::NewValidationError("agent_id", "invalid characters in agent_id"));
  }
  if (agent.size() > maxAgentIDLen) agent.clear();

  // 4. Kind and session: the kind first, the one of the two every upload names.
  const std::string fileType(form->Value("file_type"));
  if (fileType != domain::kFileSession && fileType != domain::kFileMemory) {
    return fail(domain::NewValidationError("file_type", "must be session or memory"));
  }
  const std::string sessionID(form->Value("session_id"));
  if (auto st = service::checkIdentifier("session_id", sessionID, repository::StorageRulesFor(cfg_.dbBackend)); !st) {
    return fail(st.error());
  }

  // 6. The directory for the tenant and agent.
  std::string dir = cfg_.uploadDir + "/" + info->TenantID;
  if (!agent.empty()) dir += "/" + agent;
  dir = cleanPath(dir);
  if (auto st = makeDirs(dir); !st) return fail(st.error());

  // 7. The client's name, its last path element only.
  auto name = sanitizeFilename(baseName(upload.Filename()));
  if (!name || name->size() > maxStoredNameBytes)
    return fail(domain::NewValidationError("file", "invalid filename"));

  // 8. A name of its own: the clean name first, then with random suffixes.
  std::string storedName;
  std::string storedPath;
  for (int attempt = 0; attempt < maxFilenameAttempts && storedPath.empty(); ++attempt) {
    std::string candidate = *name;
    if (attempt > 0) {
      auto suffix = randomSuffix(randomSuffixBytes);
      if (!suffix) return fail(suffix.error());
      candidate = suffixedName(*name, *suffix);
    }
    const std::string path = cleanPath(dir + "/" + candidate);
    const int err = moveExclusive(upload.Path(), path);
    if (err == EEXIST) continue;
    if (err != 0) return fail(osError("store upload file", path, err));
    upload.Moved();
    storedName = std::move(candidate);
    storedPath = path;
  }
  if (storedPath.empty()) {
    return fail(
        domain::NewValidationError("file", "failed to create unique filename after retries"));
  }

  // 10. The task.
  domain::UploadTask task;
  task.TaskID = *taskID;
  task.TenantID = info->TenantID;
  task.FileName = storedName;
  task.FilePath = storedPath;
  task.AgentID = agent;
  task.SessionID = sessionID;
  task.FileType = fileType;
  task.Status = std::string(domain::kTaskPending);
  if (auto st = cfg_.uploadTasks->Create(work.Context(), task); !st) {
    if (::unlink(storedPath.c_str()) != 0 && errno != ENOENT) {
      logger.Error("leaked upload file after task create failure",
                   {{"path", storedPath}, {"err", osError("remove", storedPath, errno)}});
    }
    return handleError(w, st.error(), logger);
  }

  writeTaskAccepted(w, task);
}

void writeTaskAccepted(http::ResponseWriter& w, const domain::UploadTask& task) {
  respond(w, 202, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("id");
    jw.String(task.TaskID);
    jw.Key("status");
    jw.String(task.Status);
    jw.EndObject();
  });
}

void Server::listTasks(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr)
    return handleError(w, errors::Error("list upload tasks: no tenant identity"), cfg_.logger);
  auto tasks = cfg_.uploadTasks->ListByTenant(r.context, info->TenantID);
  if (!tasks) return handleError(w, tasks.error(), cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String(aggregateTaskStatus(*tasks));
    jw.Key("tasks");
    jw.BeginArray();
    for (const auto& t : *tasks) writeTaskDetail(jw, t);
    jw.EndArray();
    jw.EndObject();
  });
}

void Server::getTask(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr)
    return handleError(w, errors::Error("get upload task: no tenant identity"), cfg_.logger);
  // Task IDs are UUIDs made here: one that is no valid text names no task.
  const std::string_view id = r.PathValue("id");
  if (service::textFault(id, repository::StorageRules{.nul_allowed = false})) {
    return handleError(w, domain::ErrNotFound, cfg_.logger);
  }
  auto task = cfg_.uploadTasks->GetByID(r.context, id);
  if (!task) return handleError(w, task.error(), cfg_.logger);
  // Another tenant's task is as good as missing.
  if (task->TenantID != info->TenantID) return handleError(w, domain::ErrNotFound, cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) { writeTaskDetail(jw, *task); });
}

}  // namespace ovrin::handler
