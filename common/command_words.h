// Names an unknown command word, or an unknown option anywhere, before CLI11
// parses: CLI11 would say that a command or a required option is missing
// first, and never name the mistyped one. Shared by qz and qz-server.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qz {

// The command words under `app`: option groups are subcommands to CLI11, but
// no command word names them.
inline std::vector<CLI::App*> CommandsOf(CLI::App* app) {
  return app->get_subcommands(
      [](CLI::App* sub) { return dynamic_cast<CLI::Option_group*>(sub) == nullptr; });
}

// Throws CLI::ValidationError naming the first unknown command word or option
// in argv. *path is the command the words name so far ("qz licence check"),
// for the help a usage error points at; it is extended as words are known.
inline void RequireKnownCommands(CLI::App& app, int argc, char** argv, std::string* path) {
  CLI::App* level = &app;
  bool value = false;  // the word is the value of the option before it
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (value) {
      value = false;
      continue;
    }
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // --name, --name=VALUE, -x, or -xVALUE and -xyz (only the first letter named).
      const bool isLong = word[1] == '-';
      const std::string name = isLong ? word.substr(0, word.find('=')) : word.substr(0, 2);
      // An option of this command, or of one above it that falls through.
      const CLI::Option* option = nullptr;
      for (CLI::App* a = level; a != nullptr && option == nullptr;
           a = a->get_fallthrough() ? a->get_parent() : nullptr) {
        option = a->get_option_no_throw(name);
      }
      if (option == nullptr) throw CLI::ValidationError("unknown option '" + word + "'");
      // A flag's type size is 1 too: what it expects tells it from an option.
      value = option->get_expected_min() > 0 && option->get_type_size_min() > 0 &&
              (isLong ? word.find('=') == std::string::npos : word.size() == 2);
      continue;
    }
    if (word.empty() || CommandsOf(level).empty()) continue;  // an argument
    CLI::App* next = nullptr;
    for (CLI::App* sub : CommandsOf(level)) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      throw CLI::ValidationError(
          std::string("unknown command '").append(*path).append(" ").append(word).append("'"));
    }
    level = next;
    *path += " " + word;
  }
}

}  // namespace qz
