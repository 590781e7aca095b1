#include "platform/single_instance.h"

#include "common/identity.h"

namespace corvane::platform {

// Placeholder until the guard is built.
InstanceRole acquire_single_instance(const std::vector<std::string>&, const std::string&,
                                     SecondInstanceHandler) {
  return InstanceRole::kNoBus;
}

std::string single_instance_bus_name() { return std::string(kIdentifier) + ".SingleInstance"; }
std::string single_instance_object_path() { return "/dev/corvane/desktop/SingleInstance"; }

}  // namespace corvane::platform
