// The console's files, compiled into the program (console_files.cpp is made by
// server/console/embed.cmake at build time).
#pragma once

#include <cstddef>

namespace qzserver {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kConsoleFiles[];
extern const std::size_t kConsoleFileCount;

}  // namespace qzserver
