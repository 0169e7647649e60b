// Win32 backend of the host's library loader: LoadLibraryA and GetProcAddress.
#include <windows.h>

#include "host/library_loader.h"

namespace host {
namespace {

// The system's own text for an error code, on one line, with the number.
std::string error_text(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break; without them the number can
  // follow, as in "... could not be found (error 126)".
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  for (char& c : words) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const std::string number = "error " + std::to_string(code);
  return words.empty() ? number : words + " (" + number + ")";
}

}  // namespace

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
  HMODULE native = LoadLibraryA(path.c_str());
  if (native == nullptr) {
    // The error code is read before another call can overwrite it.
    if (error != nullptr) *error = error_text(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(native));
}

// Addresses got from symbol() must not be used after this.
Library::~Library() { FreeLibrary(static_cast<HMODULE>(native_)); }

void* Library::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(native_), name));
}

std::string default_library_path() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  // A result of MAX_PATH means the path was cut short; the bare name then leaves the search to the
  // system.
  if (n == 0 || n >= MAX_PATH) return "plcapp.dll";
  std::string dir(self, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + "plcapp.dll";
}


}  // namespace host
