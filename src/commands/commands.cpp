#include "commands/commands.h"

namespace corvane {

bool dispatch_command(const std::string& name, InvokeArgs& args, Responder& responder,
                      const CommandEnv& env) {
  return false;
}

}  // namespace corvane
