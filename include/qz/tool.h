// The tool's whole-file writer, which stores the machine information record.
#pragma once

#include <qz/export.h>

// Makes the count bytes at data the whole content of path (as mode "w": created
// or truncated). Returns true only when the file was opened, every byte written,
// and the stream then flushed and closed without error. Only a regular file is
// written: a pipe or a device there is refused without waiting on it, and a link
// is followed only when the caller or root owns it. On a failure after the open,
// the file keeps whatever reached it; it is neither removed nor restored.
QZ_API bool FileWrite(const char* path, const void* data, unsigned long count);
