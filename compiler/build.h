// plcc build: compiles a generated application with the runtime kit of a
// target into a PLC library. A kit is a folder with the runtime as a static
// archive and kit.txt, which the runtime's build writes: the compiler, its
// flags, the include folders, the link flags and the archive, one
// "key=value" a line, so plcc needs to know nothing of the target.
#pragma once

#include <filesystem>
#include <string>

#include "compiler/codegen.h"

namespace plcc {

bool known_target(const std::string& target);

// A fresh folder for the generated sources of `output`.
std::filesystem::path scratch_folder(const std::string& output);

// Runs the kit's compiler; returns plcc's exit status (0, or 1 when the
// kit is missing or the compiler failed, with a message on stderr).
int build_library(const std::filesystem::path& generated, const GeneratedApplication& app, const std::string& name,
                  const std::string& output, const std::string& target, const std::string& runtime,
                  const char* argv0);

}  // namespace plcc
