// The administration commands added beside main.cpp's.
#include "server/admin_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.h"
#include "server/admin.h"
#include "server/clock.h"
#include "server/events.h"
#include "server/tokens.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Throws a CLI11 validation error, so a bad date inside a callback leaves the parse as a usage
// error naming the option. The callbacks call this before open(), so a mistyped date ends the
// command with no database opened.
std::int64_t DateArg(const std::string& option, const std::string& text) {
  std::int64_t t = 0;
  if (!qzcli::ParseDate(text, &t)) {
    throw CLI::ValidationError(option + " '" + text +
                               "' is not a date (2027-12-31 or 2027-12-31T23:59:59Z)");
  }
  return t;
}

// Writes to standard output and flushes at once. stdio may hold text in its buffer, so a full disk
// or closed pipe could otherwise show only at exit, too late to turn into this exception.
void Out(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error(std::string("standard output: ") + std::strerror(errno));
  }
}

// A JSON null gives `none`; a string gives itself. Any other JSON type makes get throw, so callers
// pass only fields that are a string or null.
std::string OrNever(const json& v, const char* none = "never") {
  return v.is_null() ? none : v.get<std::string>();
}

// A file's bytes, at most `cap`; "-" is standard input.
std::string ReadFile(const std::string& path, std::size_t cap) {
  // Descriptor 0 belongs to the process, so the closes below skip it and close only what was
  // opened here.
  const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it before the message is built.
      const int err = errno;
      if (fd != 0) ::close(fd);
      throw std::runtime_error(path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The size is tested after a whole read is appended, so a long input comes back longer than
    // `cap`. With cap 4096 and a 10000-byte file, reads of 4096 bytes stop at 8192. The caller can
    // then tell it from a valid record by its length.
    if (bytes.size() > cap) break;
  }
  if (fd != 0) ::close(fd);
  return bytes;
}

// An output file opened before the work whose result goes into it, so that a
// file that cannot be written stops the work before it changes anything. One
// it made is removed again when Write is never reached; one that was there is
// left as it was until then.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {
    // O_EXCL makes this open succeed only when the file is new, which is how made_ learns whether
    // the destructor may remove it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    made_ = fd_ >= 0;
    // The existing file is opened without O_TRUNC, so its contents survive if the work fails
    // before Write.
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
  }
  // A copy would share the descriptor and the path, and two destructors would then close and
  // unlink twice.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An open fd_ here means Write was never called, for instance because the work between threw. A
  // file that was already there is closed but not unlinked.
  ~OutputFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (made_) ::unlink(path_.c_str());
  }
  // To be called once: it takes the descriptor out of the object, closes it on every path and
  // leaves the destructor nothing to do. From this point the file stays, even if writing fails
  // halfway.
  void Write(const std::string& text) {
    const int fd = fd_;
    fd_ = -1;
    // `err` is passed by value, so the errno read by the caller survives the close.
    const auto fail = [&](int err) {
      ::close(fd);
      throw std::runtime_error(path_ + ": " + std::strerror(err));
    };
    // A regular file's old text goes; a device or pipe takes the text as it is.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write may take only part of the text, hence the loop. A return of 0 sets no errno and
      // could repeat forever, so it is reported as EIO.
      if (n <= 0) fail(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too. `fail` is
    // not used here because it would close the descriptor a second time.
    if (::close(fd) != 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool made_ = false;
};

}  // namespace

// Registers the commands on `app`; nothing runs until the app parses its arguments. The "licence"
// and "seat" subcommands must already exist, since get_subcommand throws for an unknown name.
void AddAdminCommands(CLI::App& app, const std::function<std::unique_ptr<Db>()>& open) {
  // token create|list|revoke
  CLI::App* token = app.add_subcommand("token", "Admin tokens for the management API");
  token->require_subcommand(1);
  // The option variables are static because CLI11 keeps references to them and the callbacks read
  // them after this function has returned. `create` and `revoke` can share tokenName because
  // `token` requires exactly one subcommand.
  static std::string tokenName, tokenExpires;
  static std::vector<std::string> tokenProducts;
  static bool readOnly = false, tokensJson = false;
  CLI::App* create = token->add_subcommand("create", "Make an admin token; prints it, this once");
  create->add_option("NAME", tokenName, "its name, in logs and events")->required();
  create->add_option("--product", tokenProducts, "only this product's licences (repeatable)");
  create->add_flag("--read-only", readOnly, "it may only read");
  create->add_option("--expires", tokenExpires, "refused on or after DATE");
  // `open` is captured by value, as the callback outlives the parameter it came from.
  create->callback([open] {
    std::optional<std::int64_t> until;
    if (!tokenExpires.empty()) until = DateArg("--expires", tokenExpires);
    auto db = open();
    const std::string t =
        CreateToken(*db, tokenName, tokenProducts, readOnly, until, CliActor(), Now());
    Out(t + "\n");
  });
  CLI::App* list = token->add_subcommand("list", "List the admin tokens (never their text)");
  list->add_flag("--json", tokensJson, "as a JSON array");
  list->callback([open] {
    auto db = open();
    const json all = ListTokens(*db);
    if (tokensJson) return Out(all.dump(2) + "\n");
    std::string out;
    // `all` is const, and [] on a const json object needs the key to be present, so every row must
    // carry each field read here, with null for no value.
    for (const auto& t : all) {
      // An empty product list means the token covers all products. Otherwise the names are joined
      // by commas: "a" and "b" give "a,b", the comma being added only once scope has text.
      std::string scope = t["products"].empty() ? "all products" : "";
      for (const auto& p : t["products"])
        scope += (scope.empty() ? "" : ",") + p.get<std::string>();
      out += t["name"].get<std::string>() + "  " + scope +
             (t["read_only"].get<bool>() ? " read-only" : " read-write") + "  created " +
             t["created"].get<std::string>() + "  last used " + OrNever(t["last_used"]) +
             "  expires " + OrNever(t["expires"]) +
             (t["revoked"].is_null() ? "" : "  revoked " + t["revoked"].get<std::string>()) + "\n";
    }
    Out(out);
  });
  CLI::App* revoke = token->add_subcommand("revoke", "Revoke an admin token");
  revoke->add_option("NAME", tokenName, "its name")->required();
  revoke->callback([open] {
    auto db = open();
    RevokeToken(*db, tokenName, CliActor(), Now());
    Out("token " + tokenName + " revoked\n");
  });

  // licence update
  static std::string licenceArg, updExpires;
  static int updSeats = 0, updTransfers = 0;
  static std::vector<std::string> updClaims, unsetClaims;
  static std::string updCustomer, updEmail, updReference;
  CLI::App* licence = app.get_subcommand("licence");
  CLI::App* update = licence->add_subcommand(
      "update", "Change a licence's seats, expiry, claims or transfers; its key stays");
  update->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
  CLI::Option* seats =
      update->add_option("--seats", updSeats, "how many machines")->check(CLI::Range(1, 1000000));
  CLI::Option* expires =
      update->add_option("--expires", updExpires, "the new expiry DATE, or never");
  update->add_option("--claim", updClaims,
                     "set a claim NAME=VALUE, keeping the others (NAME= removes it)");
  update->add_option("--unset-claim", unsetClaims, "remove the claim NAME");
  CLI::Option* customer =
      update->add_option("--customer", updCustomer, "who it is for (\"\": none)");
  CLI::Option* email = update->add_option("--email", updEmail, "the customer's e-mail address");
  CLI::Option* reference =
      update->add_option("--reference", updReference, "an order number or any reference of yours");
  CLI::Option* transfers =
      update->add_option("--transfers", updTransfers, "customer deactivations allowed in 30 days")
          ->check(CLI::Range(0, 1000000));
  update->callback([open, seats, expires, transfers, customer, email, reference] {
    LicenceChange c;
    // count() tells an option that was given from one left at its default. Without it, an update
    // of the expiry alone would also send seats as 0. For transfers 0 is a legal value, so the
    // number itself could not tell.
    if (seats->count() > 0) c.seats = updSeats;
    if (transfers->count() > 0) c.transfers = updTransfers;
    if (expires->count() > 0) {
      // Both branches yield an inner optional, so the outer one is set either way: "never" becomes
      // a set change holding no date. Assigning plain nullopt would clear the outer optional,
      // which means leave the expiry alone.
      c.expires = updExpires == "never"
                      ? std::optional<std::int64_t>()
                      : std::optional<std::int64_t>(DateArg("--expires", updExpires));
    }
    if (customer->count() > 0) c.customer = updCustomer;
    if (email->count() > 0) c.email = updEmail;
    if (reference->count() > 0) c.reference = updReference;
    // A merge into the licence's claims, as PATCH's.
    std::map<std::string, std::optional<std::string>> patch;
    for (const std::string& a : updClaims) {
      // Splits at the first '=', so "a=b=c" sets a to "b=c" and "a=" maps a to nullopt, a removal.
      // "=b" has no name and is refused. When a name is repeated, the last one wins.
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw CLI::ValidationError("--claim " + a + ": not NAME=VALUE");
      }
      patch[a.substr(0, eq)] =
          eq + 1 == a.size() ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
    }
    // Runs after the --claim loop, so a name given to both options ends up removed.
    for (const std::string& name : unsetClaims) {
      if (name.empty()) throw CLI::ValidationError("--unset-claim: empty");
      patch[name] = std::nullopt;
    }
    // The field stays unset when no claim option was given, so the claims are not part of the
    // change.
    if (!patch.empty()) c.claims = patch;
    // Opened only after all the arguments have been checked. The licence argument may be a key, so
    // it is resolved to the id first, and the id is what gets printed.
    auto db = open();
    const std::string id = LicenceIdOf(*db, licenceArg);
    const json l = UpdateLicence(*db, id, c, CliActor(), Now());
    Out("licence " + id + ": " + std::to_string(l["used"].get<long long>()) + " of " +
        std::to_string(l["seats"].get<long long>()) + " seats, expires " + OrNever(l["expires"]) +
        ", " + std::to_string(l["transfers"].get<long long>()) + " transfers in 30 days\n");
  });

  // licence rekey
  CLI::App* rekey = licence->add_subcommand(
      "rekey", "Give a licence a new key, shown this once; the old key is refused from now on");
  rekey->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
  rekey->callback([open] {
    auto db = open();
    const NewLicence n = RekeyLicence(*db, LicenceIdOf(*db, licenceArg), CliActor(), Now());
    Out("licence " + n.id + "\nkey " + n.key + "\n");
  });

  // seat add
  static std::string recordPath, seatMachine, seatApp, seatOut;
  // Throws when main has not yet added "seat".
  CLI::App* seat = app.get_subcommand("seat");
  CLI::App* add = seat->add_subcommand(
      "add", "Give a machine without internet a seat: prints (or writes) its licence token");
  add->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
  CLI::Option* rec =
      add->add_option("--record", recordPath, "the customer's 132-byte machine record (- : stdin)");
  CLI::Option* mid = add->add_option("--machine", seatMachine, "the machine's identifier");
  // With the check at the start of the callback, this makes exactly one of --record and --machine
  // necessary: CLI11 refuses both together, the callback refuses neither.
  rec->excludes(mid);
  add->add_option("--app", seatApp, "the identifier of app NAME on the record's machine")
      ->needs(rec);
  add->add_option("-o,--output", seatOut, "write the token to FILE (the customer's .lic)");
  add->callback([open, rec, mid] {
    if (rec->count() == 0 && mid->count() == 0) {
      throw CLI::ValidationError("give the machine as --record FILE or --machine ID");
    }
    // The record is read before the output file is opened, so an unreadable or malformed record
    // creates no file. Without --app, seatApp is empty, the same as MachineOfRecord's default.
    const std::string machine =
        rec->count() > 0 ? MachineOfRecord(ReadFile(recordPath, 4096), seatApp) : seatMachine;
    // Opened before the database, so that an unwritable path ends the command before a seat is
    // taken. If a later step throws, the destructor removes a file made here.
    std::optional<OutputFile> output;
    if (!seatOut.empty()) output.emplace(seatOut);
    auto db = open();
    const std::string id = LicenceIdOf(*db, licenceArg);
    const Outcome o = AddOfflineSeat(*db, id, machine, CliActor(), Now());
    const std::string tokenText = o.body["token"].get<std::string>() + "\n";
    const std::string summary = "offline seat of " + machine + " on " + id + ": " +
                                std::to_string(o.body["seats"]["used"].get<long long>()) + " of " +
                                std::to_string(o.body["seats"]["total"].get<long long>()) +
                                " seats; token until " +
                                o.body["token_expires"].get<std::string>() + "\n";
    // Without -o, standard output carries the token alone, so it can be redirected straight into a
    // file, and the summary goes to standard error. With -o the token is in the file and the
    // summary can use standard output.
    if (seatOut.empty()) {
      Out(tokenText);
      (void)std::fputs(summary.c_str(), stderr);
    } else {
      output->Write(tokenText);
      Out(summary);
    }
  });

  // events
  static std::string eventsLicence, eventsSince;
  static int eventsLimit = 1000000;
  static bool eventsJson = false, eventsOldestFirst = false;
  CLI::App* events = app.add_subcommand("events", "The audit trail, newest first");
  events->add_option("--licence", eventsLicence, "only this licence's (id or key)");
  events->add_option("--since", eventsSince, "only from DATE on");
  events->add_option("--limit", eventsLimit, "at most N (all)")->check(CLI::Range(1, 1000000));
  events->add_flag("--json", eventsJson, "as the API's page: {\"events\": [...], \"next\"}");
  events->add_flag("--oldest-first", eventsOldestFirst,
                   "oldest first, as a reader walking forward");
  events->callback([open] {
    EventQuery q;
    q.limit = eventsLimit;
    q.oldestFirst = eventsOldestFirst;
    // The date is parsed before the database is opened, while the licence needs the database to
    // turn a key into its id.
    if (!eventsSince.empty()) q.since = DateArg("--since", eventsSince);
    auto db = open();
    if (!eventsLicence.empty()) q.licence = LicenceIdOf(*db, eventsLicence);
    const json page = ListEvents(*db, q);
    if (eventsJson) return Out(page.dump(2) + "\n");
    std::string out;
    // Licence and machine are null for events that have none and are then left out of the line.
    // `detail` is skipped when null or an empty object, since empty() is true for both.
    for (const auto& e : page["events"]) {
      out += e["time"].get<std::string>() + "  " + e["actor"].get<std::string>() + "  " +
             e["action"].get<std::string>();
      if (!e["licence"].is_null()) out += "  " + e["licence"].get<std::string>();
      if (!e["machine"].is_null()) out += "  machine " + e["machine"].get<std::string>();
      if (!e["detail"].empty()) out += "  " + e["detail"].dump();
      out += "\n";
    }
    Out(out);
  });
}

}  // namespace qzserver
