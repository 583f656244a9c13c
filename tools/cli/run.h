// SPDX-License-Identifier: MIT
// Writing video as vornel run does, for the other subcommands.
#ifndef VORNEL_CLI_RUN_H
#define VORNEL_CLI_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::cli {

// Encodes frames of the module's format (width x height words each, 0x00RRGGBB) at `fps`
// frames per second into a video file, in the container and with the encoder vornel run
// chooses for that name. The file appears only when it was written completely.
vornel::host::Status write_video(const std::string& path, int width, int height, int fps,
                                 const std::vector<std::vector<uint32_t>>& frames);

}  // namespace vornel::cli

#endif
