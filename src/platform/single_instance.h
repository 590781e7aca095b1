// The single-instance guard over the user's D-Bus session bus.
//
// The first instance owns a well-known name derived from the application identifier and
// serves the interface "org.SingleInstance.DBus", whose method "ExecuteCallback" takes the
// argument list (as) and the working directory (s) of a later launch. A later launch calls
// that method and then ends with exit code 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane::platform {

// Runs on the guard's own bus thread (its own GMainContext and thread, never the GTK main
// thread) with a later launch's arguments (program path first)
// and working directory.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

enum class InstanceRole {
  kPrimary,     // this process owns the name and serves later launches
  kHandedOver,  // another instance runs and has received our arguments: exit with code 0
  kNoBus,       // the bus could not be reached: run without the guard
};

// Tries to become the running instance. `args` and `cwd` are this process's own, handed over
// when another instance runs (an argument that is not UTF-8 goes with U+FFFD in place of
// its bad bytes; a `cwd` that is not UTF-8 goes as ""). Blocks only for the bus round trips
// (the hand-over waits at most 10 s for the running instance). As kPrimary, the guard and
// its thread live until the process ends; `handler` runs once per later launch.
InstanceRole acquire_single_instance(const std::vector<std::string>& args, const std::string& cwd,
                                     SecondInstanceHandler handler);

// This process's working directory as text: "" when it cannot be read or is not UTF-8.
std::string current_dir_text();

// The bus name and object path derived from the identifier.
std::string single_instance_bus_name();
std::string single_instance_object_path();

}  // namespace corvane::platform
