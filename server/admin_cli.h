// qz-server's commands over admin.h, tokens.h and events.h: token
// create|list|revoke, licence update, seat add and events. `open` gives a
// database at this program's schema version.
#pragma once

#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include "server/db.h"

namespace qzserver {

void AddAdminCommands(CLI::App& app, const std::function<std::unique_ptr<Db>()>& open);

}  // namespace qzserver
