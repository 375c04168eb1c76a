// The work of qz activate and qz deactivate inside qz-activate.so: one request
// to the server with libcurl (TLS verified against the system's CAs or
// --cacert, the host name included; no way around it; proxies from --proxy or
// from https_proxy/no_proxy as libcurl reads them), bounded in time as a whole
// and in the size of the reply. Nothing is written until the reply's token is a
// compact RS256 JWS for the identifier sent, and nothing the server says
// reaches the terminal unescaped.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <qz/machine.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/activate_module.h"
#include "cli/io.h"
#include "common/dates.h"
#include "common/loopback.h"

namespace qzcli {
namespace {

constexpr std::size_t kMaxReply = 64 * 1024;
constexpr int kRefused = 1, kUsage = 2, kUnreachable = 3, kLater = 4;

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

// Text from the server as it may be shown: printable ASCII kept, anything else
// (terminal escapes, newlines, bytes of other encodings) as \xNN, and at most
// 200 characters of it.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (out.size() >= 200) return out + "...";
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

bool IsBase64Url(const std::string& s) {
  const bool all = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  return all && !s.empty() && s.size() % 4 != 1;
}

std::string Base64UrlDecode(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (const char c : in) {
    int d = 0;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    if (c >= '0' && c <= '9') d = c - '0' + 52;
    if (c == '-') d = 62;
    if (c == '_') d = 63;
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// The payload of a compact JWS whose header says RS256 and whose sub is id;
// null otherwise. The signature is the licence check's to verify: this only
// keeps what is not a licence for this machine from being written.
nlohmann::json TokenFor(const std::string& token, const std::string& id) {
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return nullptr;
  const std::string parts[] = {token.substr(0, a), token.substr(a + 1, b - a - 1),
                               token.substr(b + 1)};
  if (!std::all_of(std::begin(parts), std::end(parts), IsBase64Url)) return nullptr;
  const auto header = nlohmann::json::parse(Base64UrlDecode(parts[0]), nullptr, false);
  auto payload = nlohmann::json::parse(Base64UrlDecode(parts[1]), nullptr, false);
  if (!header.is_object() || header.value("alg", nlohmann::json()) != "RS256" ||
      !payload.is_object() || payload.value("sub", nlohmann::json()) != id) {
    return nullptr;
  }
  return payload;
}

// A file holds a token for id (a trailing newline allowed), as qz activate -o wrote it.
bool HoldsTokenFor(const std::string& path, const std::string& id) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxReply + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return !TokenFor(text, id).is_null();
}

struct Reply {
  std::string body;
  bool tooLarge = false;
  std::string retryAfter;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t bytes = size * n;
  if (reply->body.size() + bytes > kMaxReply) {
    reply->tooLarge = true;
    return 0;  // libcurl ends the transfer
  }
  reply->body.append(data, bytes);
  return bytes;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string line(data, size * n);
  // Each reply's headers (a proxy's to CONNECT among them) start afresh.
  if (line.rfind("HTTP/", 0) == 0) reply->retryAfter.clear();
  static const char kName[] = "retry-after:";
  if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
    std::string value = line.substr(sizeof kName - 1);
    const std::size_t from = value.find_first_not_of(" \t");
    const std::size_t to = value.find_last_not_of(" \t\r\n");
    reply->retryAfter = from == std::string::npos ? "" : value.substr(from, to - from + 1);
  }
  return size * n;
}

// "; try again in N s" or "; try again after DATE" from Retry-After, else "".
std::string WhenAgain(const std::string& retryAfter) {
  if (retryAfter.empty() || retryAfter.size() > 64) return "";
  if (retryAfter.find_first_not_of("0123456789") == std::string::npos) {
    return "; try again in " + retryAfter + " s";
  }
  return "; try again after " + Shown(retryAfter);
}

// Why the server's certificate was not accepted, in words.
std::string CertificateProblem(CURL* curl, const char* errors) {
  long result = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
  // libcurl checks the name itself, after OpenSSL found the chain good, and
  // says so only in its own words: "host name" in some versions, "subject
  // name ... target ipv4 address" in others.
  if (std::strstr(errors, "host name") != nullptr ||
      std::strstr(errors, "subject name") != nullptr) {
    return "its certificate is for another name";
  }
  switch (result) {
    case X509_V_OK:  // the chain was good: libcurl refused the name
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "its certificate is for another name";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "its certificate is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "its certificate's issuer is not a CA this machine trusts";
    default:
      return std::string("its certificate cannot be verified (") +
             X509_verify_cert_error_string(result) + ")";
  }
}

// Why the exchange failed, in words, and its exit status.
std::pair<std::string, int> Failed(CURL* curl, CURLcode code, const Reply& reply,
                                   const ActivateOptions& o, const char* errors) {
  long osError = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  const std::string system = osError != 0 ? std::strerror(static_cast<int>(osError)) : "";
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      if (reply.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return {"the server's reply is over 64 KiB: refused", kRefused};
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return {"no complete reply within " + std::to_string(o.timeout) + " s (--timeout)",
              kUnreachable};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"cannot find its address", kUnreachable};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {"cannot find the proxy's address", kUnreachable};
    case CURLE_COULDNT_CONNECT:
      return {"cannot connect" + (system.empty() ? "" : " (" + system + ")"), kUnreachable};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {CertificateProblem(curl, errors) + " (--cacert FILE names the CAs to trust)",
              kUnreachable};
    case CURLE_SSL_CACERT_BADFILE:
      return {"--cacert " + o.cacert + ": not a file of CA certificates", kRefused};
    case CURLE_SSL_CONNECT_ERROR:
      return {"no TLS connection could be made", kUnreachable};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return {"the connection broke" + (system.empty() ? "" : " (" + system + ")"), kUnreachable};
    case CURLE_GOT_NOTHING:
      return {"it closed the connection without a reply", kUnreachable};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {"its reply is not HTTP", kUnreachable};
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
      return {"the proxy refused the connection", kUnreachable};
#endif
    default:
      break;
  }
  std::string why = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  return {"cannot be reached (" + Shown(why) + ")", kUnreachable};
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// SIGPIPE ignored while the connection is open: a peer that goes away is a
// failed send, never the end of the program.
class NoSigpipe {
 public:
  NoSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, &old_);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  ~NoSigpipe() { (void)sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

int Run(const ActivateOptions& o) {
  const std::string command = o.deactivate ? "deactivate" : "activate";
  std::string id = o.machineId;
  if (!o.app.empty()) id = qz::AppSpecificId(o.machineId, o.app);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Complain(command + ": libcurl cannot start", kUnreachable);
  }
  // The server's URL as libcurl reads it: its host decides whether plain HTTP
  // may carry the key, and the request goes to that same parse.
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, o.server.c_str(), 0) != CURLUE_OK) {
    return Complain(command + ": --server: not a URL", kUsage);
  }
  char* part = nullptr;
  std::string scheme, host, path;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) path = part;
  curl_free(part);
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    return Complain(command + ": --server: not an http:// or https:// URL", kUsage);
  }
  if (scheme == "http" && !o.plainHttp && !qz::IsLoopbackHost(host)) {
    return Complain(command + ": --server: http:// would send the licence key in the clear to " +
                        Shown(host) +
                        ": use https://, or --plain-http where a private network or a "
                        "proxy of your own carries it",
                    kUsage);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += o.deactivate ? "/v1/activations/" + id : std::string("/v1/activations");
  (void)curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  (void)curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  (void)curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Complain(command + ": libcurl cannot start", kUnreachable);
  CURL* c = curl.get();
  Reply reply;
  char errors[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, CurlFree> headers;
  const std::string body = nlohmann::json{{"licence", o.licence}, {"machine", id}}.dump();
  const std::string bearer = "Authorization: Bearer " + o.licence;
  const std::string agent = std::string("qz/") + QZ_VERSION;
  (void)curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  (void)curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout) * 1000);
  (void)curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReply));
  (void)curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  (void)curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  (void)curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  (void)curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  (void)curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.cacert.empty()) (void)curl_easy_setopt(c, CURLOPT_CAINFO, o.cacert.c_str());
  if (!o.proxy.empty()) (void)curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  if (o.deactivate) {
    headers.reset(curl_slist_append(nullptr, bearer.c_str()));
    (void)curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    (void)curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    (void)curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  (void)curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = CURLE_OK;
  {
    const NoSigpipe noSigpipe;
    code = curl_easy_perform(c);
  }
  const std::string where = command + ": " + Shown(o.server) + ": ";
  if (code != CURLE_OK) {
    const auto [why, status] = Failed(c, code, reply, o, errors);
    return Complain(where + why, status);
  }
  long status = 0;
  (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  if (status != 200 && status != 201 && status != 204) {
    const std::string words =
        json.is_object() && json.contains("error") && json["error"].is_string()
            ? Shown(json["error"].get<std::string>())
            : "refused";
    const bool later = status == 429 || status == 503;
    return Complain(command + ": " + words + " (HTTP " + std::to_string(status) + ")" +
                        (later ? WhenAgain(reply.retryAfter) : ""),
                    later ? kLater : kRefused);
  }
  if (o.deactivate) {
    Say(o, "deactivated: " + id + " holds no seat now\n");
    if (status == 204 && o.out != "-" && access(o.out.c_str(), F_OK) == 0) {
      if (!HoldsTokenFor(o.out, id)) {
        return Complain(
            command + ": " + Shown(o.out) + ": not a token for this machine: left in place",
            kRefused);
      }
      if (unlink(o.out.c_str()) != 0) Fail(o.out);
      Say(o, "removed " + Shown(o.out) + "\n");
    }
    return 0;
  }
  const std::string notOurs = "activate: the server's reply is not a licence for this machine";
  if (!json.is_object() || !json.contains("token") || !json["token"].is_string()) {
    return Complain(notOurs, kRefused);
  }
  const std::string token = json["token"];
  const nlohmann::json payload = TokenFor(token, id);
  if (payload.is_null()) return Complain(notOurs, kRefused);
  Output out(o.out);
  out.Write(token.data(), token.size());
  out.Write("\n", 1);
  out.Commit();
  // Until when the token itself is good: the reply's token_expires, else its exp.
  std::string until;
  std::int64_t t = 0;
  if (json.contains("token_expires") && json["token_expires"].is_string() &&
      ParseDate(json["token_expires"].get<std::string>(), &t)) {
    until = FormatDate(t);
  } else if (payload.contains("exp") && payload["exp"].is_number_integer()) {
    until = FormatDate(payload["exp"].get<std::int64_t>());
  }
  std::string seats;
  if (json.contains("seats") && json["seats"].is_object()) {
    const auto& s = json["seats"];
    const auto used = s.value("used", nlohmann::json()), total = s.value("total", nlohmann::json());
    if (used.is_number_integer() && total.is_number_integer()) {
      seats = ": seat " + used.dump() + " of " + total.dump();
    }
  }
  Say(o, "activated" + seats + (until.empty() ? std::string() : ", until " + until) + "\n");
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
