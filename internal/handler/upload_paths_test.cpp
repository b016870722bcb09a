// Names and paths of stored uploads.

#include "internal/handler/upload_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ovrin::handler {
namespace {

TEST(UploadPathsTest, PathHelpers) {
  // The first ".." in "a/../../b" removes "a"; the second finds nothing left to remove, so the
  // relative path keeps it. In "/../a" it is dropped, as nothing lies above the root.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"./uploads//t1/./a/", "uploads/t1/a"},
      {"/srv/up/../x", "/srv/x"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"", "."},
      {"./", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;

  // A backslash does not separate elements here, so "C:\x\y.txt" comes back whole;
  // sanitizeFilename is the one that refuses it.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"../../etc/passwd", "passwd"},   {"dir/", "dir"}, {"///", "/"}, {"", "."},
      {"C:\\x\\y.txt", "C:\\x\\y.txt"},
  };
  for (const auto& [in, want] : base) EXPECT_EQ(baseName(in), want) << in;

  // The explicit lengths keep the embedded NULs, at which a plain literal would end. NULs go
  // before the name is judged, so NUL, "..", NUL becomes ".." and fails. The lone 0xC3 after a
  // complete "é" is replaced alone, leaving the "é" intact.
  const std::vector<std::pair<std::string, std::string>> sanitize = {
      {" notes.md\t", "notes.md"},    {std::string("a\0b.md", 6), "ab.md"},
      {"日本語.md", "日本語.md"},     {std::string("\0..\0", 4), "invalid filename"},
      {" . ", "invalid filename"},    {"", "invalid filename"},
      {"a/b", "invalid filename"},    {"a\\b", "invalid filename"},
      {"\u3000", "invalid filename"},
      {"notes\xff\xfe.md", "notes__.md"},  {"caf\xc3\xa9\xc3.md", "caf\xc3\xa9_.md"},
  };
  for (const auto& [in, want] : sanitize) {
    auto got = sanitizeFilename(in);
    EXPECT_EQ(got ? *got : got.error().Message(), want) << in;
  }

  EXPECT_EQ(suffixedName("notes.md", "abc"), "notes_abc.md");
  EXPECT_EQ(suffixedName("archive.tar.gz", "abc"), "archive.tar_abc.gz");
  EXPECT_EQ(suffixedName("README", "abc"), "README_abc");
  // The last "." is the first byte, so the stem is empty and the whole name counts as the
  // extension.
  EXPECT_EQ(suffixedName(".env", "abc"), "_abc.env");
  // A long name keeps within the limit and never splits a character.
  std::string utf8Long = "x";
  // Makes 1 + 300 + 3 = 304 bytes. "_0123456789ab.md" takes 16 of the 255, which leaves 239 for
  // the stem: "x" and 79 whole characters, 238 bytes.
  for (int i = 0; i < 100; ++i) utf8Long += "日";  // 3 bytes each
  utf8Long += ".md";
  const std::string s = suffixedName(utf8Long, "0123456789ab");
  EXPECT_LE(s.size(), maxStoredNameBytes);
  EXPECT_TRUE(s.ends_with("_0123456789ab.md"));
  // Without the "x" and the 16 bytes after the stem, whole 3-byte characters must remain: 254 - 17
  // = 237.
  EXPECT_EQ((s.size() - 1 - 16) % 3, 0u) << s;

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto r = randomSuffix(6);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 12u);
    EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 20u);

  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isPathSegment(bad)) << bad;
  }
  EXPECT_TRUE(isPathSegment("t-1"));
}

TEST(UploadPathsTest, StaleStagedUploadsGoAndNothingElse) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/upload_paths_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // A failure would show as 99, so it cannot pass for "nothing removed".
  EXPECT_EQ(removeStaleStagedUploads(root).value_or(99), 0U) << "no staging directory yet";

  const std::string staging = root + "/.incoming";
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/tenant").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((staging + "/dir.part").c_str(), 0755), 0);
  // Only a.part and b.part may go: ".part" has nothing before the suffix, and the last two lie
  // outside the staging directory.
  const std::vector<std::string> files = {staging + "/a.part", staging + "/b.part", staging + "/notes.md",
                                          staging + "/.part", root + "/c.part", root + "/tenant/d.part"};
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << f;
    ::close(fd);
  }
  ASSERT_EQ(::symlink((root + "/c.part").c_str(), (staging + "/link.part").c_str()), 0);

  auto kept = removeStaleStagedUploads(root, std::chrono::hours(1));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, 0U) << "files just written may be another process's live uploads";

  // With quiet at its default of zero, being freshly written no longer keeps a file; the "/./"
  // also tries a root that is not in clean form.
  auto removed = removeStaleStagedUploads(root + "/./");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2U);
  std::set<std::string> left;
  for (const auto& f : files) {
    if (::access(f.c_str(), F_OK) == 0) left.insert(f.substr(root.size()));
  }
  EXPECT_EQ(left, (std::set<std::string>{"/.incoming/notes.md", "/.incoming/.part", "/c.part", "/tenant/d.part"}));
  struct stat st {};
  EXPECT_EQ(::lstat((staging + "/link.part").c_str(), &st), 0) << "a link is not a staged file";
  EXPECT_EQ(::stat((staging + "/dir.part").c_str(), &st), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ovrin::handler
