// The work of qz activate and qz deactivate inside qz-activate.so: one request
// to the server with cpp-httplib's client (TLS verified against the system's
// CAs or --cacert, the host name included; no way around it), then the token
// through the command's output rules.
#include <httplib.h>
#include <qz/machine.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/activate_module.h"
#include "cli/dates.h"
#include "cli/io.h"

namespace qzcli {
namespace {

// Where a message goes: standard error when the token takes standard output.
void Say(const ActivateOptions& o, const std::string& text) {
  std::FILE* to = o.deactivate || o.out != "-" ? stdout : stderr;
  (void)std::fputs(text.c_str(), to);
  (void)std::fflush(to);
}

int Complain(const std::string& text, int status) {
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "qz: %s\n", text.c_str());
  return status;
}

std::string Base64UrlDecode(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    int d = -1;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    if (c >= '0' && c <= '9') d = c - '0' + 52;
    if (c == '-') d = 62;
    if (c == '_') d = 63;
    if (d < 0) return "";
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// The token's exp, or "" when it cannot be read.
std::string TokenEnd(const std::string& token) {
  const std::size_t a = token.find('.'), b = token.rfind('.');
  if (a == std::string::npos || b == a) return "";
  const auto payload =
      nlohmann::json::parse(Base64UrlDecode(token.substr(a + 1, b - a - 1)), nullptr, false);
  if (!payload.is_object() || !payload.contains("exp") || !payload["exp"].is_number_integer()) {
    return "";
  }
  return FormatDate(payload["exp"].get<std::int64_t>());
}

int Run(const ActivateOptions& o) {
  const char* command = o.deactivate ? "deactivate" : "activate";
  std::string id = o.machineId;
  if (!o.app.empty()) id = qz::AppSpecificId(o.machineId, o.app);
  // scheme://host[:port] for the client, the rest as the API's prefix.
  const std::size_t hostAt = o.server.find("://") + 3;
  const std::size_t pathAt = o.server.find('/', hostAt);
  const std::string origin = o.server.substr(0, pathAt);
  std::string prefix = pathAt == std::string::npos ? "" : o.server.substr(pathAt);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  httplib::Client client(origin);
  if (!client.is_valid()) return Complain(std::string(command) + ": --server: not a URL", 2);
  client.set_connection_timeout(o.timeout, 0);
  client.set_read_timeout(o.timeout, 0);
  client.set_write_timeout(o.timeout, 0);
  client.enable_server_certificate_verification(true);
  if (!o.cacert.empty()) client.set_ca_cert_path(o.cacert.c_str());

  httplib::Result r =
      o.deactivate ? client.Delete((prefix + "/v1/activations/" + id).c_str(),
                                   {{"Authorization", "Bearer " + o.licence}})
                   : client.Post((prefix + "/v1/activations").c_str(),
                                 nlohmann::json{{"licence", o.licence}, {"machine", id}}.dump(),
                                 "application/json");
  if (!r) {
    std::string why;
    switch (r.error()) {
      case httplib::Error::SSLServerVerification:
        why = "its certificate cannot be verified";
        break;
      case httplib::Error::SSLConnection:
        why = "no TLS connection could be made";
        break;
      case httplib::Error::Connection:
        why = "cannot connect";
        break;
      case httplib::Error::Read:
        why = "no reply";
        break;
      default:
        why = "cannot be reached (" + httplib::to_string(r.error()) + ")";
    }
    return Complain(std::string(command) + ": " + o.server + ": " + why, 3);
  }
  const auto body = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200 && r->status != 201 && r->status != 204) {
    const std::string words =
        body.is_object() && body.contains("error") && body["error"].is_string()
            ? body["error"].get<std::string>()
            : "refused";
    // 429 and 503 pass: exit 4, try again later (the words say when).
    const bool later = r->status == 429 || r->status == 503;
    return Complain(
        std::string(command) + ": " + words + " (HTTP " + std::to_string(r->status) + ")",
        later ? 4 : 1);
  }
  if (o.deactivate) {
    Say(o, "deactivated: " + id + " holds no seat now\n");
    return 0;
  }
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
      !body.contains("seats") || !body["seats"].is_object()) {
    return Complain("activate: the server's reply is not an activation", 1);
  }
  const std::string token = body["token"];
  Output out(o.out);
  out.Write(token.data(), token.size());
  out.Write("\n", 1);
  out.Commit();
  const auto& seats = body["seats"];
  const std::string end = TokenEnd(token);
  Say(o, "activated: seat " + seats.value("used", nlohmann::json(0)).dump() + " of " +
             seats.value("total", nlohmann::json(0)).dump() +
             (end.empty() ? std::string() : ", until " + end) + "\n");
  return 0;
}

}  // namespace
}  // namespace qzcli

extern "C" __attribute__((visibility("default"))) const char* qz_activate_module_stamp() {
  static const std::string stamp = qzcli::ActivateModuleStamp();
  return stamp.c_str();
}

extern "C" __attribute__((visibility("default"))) int qz_activate_run(
    const qzcli::ActivateOptions* o) {
  return qzcli::Run(*o);
}
