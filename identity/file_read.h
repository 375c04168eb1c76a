// Whole-file reader of the identity module. Private to the module: this header
// is not installed and the function has internal linkage wherever it is
// included, so it never appears in the library's interface.
#pragma once

#include <cstdio>

// Reads the whole of path into buf, which must hold the whole file (there is no
// capacity). For a non-empty file, *count receives the number of bytes read; for
// an empty file it is only compared. Returns true when *count equals the file's
// size; false when the file cannot be opened (nothing touched) or its size cannot
// be taken (nothing read).
[[maybe_unused]] static bool FileRead(const char* path, void* buf, long* count) {
  std::FILE* stream = std::fopen(path, "r");
  if (stream == nullptr) return false;

  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  if (size == -1) {
    std::fclose(stream);
    return false;
  }
  if (size != 0) {
    std::fseek(stream, 0, SEEK_SET);
    *count = static_cast<long>(std::fread(buf, 1, static_cast<std::size_t>(size), stream));
  }
  std::fclose(stream);
  return *count == size;
}
