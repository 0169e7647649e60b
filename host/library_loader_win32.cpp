// Win32 backend of the host's library loader: LoadLibraryA and GetProcAddress.
#include <windows.h>

#include "host/library_loader.h"

namespace host {

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
  HMODULE native = LoadLibraryA(path.c_str());
  if (native == nullptr) {
    if (error != nullptr) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(native));
}

Library::~Library() { FreeLibrary(static_cast<HMODULE>(native_)); }

void* Library::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(native_), name));
}

std::string default_library_path() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "plcapp.dll";
  std::string dir(self, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + "plcapp.dll";
}


}  // namespace host
