// What the load generator's backends share: the load's description.
#include "bench/load_generator.h"

namespace timing {

std::string describe(const LoadSpec& spec) {
  if (spec.spinners <= 0 && !spec.memory) return "none";
  std::string text;
  if (spec.spinners > 0) {
    text = std::to_string(spec.spinners) + (spec.spinners == 1 ? " spinning process" : " spinning processes");
  }
  if (spec.memory) text += text.empty() ? "memory churn" : " + memory churn";
  return text;
}

}  // namespace timing
