#include "commands/unit_generator_command.h"

#include <algorithm>

#include "config/load_config.h"
#include "platform/files.h"
#include "service/guard_policy.h"

namespace mw {
namespace {

// The kernel log takes one line per message: a line feed inside an error would split it.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return "mailwarden-generator: " + text + "\n";
}

}  // namespace

GeneratorOutcome RunUnitGenerator(const std::string& configPath, const std::string& normalDir) {
  Result<Config> config = LoadConfig(configPath);
  if (!config.ok()) {
    // Read errors name the file; decoding errors do not.
    std::string why = config.error().text();
    if (why.find(configPath) == std::string::npos) why = configPath + ": " + why;
    return {.err = OneLine("no connection hook rights added: " + why)};
  }
  if (config.value().guard.mode == GuardMode::kOff) return {};
  const std::string dropIn = normalDir + "/" + std::string(kGuardDropInName);
  Status made = MakeDirectory(DirName(dropIn), 0755);
  if (made.ok()) made = ReplaceRegularFile(dropIn, kGuardDropInText, 0644);
  if (!made.ok())
    return {.err = OneLine("no connection hook rights added: " + made.error().text())};
  return {};
}

}  // namespace mw
