// The host's one error convention: a call that can fail returns false (or
// null) and puts one line for the user, without the "plcctl: " prefix, in
// *error; only a command (run, vars) prints it and picks the exit code.
// Nothing in the host throws on purpose; a command catches the standard
// library's own exceptions (no memory, no thread) once, at its top.
#pragma once

#include <string>

namespace host {

// Sets *error and returns false, so a failing step reads `return fail(error, ...)`.
inline bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace host
