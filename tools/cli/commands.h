// The subcommands of `vornel`. Each takes its arguments (after the subcommand's name) and
// returns the process exit status: 0 done, 1 failed while running, 2 bad usage or input.
#ifndef VORNEL_CLI_COMMANDS_H
#define VORNEL_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace vornel::cli {

using Args = std::vector<std::string>;

int cmd_describe(const Args& args);
int cmd_run(const Args& args);
int cmd_presets(const Args& args);
int cmd_response(const Args& args);
int cmd_demo(const Args& args);

}  // namespace vornel::cli

#endif
