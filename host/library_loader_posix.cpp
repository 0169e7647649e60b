// POSIX backend of the host's library loader: dlopen and dlsym.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "host/library_loader.h"

// Where an installed library lies relative to the installed plcctl's folder;
// the install rules set it from the install layout.
#ifndef PLC_LIBRARY_FROM_BINDIR
#define PLC_LIBRARY_FROM_BINDIR "../lib/libplcapp.so.0"
#endif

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
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  // The build tree keeps the library beside the programs; an installed tree
  // keeps it in its library folder.
  const std::string beside = dir + "libplcapp.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  // Written without "bin/../", as the manual page names it.
  std::string rest = PLC_LIBRARY_FROM_BINDIR;
  while (rest.rfind("../", 0) == 0 && dir.size() > 1) {
    dir = dir.substr(0, dir.find_last_of('/', dir.size() - 2) + 1);
    rest = rest.substr(3);
  }
  return dir + rest;
}


}  // namespace host
