#pragma once
// The one POSIX call of the client's shared sources that Windows lacks,
// included ahead of them in the Windows build.

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

// The full path of an existing file; null with errno ENOENT when there is none.
inline char* realpath(const char* path, char* resolved) {
  if (path == nullptr || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    errno = ENOENT;
    return nullptr;
  }
  return _fullpath(resolved, path, PATH_MAX);
}
