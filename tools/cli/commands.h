// SPDX-License-Identifier: MIT
// The subcommands of `vornel`. Each takes its arguments (after the subcommand's name) and
// returns the process exit status: 0 done, 1 failed while running, 2 bad usage or input.
#ifndef VORNEL_CLI_COMMANDS_H
#define VORNEL_CLI_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "settings.h"
#include "vornel_host/module.h"
#include "vornel_host/result.h"

namespace vornel::cli {

// A loaded module with what its descriptors say.
struct LoadedModule {
  std::shared_ptr<vornel::host::Module> module;
  vornel::host::ModuleDescription description;
};

// Loads the module at path and reads its descriptors.
vornel::host::Result<LoadedModule> load_module_at(const std::string& path);
// The module --module names, or the default one.
vornel::host::Result<LoadedModule> load_module(const Options& o);

// The changes a run or a response asks for: the preset, the low-pass design or a look's
// options first, then every --set in the order given; each checked against the module's inputs
// (a look's control against its bounds), sorted by frame, and a look's controls turned into
// the eight coefficients. A value used outside its bounds (--force) is said on standard error
// unless quiet.
vornel::host::Result<std::vector<Change>> collect_changes(const Options& o, const vornel::host::ModuleDescription& d,
                                                          bool quiet = false);

// The options of the looks' controls without their "--" ("trail", "echo-delay"), which take a
// value.
std::vector<std::string> look_option_names();

int cmd_describe(const Args& args);
int cmd_run(const Args& args);
int cmd_presets(const Args& args);
int cmd_response(const Args& args);
int cmd_demo(const Args& args);
int cmd_handoff(const Args& args);

}  // namespace vornel::cli

#endif
