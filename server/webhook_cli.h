// qz-server webhook add|list|remove|deliveries over webhooks.h. `open` gives
// a database at this program's schema version.
#pragma once

#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include "server/db.h"

namespace qzserver {

void AddWebhookCommands(CLI::App& app, const std::function<std::unique_ptr<Db>()>& open);

}  // namespace qzserver
