// qz licence issue and check: their arguments, dates and the machine identifier
// they bind to. The signing and checking are done by qz-rsa.so, the part of qz
// that loads OpenSSL.
#include <qz/identity.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/io.h"
#include "cli/machine.h"
#include "cli/rsa_module.h"
#include "common/dates.h"

namespace qzcli {
namespace {

// CLI11 takes an empty string from a validator as a pass and anything else as the error text. The
// parsed time is thrown away here; the callbacks keep the option's text and parse it again with
// DateOf.
CLI::Validator Date() {
  return CLI::Validator(
      [](const std::string& value) {
        std::int64_t t = 0;
        return ParseDate(value, &t)
                   ? std::string()
                   : "'" + value + "' is not a date (2027-12-31 or 2027-12-31T23:59:59Z)";
      },
      "DATE", "Date");
}

// Digits of either case pass, so a callback that uses the text must put it through Lower first.
CLI::Validator MachineIdText() {
  return CLI::Validator(
      [](const std::string& value) {
        bool hex = value.size() == 32;
        // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 is
        // where char is signed.
        for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        return hex ? std::string() : "'" + value + "' is not a machine identifier (32 hex digits)";
      },
      "HEX", "MachineId");
}

// ParseDate's result is not looked at, so a text must have passed Date() before. The issue
// callback also calls this with an empty text when an option is absent; hasExpires or hasNotBefore
// is then false, and its checks leave the number alone.
std::int64_t DateOf(const std::string& text) {
  std::int64_t t = 0;
  ParseDate(text, &t);
  return t;
}

// A claim the checker names exactly: an empty one would match no licence.
CLI::Validator NotEmptyClaim() {
  return CLI::Validator(
      [](const std::string& value) {
        return value.empty() ? std::string("is empty, and an empty one matches no licence")
                             : std::string();
      },
      "", "NotEmptyClaim");
}

bool AllZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The identifier of a record; a record machineinfo did not make (reserved bytes
// set) is warned about, as qz id does.
std::string IdOfRecord(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadMachineRecord(path);
  _MachineInfo info;
  // This reads sizeof info bytes, so the structure must not grow past the 132 bytes that
  // ReadMachineRecord lets through.
  std::memcpy(&info, bytes.data(), sizeof info);
  if (!AllZero(info.Reserved1, sizeof info.Reserved1) ||
      !AllZero(info.Reserved2, sizeof info.Reserved2)) {
    // Only a warning: the identifier is still worked out from the record as it stands.
    Warn((path == "-" ? std::string("standard input") : path) + ": reserved bytes are not zero");
  }
  // The result is taken by count, 32 characters, so the 33rd byte of the buffer never gets into
  // the string.
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  return std::string(id, 32);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// This machine's identifier: of -i NAME, or of the rule's choice; refused where
// the interfaces were made in a user namespace, or have no address.
std::string ThisMachine(const std::string& named) {
  return IdOf(ReadThisMachine(named, Trust::kRequire).record);
}

}  // namespace

void AddLicenceCommands(CLI::App& app) {
  static RsaOptions o;
  static std::string record, id, expires, notBefore, at, token = "-", named;
  static long long days = 0;
  CLI::App* licence = app.add_subcommand(
      "licence", "Licences bound to a machine: RS256 JSON Web Tokens whose sub is its identifier");
  licence->require_subcommand(1);

  CLI::App* issue = licence->add_subcommand(
      "issue", "Sign a licence for a machine (--record or --id) and print the token");
  issue
      ->add_option("--key", o.key,
                   "the vendor's private key: RSA of 1024 to 4096 bits (RS256), EC P-256 "
                   "(ES256) or Ed25519 (EdDSA), PEM or DER (PKCS#8, PKCS#1, SEC 1), or a "
                   "private record")
      ->required()
      ->check(NotEmpty());
  CLI::Option* rec = issue
                         ->add_option("--record", record,
                                      "the customer's machine record (MachineInfo.dat; - : stdin)")
                         ->check(NotEmpty());
  CLI::Option* hex =
      issue->add_option("--id", id, "the machine identifier")->check(MachineIdText());
  rec->excludes(hex);
  CLI::Option* exp =
      issue->add_option("--expires", expires, "good only before DATE (ISO 8601, UTC)")
          ->check(Date());
  issue->add_option("--days", days, "good for N days from now")
      ->check(CLI::Range(1LL, 36500LL))
      ->excludes(exp);
  issue->add_option("--not-before", notBefore, "good only from DATE on")->check(Date());
  CLI::Option* iss =
      issue->add_option("--issuer", o.issuer, "the iss claim")->check(NotEmptyClaim());
  CLI::Option* aud =
      issue->add_option("--audience", o.audience, "the aud claim")->check(NotEmptyClaim());
  issue->add_option("--claim", o.claims, "a further claim, NAME=VALUE (a string)");
  issue->add_flag("--kid", o.kid, "put the key's fingerprint (qz rsa fingerprint) in the header");
  issue->add_option("-o,--output", o.out, "where the token goes (default: stdout)")
      ->check(NotEmpty());
  issue->callback([rec, hex, iss, aud] {
    if (rec->count() + hex->count() != 1)
      UsageError("give the machine as --record FILE or --id HEX");
    AtMostOneStdin({{"--key", o.key}, {"--record", record}});
    std::set<std::string> names;
    for (const std::string& claim : o.claims) {
      const std::size_t eq = claim.find('=');
      if (eq == std::string::npos) UsageError("--claim: '" + claim + "' is not NAME=VALUE");
      if (!names.insert(claim.substr(0, eq)).second) {
        UsageError("--claim: '" + claim.substr(0, eq) + "' is given twice");
      }
    }
    o.now = static_cast<std::int64_t>(std::time(nullptr));
    o.hasExpires = !expires.empty() || days > 0;
    o.expires = days > 0 ? o.now + days * 86400 : DateOf(expires);
    o.hasNotBefore = !notBefore.empty();
    o.notBefore = DateOf(notBefore);
    // A licence that could never be good is not made.
    const std::string expiry =
        days > 0 ? "the expiry (--days " + std::to_string(days) + ")" : "--expires " + expires;
    if (o.hasExpires && o.expires < 0) UsageError(expiry + " is before 1970");
    if (o.hasExpires && o.expires <= o.now) {
      UsageError(expiry + " is in the past: the licence would never be good");
    }
    if (o.hasExpires && o.hasNotBefore && o.expires <= o.notBefore) {
      UsageError(expiry + " is not after --not-before " + notBefore +
                 ": the licence would never be good");
    }
    o.machineId = rec->count() > 0 ? IdOfRecord(record) : Lower(id);
    o.hasIssuer = iss->count() > 0;
    o.hasAudience = aud->count() > 0;
    RunRsa("licence-issue", o);
    // A date alone is the start of its day, which a reader may take for its end.
    if (!expires.empty() && expires.find('T') == std::string::npos) {
      Complain("the licence expires " + FormatDate(o.expires) + ", the start of " + expires +
               " (UTC)");
    }
  });

  CLI::App* check = licence->add_subcommand(
      "check",
      "Check a licence for this machine (or --record/--id); prints \"TOKEN_FILE: licence good "
      "for ID until DATE\"");
  CLI::Option* ckey =
      check
          ->add_option("--key", o.pub,
                       "the vendor's public key (RSA, EC P-256 or Ed25519): PEM or DER "
                       "(SubjectPublicKeyInfo, PKCS#1) or a public record")
          ->check(NotEmpty());
  CLI::Option* cjwks =
      check
          ->add_option("--jwks", o.pub,
                       "instead of --key, a JSON Web Key Set (a licence server's /v1/keys): "
                       "the key the licence's kid names")
          ->type_name("FILE")
          ->check(NotEmpty())
          ->excludes(ckey);
  CLI::Option* crec =
      check->add_option("--record", record, "the machine record to check for instead (- : stdin)")
          ->check(NotEmpty());
  CLI::Option* chex = check->add_option("--id", id, "the machine identifier to check for instead")
                          ->check(MachineIdText())
                          ->excludes(crec);
  AddInterfaceOption(check, &named)->excludes(crec)->excludes(chex);
  check
      ->add_option("--app", o.app,
                   "check for product NAME's identifier on the machine (qz id --app NAME)")
      ->type_name("NAME")
      ->check(NotEmpty());
  CLI::Option* caud = check
                          ->add_option("--audience", o.audience,
                                       "the aud the licence must carry (without it, a licence "
                                       "that carries one is refused)")
                          ->check(NotEmptyClaim());
  CLI::Option* ciss = check->add_option("--issuer", o.issuer, "the iss the licence must carry")
                          ->check(NotEmptyClaim());
  check->add_option("--leeway", o.leeway, "seconds of clock skew allowed for exp and nbf")
      ->check(CLI::Range(static_cast<std::int64_t>(0), static_cast<std::int64_t>(86400 * 366)));
  check->add_option("--at", at, "check at DATE instead of now")->check(Date());
  check->add_flag("--json", o.json, "print the verified claims as JSON");
  check->add_option("TOKEN_FILE", token, "the licence (- : stdin)")->required()->check(NotEmpty());
  check->callback([crec, chex, caud, ciss, ckey, cjwks] {
    if (ckey->count() + cjwks->count() != 1)
      UsageError("give the key as --key FILE or --jwks FILE");
    o.jwks = cjwks->count() > 0;
    AtMostOneStdin(
        {{o.jwks ? "--jwks" : "--key", o.pub}, {"--record", record}, {"TOKEN_FILE", token}});
    o.in = token;
    o.machineId = crec->count() > 0   ? IdOfRecord(record)
                  : chex->count() > 0 ? Lower(id)
                                      : ThisMachine(named);
    o.now = at.empty() ? static_cast<std::int64_t>(std::time(nullptr)) : DateOf(at);
    o.hasIssuer = ciss->count() > 0;
    o.hasAudience = caud->count() > 0;
    RunRsa("licence-check", o);
  });
}

}  // namespace qzcli
