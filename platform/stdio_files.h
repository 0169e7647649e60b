// Buffered files as the C library has them, shared by both backends: each
// fills its table's file calls from here, except where its kernel does a
// call better (rename and sync on Windows, sync on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace plat::stdio_files {

inline File open(const char* name, const char* mode) { return std::fopen(name, mode); }
inline std::size_t read(void* to, std::size_t bytes, File file) { return std::fread(to, 1, bytes, file); }
inline std::size_t write(const void* from, std::size_t bytes, File file) {
  return std::fwrite(from, 1, bytes, file);
}
inline std::int32_t seek(File file, long offset, int origin) { return std::fseek(file, offset, origin); }
inline std::int32_t flush(File file) { return std::fflush(file); }
inline std::int32_t close(File file) { return std::fclose(file); }
inline std::int32_t remove(const char* name) { return std::remove(name); }

}  // namespace plat::stdio_files
