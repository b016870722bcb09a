#pragma once

// Where uploaded files go: names and paths built from what a client sent,
// which must never point outside the upload directory.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::handler {

// Longest stored file name, in bytes (what file systems and the task's
// file_name column hold).
inline constexpr std::size_t maxStoredNameBytes = 255;

// n bytes from the kernel's random source as 2n lower-case hex characters.
errors::Result<std::string> randomSuffix(std::size_t n);

// The name without NULs and surrounding white space, each byte that is not
// UTF-8 replaced by "_"; fails with "invalid filename" when that is empty,
// "." or "..", or holds "/" or "\".
errors::Result<std::string> sanitizeFilename(std::string_view name);

// The last element of a slash-separated path, trailing slashes ignored:
// "." for an empty path, "/" for one of slashes only.
std::string baseName(std::string_view path);

// The path with repeated slashes, "." elements and a trailing slash
// removed, and ".." elements resolved lexically.
std::string cleanPath(std::string_view path);

// The name for attempt 2 and later: stem, "_", suffix, extension (from the
// last "."), the stem shortened on a character boundary when the whole
// would pass maxStoredNameBytes.
std::string suffixedName(std::string_view name, std::string_view suffix);

// Whether s can be one directory level of its own: not empty, not "." or
// "..", no "/", "\" or NUL.
bool isPathSegment(std::string_view s);

// Uploads on their way in are written here, under the upload root, as
// "<task ID>.part", and moved under their tenant once whole.
inline constexpr std::string_view stagingDirName = ".incoming";
inline constexpr std::string_view stagingSuffix = ".part";

// Removes the staging files a process stopped mid-upload left in
// uploadDir's staging directory: regular files named "*.part" there, and
// nothing else. Run at start, before uploads are taken. A file written to
// within quiet may be a live upload of another process sharing the
// directory (a live upload writes at least once per idle time-out), so it
// stays. How many went; the first failure to read the directory or remove a
// file stops it.
errors::Result<std::size_t> removeStaleStagedUploads(std::string_view uploadDir,
                                                     std::chrono::nanoseconds quiet = std::chrono::nanoseconds{0});

}  // namespace ovrin::handler
