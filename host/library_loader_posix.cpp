// POSIX backend of the host's library loader: dlopen and dlsym.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "host/library_loader.h"

namespace host {

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
  void* native = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (native == nullptr) {
    if (error != nullptr) *error = dlerror();
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(native));
}

Library::~Library() { dlclose(native_); }

void* Library::symbol(const char* name) const { return dlsym(native_, name); }

std::string default_library_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "libplcapp.so";
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.find_last_of('/') + 1) + "libplcapp.so";
}


}  // namespace host
