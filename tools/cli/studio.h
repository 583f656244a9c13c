// SPDX-License-Identifier: MIT
// vornel studio: serves the designer page on the loopback interface.
#ifndef VORNEL_CLI_STUDIO_H
#define VORNEL_CLI_STUDIO_H

#include <map>
#include <string>

#include "options.h"
#include "vornel_host/result.h"

namespace vornel::cli {

// The page's files, read once: request path ("/app.js") to type and contents. Only regular
// files under the page folder are taken; links and anything else are left out.
struct PageFiles {
  struct File {
    std::string type, body;
  };
  std::map<std::string, File> files;
};
vornel::host::Result<PageFiles> read_page(const std::string& dir);

// The answer to one request (the bytes up to the blank line): only GET and HEAD of a path
// the page has; "/" is the page itself.
std::string answer(const PageFiles& page, const std::string& request);

// The page folder when none is given: beside the command in a build, or share/vornel/web
// of an installation.
std::string default_page_dir();

int cmd_studio(const Args& args);

}  // namespace vornel::cli

#endif
