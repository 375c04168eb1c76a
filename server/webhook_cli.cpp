// The webhook commands added beside main.cpp's.
#include "server/webhook_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/admin.h"
#include "server/clock.h"
#include "server/events.h"
#include "server/webhooks.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Adds the webhook subcommands to a CLI11 app and prints what they come to. CLI11 parses the
// arguments into the statics of AddWebhookCommands, then runs the chosen subcommand's callback,
// which opens the database, calls the matching function of webhooks.h and hands one finished
// string to Out. Out flushes as well as writes, so that a full disk or a closed pipe fails the
// command instead of losing a secret that is printed this once. Words wraps the calls that may
// throw Refused, turning that into std::runtime_error.
void Out(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error(std::string("standard output: ") + std::strerror(errno));
  }
}

// Runs a step, a refusal's words as the command's failure.
template <typename F>
void Words(F step) {
  try {
    step();
  } catch (const Refused& e) {
    // Just the text goes on, as a command line has no use for an HTTP status; other exceptions
    // pass through unchanged.
    throw std::runtime_error(e.what());
  }
}

}  // namespace

void AddWebhookCommands(CLI::App& app, const std::function<std::unique_ptr<Db>()>& open) {
  CLI::App* webhook =
      app.add_subcommand("webhook", "Webhook endpoints: signed messages of the events");
  webhook->require_subcommand(1);
  // Static because CLI11 keeps references to these and fills them while parsing, after this
  // function has returned. The remove and deliveries commands share id, and list and deliveries
  // share asJson, which works because one run takes exactly one subcommand.
  static std::string url, description, id;
  static std::vector<std::string> events;
  static bool allowHttp = false, asJson = false;
  CLI::App* add =
      webhook->add_subcommand("add", "Add an endpoint; prints its id and, this once, its secret");
  add->add_option("URL", url, "where messages are POSTed: https://, or http:// to this host")
      ->required();
  add->add_option("--events", events,
                  "the events it is told of: actions, PREFIX* or * (the default), comma-separated")
      ->delimiter(',');
  CLI::Option* about = add->add_option("--description", description, "what it is for");
  add->add_flag("--allow-http", allowHttp, "allow plain http:// to another host");
  add->callback([open, about] {
    WebhookSpec s;
    s.url = url;
    // Without --events the spec keeps its own default list; assigning the empty vector would make
    // AddWebhook refuse it.
    if (!events.empty()) s.events = events;
    // The option's count, not the text, tells whether it was given, so --description "" stores an
    // empty description and leaving it out stores NULL.
    if (about->count() > 0) s.description = description;
    s.allowHttp = allowHttp;
    auto db = open();
    Words([&] {
      const json w = AddWebhook(*db, s, CliActor(), Now());
      Out("webhook " + w["id"].get<std::string>() + "\nsecret " + w["secret"].get<std::string>() +
          "\n");
    });
  });

  CLI::App* list = webhook->add_subcommand("list", "List the endpoints (never their secrets)");
  list->add_flag("--json", asJson, "as a JSON array");
  list->callback([open] {
    auto db = open();
    const json all = ListWebhooks(*db);
    if (asJson) return Out(all.dump(2) + "\n");
    std::string out;
    for (const auto& w : all) {
      std::string patterns;
      for (const auto& p : w["events"]) {
        patterns += (patterns.empty() ? "" : ",") + p.get<std::string>();
      }
      out += w["id"].get<std::string>() + "  " + w["url"].get<std::string>() + "  events " +
             patterns + (w["disabled"].get<bool>() ? "  disabled" : "");
      // Null until the first attempt is recorded. An attempt that got no HTTP answer has a null
      // status, printed as "-".
      const json& last = w["last_delivery"];
      if (!last.is_null()) {
        out += "  last " + last["at"].get<std::string>() + " " + last["type"].get<std::string>() +
               " " + (last["status"].is_null() ? "-" : std::to_string(last["status"].get<int>()));
      }
      out += "\n";
    }
    Out(out);
  });

  CLI::App* remove =
      webhook->add_subcommand("remove", "Remove an endpoint with its pending messages");
  remove->add_option("ID", id, "the endpoint's id")->required();
  remove->callback([open] {
    auto db = open();
    // The confirmation below is reached only when this has returned, so an unknown id ends in an
    // error and no "removed".
    Words([&] { RemoveWebhook(*db, id, CliActor(), Now()); });
    Out("webhook " + id + " removed\n");
  });

  CLI::App* deliveries =
      webhook->add_subcommand("deliveries", "An endpoint's delivery attempts, newest first");
  deliveries->add_option("ID", id, "the endpoint's id")->required();
  deliveries->add_flag("--json", asJson, "as the API's page: {\"deliveries\": [...], \"next\"}");
  deliveries->callback([open] {
    auto db = open();
    Words([&] {
      // One page of the newest 1000 attempts, with no cursor. When there are more, the JSON form
      // shows it by a "next" that is not null.
      const json page = WebhookDeliveries(*db, id, std::nullopt, 1000);
      if (asJson) return Out(page.dump(2) + "\n");
      std::string out;
      for (const auto& d : page["deliveries"]) {
        out += d["at"].get<std::string>() + "  " + d["message"].get<std::string>() + "  " +
               d["type"].get<std::string>() + "  attempt " +
               std::to_string(d["attempt"].get<int>()) + "  " +
               (d["status"].is_null() ? std::string("-") : std::to_string(d["status"].get<int>())) +
               (d["error"].is_null() ? "" : "  " + d["error"].get<std::string>()) + "\n";
      }
      Out(out);
    });
  });
}

}  // namespace qzserver
