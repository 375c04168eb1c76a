// Whole-file writer used by the tool to store the machine information record.
#include <qz/tool.h>

#include <cstdio>

bool FileWrite(const char* path, const void* data, unsigned long count) {
  std::FILE* stream = std::fopen(path, "w");
  if (stream == nullptr) return false;
  const std::size_t written = std::fwrite(data, 1, count, stream);
  // The bytes usually reach the file only when the buffer is flushed at close,
  // so a full disk or an I/O error shows up here, not in fwrite.
  const bool closed = std::fclose(stream) == 0;
  return written == count && closed;
}
