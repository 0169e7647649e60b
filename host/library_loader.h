// Loads the PLC library at run time and finds its symbols by plain name,
// as every host must. One small backend per platform.
#pragma once

#include <memory>
#include <string>

namespace host {

class Library {
 public:
  // Null on failure, with the loader's reason in *error.
  static std::unique_ptr<Library> open(const std::string& path, std::string* error);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Address of an exported function or data object, or null.
  void* symbol(const char* name) const;

  template <class T>
  T* get(const char* name) const {
    return reinterpret_cast<T*>(symbol(name));
  }

 private:
  explicit Library(void* native) : native_(native) {}
  void* native_;
};

// The shipped library's path beside the running executable.
std::string default_library_path();

}  // namespace host
