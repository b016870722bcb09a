/*
 * Makes and checks the file names and paths of uploads, and clears out staged files that were left
 * behind. The name and path helpers work on text alone and never look at the disk.
 * removeStaleStagedUploads does: it finds the staging directory through cleanPath and deletes by
 * suffix and age.
 */
#include "internal/handler/upload_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/platform/strings/trim.hpp"
#include "internal/platform/strings/utf8.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::handler {

// n counts random bytes, not characters: n = 4 yields 8 hex digits.
errors::Result<std::string> randomSuffix(std::size_t n) {
  std::string bytes(n, '\0');
  if (auto st = uuid::RandomBytes(bytes.data(), n); !st)
    return errors::Fail(errors::Wrap("random suffix", st.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte of 0x80 or more could shift to a negative index
    // into kHex.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Drops NULs, replaces undecodable bytes and trims before it judges the name, so that "." and ".."
// are also caught when spaces or NULs disguise them. A name with a slash or backslash is refused,
// not shortened to its last part.
errors::Result<std::string> sanitizeFilename(std::string_view name) {
  // Bytes that are not UTF-8 become "_": the name stays as long, and sound
  // for the task table and for anyone who lists the directory.
  std::string noNul;
  noNul.reserve(name.size());
  std::uint32_t rune = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '\0') {
      ++i;
      continue;
    }
    const std::size_t n = strings::DecodeRune(name, i, rune);
    // Nothing decoded: stepping over a single byte keeps the loop moving and lets the next sound
    // character be found.
    if (n == 0) {
      noNul.push_back('_');
      ++i;
      continue;
    }
    noNul.append(name.substr(i, n));
    i += n;
  }
  const std::string clean(strings::TrimSpace(noNul));
  if (clean.empty() || clean == "." || clean == ".." ||
      clean.find_first_of("/\\") != std::string::npos) {
    return errors::Fail("invalid filename");
  }
  return clean;
}

// Trailing slashes do not count: "/a/b/" gives "b", "//" gives "/", and an empty path gives ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Resolves "." and ".." by text alone, without following symbolic links: "/a/./b/../c" becomes
// "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the element before it. With none to remove, a relative path keeps it ("../x"
      // stays), while a rooted one drops it ("/../x" becomes "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Puts the suffix before the last extension: "report.pdf" with "ab12" becomes "report_ab12.pdf".
// If the result would exceed maxStoredNameBytes, the stem is shortened. The suffix and its
// underscore must fit within that limit themselves, because the room left is an unsigned
// difference.
std::string suffixedName(std::string_view name, std::string_view suffix) {
  const std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t fixed = 1 + suffix.size();
  if (ext.size() + fixed > maxStoredNameBytes) ext = {};  // an absurd extension goes first
  std::size_t room = maxStoredNameBytes - fixed - ext.size();
  if (stem.size() > room) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Backing up until stem[room] is not
    // one of them puts the cut in front of a whole character.
    while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80)
      --room;  // not inside a character
    stem = stem.substr(0, room);
  }
  std::string out;
  out.reserve(stem.size() + fixed + ext.size());
  out.append(stem).append("_").append(suffix).append(ext);
  return out;
}

// The length 3 is given explicitly because the set ends in a NUL, which a view made from the bare
// literal would leave out.
bool isPathSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." &&
         s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Returns how many files it removed; a missing directory counts as 0. Files modified within the
// quiet period are kept, and a quiet of zero or less turns that check off. The first failed
// removal ends the sweep with an error, but files already deleted stay deleted.
errors::Result<std::size_t> removeStaleStagedUploads(std::string_view uploadDir, std::chrono::nanoseconds quiet) {
  const auto newest = std::chrono::system_clock::now() - quiet;
  const std::string dir = cleanPath(std::string(uploadDir) + "/" + std::string(stagingDirName));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::size_t{0};
    return errors::Fail(errors::Error("open " + dir + ": " + std::strerror(errno)));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::size_t removed = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return errors::Fail(errors::Error("read " + dir + ": " + std::strerror(errno)));
      return removed;
    }
    const std::string_view name(e->d_name);
    // A name that consists of the suffix alone is left in place too.
    if (name.size() <= stagingSuffix.size() || !name.ends_with(stagingSuffix)) continue;
    struct stat st {};
    // Symbolic links are not followed and so do not pass as regular files; an entry that has
    // vanished since it was listed is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (quiet.count() > 0 && modified > newest) continue;
    // A file that someone else removed in the meantime is no error, and is still counted.
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
      return errors::Fail(errors::Error("remove " + dir + "/" + std::string(name) + ": " + std::strerror(errno)));
    }
    ++removed;
  }
}

}  // namespace ovrin::handler
