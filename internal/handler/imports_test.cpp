// The import endpoints over a real upload directory and an in-memory task
// queue: where files land for hostile names, and that failed uploads leave
// nothing behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/handler/auth.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {
namespace {

namespace fs = std::filesystem;

// A task queue held in a plain vector, which tests fill and read directly. Only creating and
// reading tasks do real work; the calls that would process a queue return empty or successful
// answers. There is no lock, so a test has to use it from one thread at a time.
class MemoryTasks final : public repository::UploadTaskRepo {
 public:
  std::vector<domain::UploadTask> tasks;  // newest last
  // Makes Create fail before it stores anything, and CreateUnlessQueued with it whenever that has
  // to create a task.
  bool failCreate = false;

  errors::Status Create(const ctx::Context&, const domain::UploadTask& t) override {
    if (failCreate) return errors::Fail("create upload task: connection refused");
    tasks.push_back(t);
    return {};
  }
  errors::Result<domain::UploadTask> CreateUnlessQueued(const ctx::Context& c, const domain::UploadTask& t) override {
    // Only a pending or processing task of the same tenant and file type counts as queued. A done
    // or failed one does not stop a new task from being added.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      if (it->TenantID == t.TenantID && it->FileType == t.FileType &&
          (it->Status == domain::kTaskPending || it->Status == domain::kTaskProcessing)) {
        return *it;
      }
    }
    if (auto st = Create(c, t); !st) return errors::Fail(st.error());
    return t;
  }
  errors::Result<std::vector<domain::UploadTask>> FetchPending(const ctx::Context&,
                                                               std::int64_t) override {
    return {};
  }
  // The lookup ignores the tenant, so a task of another tenant is found here and getTask itself
  // has to turn it away.
  errors::Result<domain::UploadTask> GetByID(const ctx::Context&, std::string_view id) override {
    for (const auto& t : tasks) {
      if (t.TaskID == id) return t;
    }
    return errors::Fail(domain::ErrNotFound);
  }
  errors::Result<std::vector<domain::UploadTask>> ListByTenant(const ctx::Context&,
                                                               std::string_view tenant) override {
    std::vector<domain::UploadTask> out;
    // New tasks are appended, so walking backwards lists the newest first.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      if (it->TenantID == tenant) out.push_back(*it);
    }
    return out;
  }
  errors::Result<std::int64_t> ResetProcessing(const ctx::Context&,
                                               std::chrono::nanoseconds) override {
    return 0;
  }
  errors::Status UpdateProgress(const ctx::Context&, std::string_view, std::int64_t) override {
    return {};
  }
  errors::Status UpdateStatus(const ctx::Context&, std::string_view, std::string_view,
                              std::string_view) override {
    return {};
  }
  errors::Status UpdateTotalChunks(const ctx::Context&, std::string_view, std::int64_t) override {
    return {};
  }
};

// Keeps the message of each log record and drops its fields. The lock lets several threads log at
// once; a reader of lines has to hold it too while logging may still go on.
class Messages final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu);
    lines.emplace_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Makes a quoted string for the part header. Quotes and backslashes get a backslash in front, so
// that ..\..\evil.txt reaches the parser with its backslashes intact; other bytes, NUL included,
// go in as they are.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// What Post sends. The defaults alone make an upload that is accepted and stored as
// uploads/t1/notes.md, so a refused case fails because of the field it changes.
struct Upload {
  std::string filename = "notes.md";
  std::string fileType = "memory";
  std::string agent;        // form field, sent when not empty
  std::string agentHeader;  // AuthInfo.AgentName
  std::string session;      // form field, sent when not empty
  bool withFile = true;
  std::string tenant = "t1";
};

// An upload differing from the default in one respect.
template <class T>
Upload With(T Upload::*field, T value) {
  // T is deduced from both the member and the value, and the two must agree. A string literal
  // would deduce as a pointer, which is why such calls spell out With<std::string>.
  Upload u;
  u.*field = std::move(value);
  return u;
}
Upload Named(std::string name) {
  return With(&Upload::filename, std::move(name));
}
Upload Agent(std::string agent) {
  return With(&Upload::agent, std::move(agent));
}

// Gives each test its own temporary root and server. The task queue and the log handler are shared
// with the server, so a test can change or inspect them between requests.
class ImportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/imports_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The upload directory is given with a "/./" and a trailing slash on purpose: the stored paths
    // are later compared with root_ + "/uploads/...", which holds only if createTask cleans them.
    server_ = NewServer({.tenant = nullptr,
                         .uploadTasks = tasks_,
                         .uploadDir = root_ + "/./uploads/",
                         .embedder = nullptr,
                         .llmClient = nullptr,
                         .autoModel = "",
                         .ftsEnabled = false,
                         .ingestMode = "",
                         .dbBackend = "postgres",
                         .apiKey = "",
                         .logger = log::Logger(messages_),
                         .serviceOptions = {},
                         .background = nullptr,
                         .mcpAllowedOrigins = {},
                         .skillDocKey = SkillDocKey::kLoopback,
                         .corsAllowedOrigins = {},
                         .receipts = nullptr,
                         .writeBudget = nullptr,
                         .writeBatches = {},
                         .strictIfMatch = false});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds a multipart body by hand, sets the identity as the middleware would and calls
  // createTask directly, without routing. The file part comes before the fields, so it is already
  // in its staging file when a bad agent, type or session is found, and those cases also exercise
  // its removal.
  http::ResponseWriter Post(const Upload& u) {
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
      body += "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
              std::string(value) + "\r\n";
    };
    if (u.withFile) {
      body +=
          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=" + Quote(u.filename) +
          "\r\n\r\nhello\r\n";
    }
    // An empty value leaves the field out altogether, so the "no file type" case tests a missing
    // field rather than a blank one.
    if (!u.fileType.empty()) field("file_type", u.fileType);
    if (!u.agent.empty()) field("agent_id", u.agent);
    if (!u.session.empty()) field("session_id", u.session);
    body += "--B--\r\n";
    http::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "multipart/form-data; boundary=B");
    r.body = std::move(body);
    setAuthInfo(
        r, domain::AuthInfo{.AgentName = u.agentHeader, .TenantID = u.tenant, .TenantDB = nullptr});
    http::ResponseWriter w;
    server_->createTask(w, r);
    return w;
  }

  // Every file under the temporary root, relative to it.
  std::vector<std::string> Files() const {
    // Staging files are under the same root and would show up here. Directories are left out,
    // because a refused upload may still have created some.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root_).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::shared_ptr<MemoryTasks> tasks_ = std::make_shared<MemoryTasks>();
  std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
  std::shared_ptr<Server> server_;
};

TEST_F(ImportsTest, HostileNamesNeverLeaveTheUploadDirectory) {
  const std::string agent100(100, 'a');
  struct Case {
    std::string name;
    Upload upload;
    int status;
    std::string body;    // error text, or empty for 202
    std::string stored;  // file under the root, for 202
  };
  // Names with a NUL are built with an explicit length, as the literal would otherwise end at the
  // NUL. The length cases sit on both sides of a limit: 252 + 3 bytes make 255, which is accepted,
  // and 253 + 3 make 256, which is not. An agent of 101 bytes is not refused but dropped, so its
  // file lands directly in the tenant's directory. A bad tenant gives 500 and not 400, since it
  // comes from the identity and not from the form.
  const std::vector<Case> cases = {
      {"climbing file name keeps its last element", Named("../../etc/passwd"), 202, "",
       "uploads/t1/passwd"},
      {"absolute file name", Named("/var/lib/x/notes.md"), 202, "", "uploads/t1/notes.md"},
      {"NULs are dropped", Named(std::string("no\0tes.md", 9)), 202, "", "uploads/t1/notes.md"},
      {"unicode", Named(" 日本語 メモ.md "), 202, "", "uploads/t1/日本語 メモ.md"},
      {"name of exactly 255 bytes", Named(std::string(252, 'n') + ".md"), 202, "",
       "uploads/t1/" + std::string(252, 'n') + ".md"},
      {"name of 256 bytes", Named(std::string(253, 'n') + ".md"), 400, "file: invalid filename",
       ""},
      {"backslashes", Named("..\\..\\evil.txt"), 400, "file: invalid filename", ""},
      {"two dots", Named(".."), 400, "file: invalid filename", ""},
      {"dot after a slash", Named("a/."), 400, "file: invalid filename", ""},
      {"blanks", Named("   "), 400, "file: invalid filename", ""},
      {"empty", Named(""), 400, "file: invalid filename", ""},
      {"slashes only", Named("//"), 400, "file: invalid filename", ""},
      {"agent climbing", Agent("../x"), 400, "agent_id: invalid characters in agent_id", ""},
      {"agent with a slash", Agent("a/b"), 400, "agent_id: invalid characters in agent_id", ""},
      {"agent with a backslash", Agent("a\\b"), 400, "agent_id: invalid characters in agent_id",
       ""},
      {"agent with a NUL", Agent(std::string("a\0b", 3)), 400,
       "agent_id: invalid characters in agent_id", ""},
      {"agent header climbing", With<std::string>(&Upload::agentHeader, "../../x"), 400,
       "agent_id: invalid characters in agent_id", ""},
      {"agent of 100 bytes is a directory", Agent(agent100), 202, "",
       "uploads/t1/" + agent100 + "/notes.md"},
      {"agent of 101 bytes is dropped", Agent(agent100 + "b"), 202, "", "uploads/t1/notes.md"},
      {"agent '.' stays in the tenant directory", Agent("."), 202, "", "uploads/t1/notes.md"},
      {"header agent when the form has none", With<std::string>(&Upload::agentHeader, "bot"), 202,
       "", "uploads/t1/bot/notes.md"},
      {"form agent wins over the header",
       [] {
         Upload u = Agent("form");
         // With changes a single field, so a case that needs two sets the second by hand.
         u.agentHeader = "hdr";
         return u;
       }(),
       202, "", "uploads/t1/form/notes.md"},
      {"tenant that would climb", With<std::string>(&Upload::tenant, "../t2"), 500,
       "internal server error", ""},
      {"tenant named like the staging area", With<std::string>(&Upload::tenant, ".incoming"), 500,
       "internal server error", ""},
      {"no file", With(&Upload::withFile, false), 400, "file: file required", ""},
      {"no file type", With<std::string>(&Upload::fileType, ""), 400,
       "file_type: must be session or memory", ""},
      {"file type in capitals", With<std::string>(&Upload::fileType, "Memory"), 400,
       "file_type: must be session or memory", ""},
      {"session too long for its column", With(&Upload::session, std::string(101, 's')), 400,
       "session_id: too long (max 100 characters)", ""},
      {"bad file type is named before a bad session",
       [] {
         // Both fields are wrong here, and the answer must name the file type because createTask
         // checks it before the session.
         Upload u = With(&Upload::session, std::string(101, 's'));
         u.fileType = "notes";
         return u;
       }(),
       400, "file_type: must be session or memory", ""},
  };
  for (const auto& c : cases) {
    // The queue lives as long as the fixture, so it is emptied to make tasks[0] the task of this
    // case.
    tasks_->tasks.clear();
    auto w = Post(c.upload);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    if (c.status == 202) {
      ASSERT_EQ(tasks_->tasks.size(), 1u) << c.name;
      const auto& t = tasks_->tasks[0];
      // The task ID is random, so the expected body takes it from the stored task.
      EXPECT_EQ(w.BodyView(), "{\"id\":\"" + t.TaskID + "\",\"status\":\"pending\"}\n") << c.name;
      // The exact list also proves that the staging file is gone once the upload has been stored.
      EXPECT_EQ(Files(), std::vector<std::string>{c.stored}) << c.name;
      EXPECT_EQ(t.FilePath, root_ + "/" + c.stored) << c.name;
      // The task carries the name the file was stored under, not the one the client sent:
      // "../../etc/passwd" becomes "passwd".
      EXPECT_EQ(t.FileName, fs::path(c.stored).filename().string()) << c.name;
      EXPECT_EQ(t.FileType, "memory");
      EXPECT_EQ(t.Status, "pending");
      // Many cases store the same notes.md. Left in place, it would give the next one a suffixed
      // name and would show up in the list of a refused case.
      fs::remove(root_ + "/" + c.stored);
    } else {
      // The expected text is put into the JSON unescaped, which works as long as no case's message
      // holds a character that needs escaping.
      EXPECT_EQ(w.BodyView(), "{\"error\":\"" + c.body + "\"}\n") << c.name;
      EXPECT_TRUE(tasks_->tasks.empty()) << c.name;
      EXPECT_EQ(Files(), std::vector<std::string>{}) << c.name << ": nothing left behind";
    }
  }
}

TEST_F(ImportsTest, SameNameTwiceAndFailedTaskCreation) {
  // The empty braces build an Upload from its defaults, so both posts send notes.md for the same
  // tenant and the second has to find another name.
  ASSERT_EQ(Post({}).Status(), 202);
  ASSERT_EQ(Post({}).Status(), 202);
  ASSERT_EQ(tasks_->tasks.size(), 2u);
  const std::string second = tasks_->tasks[1].FileName;
  // The suffix is 6 random bytes written as 12 hex digits, placed before the extension: 6
  // characters of "notes_", 12 digits and 3 of ".md" make 21.
  ASSERT_EQ(second.size(), std::string("notes_0123456789ab.md").size()) << second;
  EXPECT_TRUE(second.starts_with("notes_") && second.ends_with(".md")) << second;
  EXPECT_EQ(second.substr(6, 12).find_first_not_of("0123456789abcdef"), std::string::npos)
      << second;
  EXPECT_EQ(Files(), (std::vector<std::string>{"uploads/t1/notes.md", "uploads/t1/" + second}));

  // By the time Create fails the file has already moved from staging to its final name, so
  // createTask has to remove it from there. The two earlier uploads must stay.
  tasks_->failCreate = true;
  auto w = Post(Named("other.md"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodyView(), "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"uploads/t1/notes.md", "uploads/t1/" + second}))
      << "the stored file goes with its task";
}

TEST_F(ImportsTest, ListAndGetTasks) {
  // Both helpers join the status and the body into one string, so that a single comparison covers
  // the whole answer.
  auto list = [&](std::string_view tenant) {
    http::Request r;
    setAuthInfo(
        r, domain::AuthInfo{.AgentName = "", .TenantID = std::string(tenant), .TenantDB = nullptr});
    http::ResponseWriter w;
    server_->listTasks(w, r);
    return std::to_string(w.Status()) + " " + w.BodyView();
  };
  auto get = [&](std::string_view tenant, std::string_view id) {
    http::Request r;
    r.path_values = {{"id", std::string(id)}};
    setAuthInfo(
        r, domain::AuthInfo{.AgentName = "", .TenantID = std::string(tenant), .TenantDB = nullptr});
    http::ResponseWriter w;
    server_->getTask(w, r);
    return std::to_string(w.Status()) + " " + w.BodyView();
  };
  EXPECT_EQ(list("t1"), "200 {\"status\":\"empty\",\"tasks\":[]}\n");

  // The progress is fixed at 1 of 3 chunks, even for a done task: the status is reported from its
  // own field and is not worked out from the counts.
  auto task = [](std::string id, std::string tenant, std::string status, std::string err = "") {
    domain::UploadTask t;
    t.TaskID = std::move(id);
    t.TenantID = std::move(tenant);
    t.FileName = "f.md";
    t.Status = std::move(status);
    t.TotalChunks = 3;
    t.DoneChunks = 1;
    t.ErrorMsg = std::move(err);
    return t;
  };
  // The vector runs from oldest to newest, so "b" is listed before "a". Task "c" belongs to t2 and
  // must not appear in the list for t1.
  tasks_->tasks = {task("a", "t1", "done"), task("b", "t1", "failed", "parse session file: <bad>"),
                   task("c", "t2", "done")};
  EXPECT_EQ(list("t1"),
            "200 {\"status\":\"partial\",\"tasks\":["
            "{\"id\":\"b\",\"file\":\"f.md\",\"status\":\"failed\",\"total\":3,\"done\":1,"
            "\"error\":\"parse session file: \\u003cbad\\u003e\"},"
            "{\"id\":\"a\",\"file\":\"f.md\",\"status\":\"done\",\"total\":3,\"done\":1}]}\n");
  EXPECT_EQ(get("t1", "a"),
            "200 {\"id\":\"a\",\"file\":\"f.md\",\"status\":\"done\",\"total\":3,\"done\":1}\n");
  // The answer is the same as for the unknown ID below, so a caller cannot tell that another
  // tenant's task exists.
  EXPECT_EQ(get("t1", "c"), "404 {\"error\":\"not found\"}\n") << "another tenant's task";
  EXPECT_EQ(get("t1", "zzz"), "404 {\"error\":\"not found\"}\n");

  // A failed task decides the result even while another is still processing. Without one, each
  // task has to be done: "done" with "pending" counts 1 of 2 and stays "processing".
  const std::vector<std::pair<std::vector<std::string>, std::string>> aggregates = {
      {{}, "empty"},
      {{"failed", "processing"}, "partial"},
      {{"done", "done"}, "done"},
      {{"done", "pending"}, "processing"},
      {{"processing"}, "processing"},
  };
  for (const auto& [statuses, want] : aggregates) {
    std::vector<domain::UploadTask> ts;
    for (const auto& s : statuses) ts.push_back(task("x", "t", s));
    EXPECT_EQ(aggregateTaskStatus(ts), want);
  }
}

}  // namespace
}  // namespace ovrin::handler
