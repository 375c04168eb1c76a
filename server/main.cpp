// qz-server: the online activation service and its administration. The
// commands work on the database directly; only serve listens. Exit status 0 on
// success, 1 on failure, 2 on a usage error; failures are one line on standard
// error, "qz-server: what: why".
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/command_words.h"
#include "common/dates.h"
#include "common/wipe.h"
#include "server/admin.h"
#include "server/admin_cli.h"
#include "server/backup.h"
#include "server/clock.h"
#include "server/db.h"
#include "server/events.h"
#include "server/http.h"
#include "server/keys.h"
#include "server/product_keys.h"
#include "server/store.h"
#include "server/webhook_cli.h"

namespace {

using namespace qzserver;

// A failure of the work itself, which main reports with status 1; usage errors are CLI11's
// exceptions and end with 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A private key file, refused as ssh refuses one when group or others may use it.
std::string ReadPrivateKeyFile(const std::string& path) {
  // The checks below use this descriptor rather than the path, so they hold for the very file that
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Failure(path + ": not a regular file");
  }
  // Any permission at all for group or others is enough: 0640 & 077 leaves 040 and is refused,
  // while 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw Failure(path + ": permissions " + mode +
                  " let group or others use this private key (chmod 600 " + path + ")");
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Ends the reading of an oversized file early; the refusal waits until the buffer is wiped and
    // the file closed.
    if (bytes.size() > (1 << 20)) break;
  }
  // The buffer still holds the last piece of the key.
  qz::Wipe(buf, sizeof buf);
  ::close(fd);
  if (bytes.size() > (1 << 20)) throw Failure(path + ": over 1 MiB: not a key");
  return bytes;
}

// A product key from its file, of the algorithm asked for (RS256 by default).
ProductKey ReadKeyFile(const std::string& path, const std::string& algorithm) {
  std::string bytes = ReadPrivateKeyFile(path);
  ProductKey key;
  std::string why;
  const bool ok = ReadProductKey(bytes, &key, &why);
  // Wiped before the result is looked at, so the file's bytes go on success and failure alike.
  qz::Wipe(bytes.data(), bytes.size());
  if (!ok) throw Failure(path + ": " + why);
  // A P-256 key given with the default RS256 stops here, and the message names the --algorithm
  // ES256 that would take it. The key is wiped first, as the exception leaves the caller nothing
  // to wipe.
  if (key.algorithm != algorithm) {
    qz::Wipe(key.pem.data(), key.pem.size());
    throw Failure(path + ": a key for " + key.algorithm + ", not " + algorithm + " (--algorithm " +
                  key.algorithm + ")");
  }
  // Only a warning: ReadProductKey has already refused anything under 1024 bits, so this speaks
  // for 1024 to 2047.
  if (key.algorithm == "RS256" && key.bits < 2048) {
    (void)std::fprintf(stderr,
                       "qz-server: warning: %s: an RSA key of %d bits; 2048 or more are advised\n",
                       path.c_str(), key.bits);
  }
  return key;
}

// Throws CLI11's own exception, so that a bad date counts as a usage error with status 2.
std::int64_t ParseDateOption(const std::string& text) {
  std::int64_t t = 0;
  if (!qzcli::ParseDate(text, &t)) {
    throw CLI::ValidationError("'" + text + "' is not a date (2027-12-31 or 2027-12-31T23:59:59Z)");
  }
  return t;
}

// Judges the text and looks up no name. The caller has taken off an IPv6 address's brackets:
// "[::1]:8443" arrives as "::1".
bool Loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Flushes each time, so that a full disk or a closed pipe is found here and becomes a failure, not
// a loss after status 0 is settled.
void Print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw Failure(std::string("standard output: ") + std::strerror(errno));
  }
}

// A word as a shell reads it back: quoted unless plainly safe.
std::string ShellWord(const std::string& w) {
  // The empty word needs quotes as well, or it would vanish from the command line.
  if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789@%+=:,./-_") == std::string::npos) {
    return w;
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Root on a SQLite database another account owns (the file, or the folder it
// is to be made in) would leave root-owned files there (the -wal and -shm files
// among them) that the service can no longer open: refused, naming the command
// to run instead.
void RefuseRootOnOthersDatabase(const std::string& url, int argc, char** argv) {
  // Must run before the database is opened, since opening may already create files.
  if (geteuid() != 0 || IsPostgresUrl(url)) return;
  const std::string path = SqlitePath(url);
  struct stat st {};
  // The folder counts only when the file cannot be found. When neither is there, the opening is
  // left to report it.
  if (::stat(path.c_str(), &st) != 0 && ::stat(FolderOf(path).c_str(), &st) != 0) return;
  if (st.st_uid == 0) return;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // found->pw_name points into buf, so it is copied into a string at once. A user id without an
  // account is written as a number, such as "#1001".
  const std::string owner =
      getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr
          ? found->pw_name
          : "#" + std::to_string(st.st_uid);
  std::string line = "runuser -u " + ShellWord(owner) + " -- qz-server";
  // Repeats the arguments as given, each quoted where needed, so that the line can be pasted into
  // a shell.
  for (int i = 1; i < argc; ++i) line += " " + ShellWord(argv[i]);
  throw Failure(path + " belongs to " + owner + ", not root: run " + line);
}

// A customer's text on one line of a listing: line breaks shown as spaces.
std::string OneLine(const nlohmann::json& v) {
  std::string text = v.get<std::string>();
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// For fields that are a string or null; `none` is what the listing shows for null.
std::string Or(const nlohmann::json& v, const char* none) {
  return v.is_null() ? none : v.get<std::string>();
}

// "missing command: qz-server licence takes create, list, ..." when the words
// in `path` name a command that takes commands and none followed; else "".
std::string MissingCommand(CLI::App& app, const std::string& path) {
  // Walks from the program down to the command that `path` names. For "qz-server licence" the
  // first space is at 9, and the one word after it leads to the licence command.
  CLI::App* level = &app;
  std::size_t at = path.find(' ');
  while (at != std::string::npos) {
    const std::size_t end = path.find(' ', at + 1);
    // The last word has no space after it, so npos goes to substr as the length, meaning the rest
    // of the text.
    level =
        level->get_subcommand(path.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    at = end;
  }
  const std::vector<CLI::App*> commands = qz::CommandsOf(level);
  if (commands.empty()) return "";
  // A command did follow, so the parse failed for another reason and CLI11's own message is the
  // one to show.
  if (std::any_of(commands.begin(), commands.end(),
                  [](const CLI::App* c) { return c->parsed(); })) {
    return "";
  }
  std::string names;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Commas between the names and "or" before the last: three give "a, b or c", two give "a or
    // b".
    if (i > 0) names += i + 1 == commands.size() ? " or " : ", ";
    names += commands[i]->get_name();
  }
  return "missing command: " + path + " takes " + names;
}

// With neither --db nor QZ_SERVER_DB: the package's database, when it is there.
std::string PackagedDatabase() {
  // The tests' stand-in for the package's path.
  const char* test = std::getenv("QZ_SERVER_PACKAGED_DB");
  // A variable that is set but empty counts as unset.
  const std::string path =
      test != nullptr && *test != '\0' ? test : "/var/lib/qz-server/qz-server.db";
  struct stat st {};
  // Returns "" when there is no such file, which callers turn into the usage error that asks for
  // --db.
  return ::stat(path.c_str(), &st) == 0 ? "sqlite:" + path : std::string();
}

// Migrates an older schema, saying so and where its copy went.
void MigrateSaying(Db& db, const std::string& url) {
  std::string backup;
  // `was` is the version found before migrating; 0 means there was no schema, and then nothing is
  // said.
  const int was = MigrateKeepingBackup(db, url, &backup);
  if (was != 0 && was < kSchemaVersion) {
    (void)std::fprintf(stderr, "qz-server: schema version %d migrated to %d%s%s\n", was,
                       kSchemaVersion, backup.empty() ? "" : "; the database as it was is in ",
                       backup.c_str());
  }
}

// Declares the commands, then parses. The callbacks run inside app.parse, while the locals they
// refer to are still alive, and what they throw comes out there: CLI11's errors become status 2,
// others pass on to main.
int Run(int argc, char** argv) {
  CLI::App app("qz-server: online activation of qz licences: seats bound to machines", "qz-server");
  app.set_version_flag("--version", "qz-server " QZ_VERSION);
  app.require_subcommand(1);
  // Lets the program's own options stand after a command too, as in "qz-server licence list --db
  // PATH".
  app.fallthrough();
  std::string dbUrl;
  app.add_option("--db", dbUrl,
                 "the database: sqlite:PATH (or a bare PATH) or postgresql://... "
                 "(default: $QZ_SERVER_DB)")
      ->envname("QZ_SERVER_DB");
  // dbUrl is held by reference and keeps the choice made here, so that the migration and serve
  // later use the same database. The option comes first, then the environment, then the packaged
  // path.
  auto open = [&dbUrl, argc, argv](bool create = false) {
    if (dbUrl.empty()) dbUrl = PackagedDatabase();
    if (dbUrl.empty()) throw CLI::ValidationError("--db URL (or QZ_SERVER_DB) is required");
    RefuseRootOnOthersDatabase(dbUrl, argc, argv);
    return OpenDb(dbUrl, create);
  };
  // A database at this program's schema: an older one is migrated, a copy of
  // it taken first.
  auto openReady = [&open, &dbUrl] {
    auto db = open();
    // A database with no schema is not migrated but goes on to RequireSchema as it is: making a
    // schema is left to init.
    if (SchemaVersion(*db) != 0) MigrateSaying(*db, dbUrl);
    RequireSchema(*db);
    return db;
  };

  // Equal to the current version unless the hidden option lowers it; init takes another path for a
  // lower one.
  static int schemaTarget = kSchemaVersion;
  CLI::App* init =
      app.add_subcommand("init", "Create the database's schema, or migrate an older one");
  // For the migration tests: a database as an older version of this program made it.
  init->add_option("--schema-version", schemaTarget)
      ->group("")
      ->check(CLI::Range(1, kSchemaVersion));
  init->callback([&] {
    auto db = open(true);
    std::string backup;
    // Only a migration to the current version goes through the call that may keep a copy; a lower
    // target migrates directly.
    const int was = schemaTarget == kSchemaVersion ? MigrateKeepingBackup(*db, dbUrl, &backup)
                                                   : Migrate(*db, schemaTarget);
    if (!backup.empty())
      (void)std::fprintf(stderr, "qz-server: a copy of the database as it was: %s\n",
                         backup.c_str());
    // `was` is the version before this run, so 0 means a new schema, a lower number a migration,
    // and one at or above the target no change.
    Print(was >= schemaTarget ? "schema version " + std::to_string(was) + ": up to date\n"
          : was == 0          ? "schema version " + std::to_string(schemaTarget) + " created\n"
                              : "schema version " + std::to_string(was) + " migrated to " +
                           std::to_string(schemaTarget) + "\n");
  });

  // product add
  CLI::App* product = app.add_subcommand("product", "Products: what licences are for");
  product->require_subcommand(1);
  // CLI11 writes the options straight into this object, so its initial values are the defaults of
  // those not given.
  static Product p;
  static std::string keyPath, issuer, audience, algorithm = "RS256";
  static int leaseDays = 0;
  const auto algorithms = CLI::IsMember({"RS256", "ES256", "EdDSA"});
  CLI::App* add = product->add_subcommand("add", "Add a product that signs with a private key");
  add->add_option("NAME", p.name, "the product's name")->required();
  add->add_option("--key", keyPath,
                  "its private key, readable by its owner only: RSA of 1024 to 4096 bits, EC "
                  "P-256 or Ed25519 (PEM, DER or a private record)")
      ->required();
  add->add_option("--algorithm", algorithm,
                  "how its tokens are signed: RS256 (RSA, the default), ES256 (EC P-256) or "
                  "EdDSA (Ed25519)")
      ->check(algorithms);
  CLI::Option* iss = add->add_option("--issuer", issuer, "the tokens' iss");
  CLI::Option* aud = add->add_option("--audience", audience, "the tokens' aud");
  add->add_option("--token-days", p.tokenDays, "how long each activation's token lasts (30)")
      ->check(CLI::Range(1, 3650));
  CLI::Option* lease = add->add_option("--lease-days", leaseDays,
                                       "free a machine's seat when it has not renewed for N days")
                           ->check(CLI::Range(1, 3650));
  add->add_option("--transfers", p.transfers,
                  "customer deactivations a licence allows in 30 days, by default (3; 0: none)")
      ->check(CLI::Range(0, 1000000));
  add->add_option("--offline-days", p.offlineDays,
                  "how long an offline seat's token lasts when its licence never expires (365)")
      ->check(CLI::Range(1, 36500));
  add->callback([&, iss, aud, lease] {
    // Not given and given empty are different: the first leaves the product's field unset, the
    // second is a usage error.
    if (iss->count() > 0 && issuer.empty()) throw CLI::ValidationError("--issuer: empty");
    if (aud->count() > 0 && audience.empty()) throw CLI::ValidationError("--audience: empty");
    if (iss->count() > 0) p.issuer = issuer;
    if (aud->count() > 0) p.audience = audience;
    if (lease->count() > 0) p.leaseDays = leaseDays;
    // Read before the database is opened, so that a bad key file neither migrates nor changes
    // anything.
    ProductKey key = ReadKeyFile(keyPath, algorithm);
    auto db = openReady();
    AddProduct(*db, p, key);
    qz::Wipe(key.pem.data(), key.pem.size());
    Record(*db, CliActor(), "product.add", "",
           {{"product", p.name}, {"kid", key.kid}, {"algorithm", key.algorithm}});
    // Without --audience the line shows the product's name as the audience.
    Print("product " + p.name + " added, signing " + key.algorithm + " with " + key.kid +
          "\naudience " + p.audience.value_or(p.name) + "\ntoken days " +
          std::to_string(p.tokenDays) +
          " (each token stays good offline until its expiry, even once its seat is freed)\n");
  });

  // Shared by the listing and show commands; one run carries out one of them, so they cannot
  // disturb each other.
  static bool json = false;
  CLI::App* products = product->add_subcommand("list", "List the products");
  products->add_flag("--json", json, "as a JSON array");
  products->callback([&] {
    auto db = openReady();
    const nlohmann::json all = ListProducts(*db);
    if (json) return Print(all.dump(2) + "\n");
    std::string out;
    for (const auto& q : all) {
      out += q["name"].get<std::string>() + "  issuer " + Or(q["issuer"], "-") + "  audience " +
             Or(q["audience"], "-") + "  token days " +
             std::to_string(q["token_days"].get<long long>()) + "  lease days " +
             (q["lease_days"].is_null() ? std::string("-")
                                        : std::to_string(q["lease_days"].get<long long>())) +
             "  key " + q["key"].get<std::string>() + " " + q["algorithm"].get<std::string>() +
             "\n";
    }
    Print(out);
  });

  // product key add|list|retire
  CLI::App* keys = product->add_subcommand("key", "A product's signing keys, which rotate");
  keys->require_subcommand(1);
  static std::string keyProduct, kid, keyAlgorithm;
  CLI::App* keyAdd = keys->add_subcommand(
      "add", "Add a key that signs the product's new tokens from now on; prints its key id");
  keyAdd->add_option("PRODUCT", keyProduct, "the product")->required();
  keyAdd->add_option("--key", keyPath, "the private key, as product add takes it")->required();
  keyAdd
      ->add_option("--algorithm", keyAlgorithm,
                   "RS256, ES256 or EdDSA (default: that of the product's signing key)")
      ->check(algorithms);
  keyAdd->callback([&] {
    auto db = openReady();
    // Without --algorithm the new key must match the product's present signing key. That look-up
    // also finds out an unknown product, before the key file is read.
    std::string wanted = keyAlgorithm;
    if (wanted.empty()) {
      for (const auto& q : ListProducts(*db)) {
        if (q["name"] == keyProduct) wanted = q["algorithm"].get<std::string>();
      }
      if (wanted.empty()) throw Failure("no product '" + keyProduct + "'");
    }
    ProductKey key = ReadKeyFile(keyPath, wanted);
    AddProductKey(*db, keyProduct, key, CliActor(), Now());
    qz::Wipe(key.pem.data(), key.pem.size());
    // The bare key id, so that a script can take the output as it is.
    Print(key.kid + "\n");
  });
  static bool keysJson = false;
  CLI::App* keyList = keys->add_subcommand("list", "List a product's keys and their states");
  keyList->add_option("PRODUCT", keyProduct, "the product")->required();
  keyList->add_flag("--json", keysJson, "as a JSON array");
  keyList->callback([&] {
    auto db = openReady();
    const nlohmann::json all = ListProductKeys(*db, keyProduct);
    if (keysJson) return Print(all.dump(2) + "\n");
    std::string out;
    for (const auto& k : all) {
      out += k["kid"].get<std::string>() + "  " + k["algorithm"].get<std::string>() + " " +
             k["size"].get<std::string>() + "  added " + k["created"].get<std::string>() + "  " +
             k["state"].get<std::string>() + "\n";
    }
    Print(out);
  });
  static bool forceRetire = false;
  CLI::App* keyRetire = keys->add_subcommand(
      "retire", "Take a key out of /v1/keys once the tokens it signed have lapsed");
  keyRetire->add_option("PRODUCT", keyProduct, "the product")->required();
  keyRetire->add_option("KID", kid, "the key's id (product key list)")->required();
  keyRetire->add_flag("--force", forceRetire, "even while tokens it signed may still be good");
  keyRetire->callback([&] {
    auto db = openReady();
    RetireProductKey(*db, keyProduct, kid, forceRetire, CliActor(), Now());
    Print(kid + " retired\n");
  });

  // licence create|list|show|revoke|suspend|resume
  CLI::App* licence = app.add_subcommand("licence", "Licences: seats of a product");
  licence->require_subcommand(1);
  static std::string productName, expires;
  static int seats = 0;
  static std::vector<std::string> claimArgs;
  CLI::App* create =
      licence->add_subcommand("create", "Create a licence; prints its id and, this once, its key");
  create->add_option("--product", productName, "the product")->required();
  CLI::Option* seatsOption =
      create->add_option("--seats", seats, "how many machines it may be active on")
          ->check(CLI::Range(1, 1000000));
  static int floating = 0, leaseSeconds = 0, borrowDays = 0;
  // Together with --seats this is a usage error; CLI11's excludes does not catch that neither was
  // given, so the callback does.
  CLI::Option* floatingOption =
      create
          ->add_option("--floating", floating,
                       "a floating licence: at most N machines hold a lease of it at once")
          ->check(CLI::Range(1, 1000000))
          ->excludes(seatsOption);
  // At most 31 days, 2678400 seconds. Refused without --floating, as is --borrow-days.
  CLI::Option* leaseOption =
      create
          ->add_option("--lease-seconds", leaseSeconds,
                       "how long a lease lasts without a heartbeat (900; at least 60)")
          ->check(CLI::Range(60, 31 * 86400))
          ->needs(floatingOption);
  CLI::Option* borrowOption =
      create
          ->add_option("--borrow-days", borrowDays,
                       "a lease may be borrowed for up to 24 x D hours offline (0: never)")
          ->check(CLI::Range(0, 365))
          ->needs(floatingOption);
  create->add_option("--expires", expires, "no activation on or after DATE (ISO 8601, UTC)");
  create->add_option("--claim", claimArgs, "a claim for its tokens, NAME=VALUE (a string)");
  static int transfers = 0;
  CLI::Option* transfersOption =
      create
          ->add_option("--transfers", transfers,
                       "customer deactivations allowed in 30 days (the product's default)")
          ->check(CLI::Range(0, 1000000));
  static std::string customer, email, reference;
  create->add_option("--customer", customer,
                     "who it is for (kept on the licence, never in tokens)");
  create->add_option("--email", email, "the customer's e-mail address");
  create->add_option("--reference", reference, "an order number or any reference of yours");
  create->callback([&, transfersOption, seatsOption, floatingOption, leaseOption, borrowOption] {
    // Asks whether the options were given rather than for their values, which start at 0.
    if (seatsOption->count() == 0 && floatingOption->count() == 0) {
      throw CLI::ValidationError("--seats N or --floating N is required");
    }
    std::optional<std::int64_t> until;
    if (!expires.empty()) until = ParseDateOption(expires);
    // A date equal to now is refused too, because a licence counts as expired from that very
    // second.
    if (until && *until <= Now()) {
      throw CLI::ValidationError("--expires " + expires +
                                 " is in the past: the licence would never be good");
    }
    std::map<std::string, std::string> claims;
    for (const std::string& c : claimArgs) {
      // Only the first equals sign divides: "note=a=b" is the claim note with the value "a=b". The
      // value may be empty.
      const std::size_t eq = c.find('=');
      if (eq == std::string::npos) throw CLI::ValidationError("--claim " + c + ": not NAME=VALUE");
      // emplace leaves the first value in place and reports a repeated name, so that no claim
      // silently wins over another.
      if (!claims.emplace(c.substr(0, eq), c.substr(eq + 1)).second) {
        throw CLI::ValidationError("--claim " + c.substr(0, eq) + ": given twice");
      }
    }
    // Opened only once the options have passed, so a usage error leaves the database as it was.
    auto db = openReady();
    LicenceSpec terms;
    terms.product = productName;
    // A floating licence keeps its N in the same field, where a checkout compares it with the
    // leases out; `floating` tells the two kinds apart.
    terms.seats = floatingOption->count() > 0 ? floating : seats;
    terms.floating = floatingOption->count() > 0;
    // Left unset unless given, as are borrowDays and transfers, so that an explicit 0 differs from
    // no choice at all.
    if (leaseOption->count() > 0) terms.leaseSeconds = leaseSeconds;
    if (borrowOption->count() > 0) terms.borrowDays = borrowDays;
    terms.expires = until;
    terms.claims = claims;
    if (transfersOption->count() > 0) terms.transfers = transfers;
    terms.customer = customer;
    terms.email = email;
    terms.reference = reference;
    const NewLicence n = CreateLicenceAs(*db, terms, CliActor(), Now());
    // The one chance to see the key: the database keeps only its hash.
    Print("licence " + n.id + "\nkey " + n.key + "\n");
  });

  CLI::App* list = licence->add_subcommand("list", "List the licences and their seats");
  static std::string search;
  static bool csv = false;
  list->add_flag("--json", json, "as a JSON array");
  list->add_flag(
          "--csv", csv,
          "as CSV: id, product, status, seats, used, expires, created, customer, email, reference")
      ->excludes("--json");
  list->add_option("--search", search,
                   "only those whose id, customer, email, reference or a claim's value holds "
                   "TEXT (in any case), or with this key, or whose seat this machine holds");
  list->callback([&] {
    auto db = openReady();
    LicenceQuery q;
    q.limit = 0;
    if (!search.empty()) q.search = search;
    const nlohmann::json all = LicencePage(*db, q)["licences"];
    if (csv) return Print(LicencesCsv(all));
    if (json) return Print(all.dump(2) + "\n");
    std::string out;
    // One line a licence, seats as used/total. The customer is appended only when there is one,
    // with its line breaks taken out.
    for (const auto& l : all) {
      out += l["id"].get<std::string>() + "  " + l["product"].get<std::string>() + "  " +
             std::to_string(l["used"].get<long long>()) + "/" +
             std::to_string(l["seats"].get<long long>()) + " seats  " +
             l["status"].get<std::string>() + "  expires " + Or(l["expires"], "never") +
             (l["customer"].is_null() ? "" : "  " + OneLine(l["customer"])) + "\n";
    }
    Print(out);
  });

  static std::string licenceArg;
  CLI::App* show = licence->add_subcommand(
      "show", "Show a licence (id or key) and the machines holding its seats");
  show->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
  show->add_flag("--json", json, "as JSON");
  show->callback([&] {
    auto db = openReady();
    // Turns an id or a key into the id, so that the calls after it deal with ids only.
    const std::string id = LicenceIdOf(*db, licenceArg);
    const nlohmann::json l = LicenceJson(*db, id);
    if (json) return Print(l.dump(2) + "\n");
    std::string out =
        "licence " + l["id"].get<std::string>() + "\nproduct " + l["product"].get<std::string>() +
        "\nstatus " + l["status"].get<std::string>() + "\nseats " +
        std::to_string(l["used"].get<long long>()) + " of " +
        std::to_string(l["seats"].get<long long>()) + "\nexpires " + Or(l["expires"], "never") +
        "\ntransfers used " + std::to_string(l["transfers_used"].get<long long>()) + " of " +
        std::to_string(l["transfers"].get<long long>()) + " in 30 days\n";
    // Unlike the expiry, an unset field gets no line at all.
    for (const char* field : {"customer", "email", "reference"}) {
      if (!l[field].is_null()) out += std::string(field) + " " + OneLine(l[field]) + "\n";
    }
    for (const auto& [name, value] : l["claims"].items()) {
      out += "claim " + name + "=" + value.get<std::string>() + "\n";
    }
    for (const auto& m : l["activations"]) {
      out += "machine " + m["machine"].get<std::string>() + " " + m["kind"].get<std::string>() +
             " first " + m["first_seen"].get<std::string>() + " last " +
             m["last_seen"].get<std::string>() + " lease end " + Or(m["lease_end"], "-") + "\n";
    }
    Print(out);
  });
  // The three commands differ only in the status they set, so one loop makes them; resume sets
  // "active" again.
  for (const auto& [verb, status, about] :
       std::vector<std::tuple<const char*, const char*, const char*>>{
           {"revoke", "revoked", "Revoke a licence for good: no more activations or renewals"},
           {"suspend", "suspended", "Suspend a licence until it is resumed"},
           {"resume", "active", "Resume a suspended licence"}}) {
    CLI::App* sub = licence->add_subcommand(verb, about);
    sub->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
    // The status is captured as a string of its own: the callback runs in app.parse, long after
    // this turn's loop variables are gone.
    sub->callback([&, verb = std::string(verb), status = std::string(status)] {
      auto db = openReady();
      const std::string id = LicenceIdOf(*db, licenceArg);
      LicenceChange change;
      change.status = status;
      UpdateLicence(*db, id, change, CliActor(), Now());
      Print(std::string("licence ").append(id).append(" ").append(status).append("\n"));
    });
  }

  static std::string machine;
  CLI::App* seat = app.add_subcommand("seat", "Seats held by machines");
  seat->require_subcommand(1);
  CLI::App* release = seat->add_subcommand("release", "Free the seat a machine holds");
  release->add_option("LICENCE", licenceArg, "the licence's id or key")->required();
  release->add_option("MACHINE", machine, "the machine's identifier (32 hex digits)")->required();
  release->callback([&] {
    auto db = openReady();
    const std::string id = LicenceIdOf(*db, licenceArg);
    // False means that there was no seat to free, which ends with status 1, so a script can tell
    // it from a release.
    if (!ReleaseSeatAs(*db, id, machine, CliActor(), Now())) {
      throw Failure(machine + ": holds no seat of " + id);
    }
    Print("seat of " + machine + " released\n");
  });

  static ServeOptions so;
  // A callback cannot return a status, so serve leaves its own here for the end of Run; for other
  // commands it stays 0.
  static int serveStatus = 0;
  static std::string listen;
  static bool plainHttp = false;
  static bool noConsole = false, noAccount = false;
  CLI::App* serve = app.add_subcommand("serve", "Serve the activation API until SIGTERM");
  serve->add_option("--listen", listen, "ADDR:PORT to listen on ([::1]:PORT for IPv6)")->required();
  CLI::Option* cert = serve->add_option("--tls-cert", so.tlsCert, "the TLS certificate (PEM)");
  CLI::Option* tkey = serve->add_option("--tls-key", so.tlsKey, "the TLS certificate's key (PEM)");
  // Each needs the other, so a certificate without its key, or a key alone, is a usage error, and
  // testing tlsCert below is enough.
  cert->needs(tkey);
  tkey->needs(cert);
  serve->add_flag("--plain-http", plainHttp,
                  "serve plain HTTP on a non-loopback address: a TLS proxy stands in front");
  serve->add_flag("--no-console", noConsole, "do not serve the web console under /console/");
  serve->add_flag("--no-account", noAccount, "do not serve the customer's page under /account/");
  serve->add_option("--threads", so.threads, "worker threads for the database and signing (64)")
      ->check(CLI::Range(1, 4096));
  serve
      ->add_option("--read-timeout", so.readTimeout,
                   "seconds a whole request may take to arrive, and a reply to be taken (10)")
      ->check(CLI::Range(1, 600));
  serve
      ->add_option("--idle-timeout", so.idleTimeout,
                   "seconds a connection may wait for its next request (5)")
      ->check(CLI::Range(1, 3600));
  serve
      ->add_option("--max-connections", so.maxConnections,
                   "connections open at once; more are closed at once (10000)")
      ->check(CLI::Range(1, 1000000));
  serve
      ->add_option("--max-connections-per-address", so.maxPerAddress,
                   "connections open at once from one address, trusted proxies aside (64)")
      ->check(CLI::Range(1, 1000000));
  serve
      ->add_option("--ipv6-prefix", so.ipv6Prefix,
                   "count an IPv6 client by its network of BITS, for every limit (64)")
      ->check(CLI::Range(1, 128));
  serve->add_option("--trusted-proxy", so.trustedProxies,
                    "a proxy (ADDRESS or ADDRESS/BITS, repeatable) whose X-Forwarded-For names "
                    "the client");
  serve
      ->add_option("--rate-limit", so.rate,
                   "requests a minute for each client address and each licence (600; 0: none)")
      ->check(CLI::Range(0, 100000000));
  serve->add_option("--events-days", so.eventsDays, "keep the audit trail's events N days (400)")
      ->check(CLI::Range(1, 36500));
  serve->callback([&] {
    // The last colon divides, since an IPv6 address has colons of its own: "[::1]:8443" gives
    // "[::1]" and "8443".
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw CLI::ValidationError("--listen: not ADDR:PORT");
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string port = listen.substr(colon + 1);
    // The tests run in this order so that stoi sees only one to five digits and cannot throw;
    // 99999 gets that far and fails the last one. Port 0 passes.
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      throw CLI::ValidationError("--listen: not ADDR:PORT");
    }
    if (so.tlsCert.empty() && !Loopback(host) && !plainHttp) {
      throw CLI::ValidationError(
          "--listen " + listen +
          ": plain HTTP on a non-loopback address (give --tls-cert and --tls-key, or "
          "--plain-http when a TLS proxy stands in front)");
    }
    so.host = host;
    so.port = std::stoi(port);
    so.console = !noConsole;
    so.account = !noAccount;
    // --plain-http means that clients reach the proxy over TLS, so the service is told so even
    // though it speaks plain HTTP itself.
    so.behindTls = plainHttp;
    // Malformed proxies are found before the database is touched, and the exception is exchanged
    // for CLI11's so that the status is 2, not 1.
    try {
      CheckProxies(so.trustedProxies);
    } catch (const std::invalid_argument& e) {
      throw CLI::ValidationError(e.what());
    }
    openReady();  // the database must be ready before the port opens
    // Must follow openReady, which may have filled dbUrl with the packaged path. Only the URL is
    // handed on; the connection opened for the check is dropped.
    so.db = dbUrl;
    serveStatus = Serve(so);  // having said why when it is not 0
  });

  AddAdminCommands(app, openReady);
  AddWebhookCommands(app, openReady);

  static std::string backupFile;
  CLI::App* backup = app.add_subcommand(
      "backup", "Copy the whole SQLite database to FILE (mode 600), while serve runs");
  backup->add_option("FILE", backupFile, "the copy: a database of its own")->required();
  // Does not go through openReady, so a backup never migrates the database it copies. It therefore
  // repeats the choice of database and the refusal of root.
  backup->callback([&] {
    if (dbUrl.empty()) dbUrl = PackagedDatabase();
    if (dbUrl.empty()) throw CLI::ValidationError("--db URL (or QZ_SERVER_DB) is required");
    RefuseRootOnOthersDatabase(dbUrl, argc, argv);
    // The copy and its check yield the processor to the service it runs beside.
    (void)setpriority(PRIO_PROCESS, 0, 10);
    const BackupCopy c = BackupDatabase(dbUrl, backupFile);
    Print("backup " + c.file + ": " + std::to_string(c.licences) +
          (c.licences == 1 ? " licence" : " licences") + ", schema version " +
          std::to_string(c.schema) + ", " + std::to_string(c.bytes) + " bytes, checked\n");
  });

  // Declared outside the try, since the usage message needs it: RequireKnownCommands is given it
  // to fill with the words of the command.
  std::string path = "qz-server";
  try {
    qz::RequireKnownCommands(app, argc, argv, &path);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version arrive as exceptions derived from ParseError, so they must be caught before
    // it, or they would be reported as usage errors. app.exit prints the text and gives the
    // status.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws the same type for a missing option, so the message's text tells whether it was
    // a command that was missing.
    const bool noCommand = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
                           std::string(e.what()).find("subcommand") != std::string::npos;
    const std::string missing = noCommand ? MissingCommand(app, path) : "";
    (void)std::fprintf(stderr, "qz-server: usage: %s (see %s --help)\n",
                       missing.empty() ? e.what() : missing.c_str(), path.c_str());
    return 2;
  }
  return serveStatus;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Whatever Run does not turn into a status itself, such as a Failure or a database error, ends
    // here as one line on standard error and status 1.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
  }
  return 1;
}
