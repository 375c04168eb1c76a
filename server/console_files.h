// The pages' files, compiled into the program: the console's and the customer's
// account page's (console_files.cpp and account_files.cpp are made by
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
extern const EmbeddedFile kAccountFiles[];
extern const std::size_t kAccountFileCount;

}  // namespace qzserver
