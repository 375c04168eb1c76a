// qz::client over libcurl's multi interface: every exchange is bounded by a
// deadline and can be cut short from another thread (a Lease's destructor
// wakes its heartbeat thread's poll).
#include <qz/client.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <openssl/x509_vfy.h>
#include <qz/identity.h>
#include <qz/machine.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/curl_handles.h"
#include "common/dates.h"
#include "common/loopback.h"
#include "common/text.h"

namespace qz::client {
namespace {

using qz::Printable;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds a reply twice: libcurl refuses a larger announced length, and OnBody counts the bytes
// that arrive. The words in Failed spell the limit out as 64 KiB, so the two change together.
constexpr std::size_t kMaxReply = 64 * 1024;

// Unpadded base64url. Four characters carry three bytes, so a remainder of 2 or 3 leaves one or
// two bytes more, while a remainder of 1 has 6 bits, too few for a byte. An empty string fails
// too, so a token with an empty part is no token.
bool IsBase64Url(const std::string& s) {
  const bool all = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  return all && !s.empty() && s.size() % 4 != 1;
}

// Does not check its input: a character outside the alphabet counts as six zero bits, so TokenFor
// asks IsBase64Url first. "QUI" (16, 20, 8) gives 'A' after the second character and 'B' after the
// third; the 2 bits left over are dropped.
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
    // v is never masked: bits already written out shift off the top of the unsigned value, and at
    // most 12 low bits are pending at a time.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// Filled by OnBody and OnHeader while libcurl runs the transfer. tooLarge lets Failed tell an
// oversized reply from another write error.
struct Reply {
  std::string body;
  bool tooLarge = false;
  std::string retryAfter;
};

// May be called many times for one reply. Returning fewer bytes than were given makes libcurl end
// the transfer with CURLE_WRITE_ERROR.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t bytes = size * n;
  // Tested before the append, so body never grows past the limit; a reply of exactly 65536 bytes
  // still passes.
  if (reply->body.size() + bytes > kMaxReply) {
    reply->tooLarge = true;
    return 0;  // libcurl ends the transfer
  }
  reply->body.append(data, bytes);
  return bytes;
}

// libcurl calls this once for each header line, with no NUL after the data, so the line is copied
// by its length. If Retry-After comes twice in one reply, the later one stands.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string line(data, size * n);
  // Each reply's headers (a proxy's to CONNECT among them) start afresh.
  if (line.rfind("HTTP/", 0) == 0) reply->retryAfter.clear();
  // Lower case is enough, as the comparison ignores case. sizeof counts the closing NUL, hence the
  // "- 1": 12 characters are compared.
  static const char kName[] = "retry-after:";
  if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
    std::string value = line.substr(sizeof kName - 1);
    const std::size_t from = value.find_first_not_of(" \t");
    const std::size_t to = value.find_last_not_of(" \t\r\n");
    // "Retry-After: 120\r\n" leaves "120". A value of blanks alone becomes "", which RetryAfterOf
    // turns into -1.
    reply->retryAfter = from == std::string::npos ? "" : value.substr(from, to - from + 1);
  }
  return size * n;
}

// Words for CURLE_PEER_FAILED_VERIFICATION, from OpenSSL's verify result and libcurl's error text.
// The text is looked at first, since the result does not show a name that libcurl itself rejected.
std::string CertificateProblem(long result, const char* errors) {
  // libcurl checks the name itself, after OpenSSL found the chain good, and
  // says so only in its own words.
  if (std::strstr(errors, "host name") != nullptr ||
      std::strstr(errors, "subject name") != nullptr) {
    return "its certificate is for another name";
  }
  switch (result) {
    // Verification failed although the chain was found good: what remains is the name.
    case X509_V_OK:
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

// Why a transfer failed, in words, and its Result status (0 or 502 or -1).
std::pair<std::string, int> Failed(CURL* curl, CURLcode code, const Reply& reply, const Options& o,
                                   const char* errors) {
  // Stays 0 when no system call failed; the words then go without a reason in brackets.
  long osError = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  const std::string system = osError != 0 ? std::strerror(static_cast<int>(osError)) : "";
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // A write error without tooLarge is not about size and falls to the general words at the
      // end. CURLE_FILESIZE_EXCEEDED needs no flag: libcurl can stop on the announced length
      // before OnBody sees a byte.
      if (reply.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return {"the server's reply is over 64 KiB: refused", 502};
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return {"no complete reply within " + std::to_string(o.timeoutSeconds) + " s", 0};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"cannot find its address", 0};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {"cannot find the proxy's address", 0};
    case CURLE_COULDNT_CONNECT:
      return {"cannot connect" + (system.empty() ? "" : " (" + system + ")"), 0};
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = 0;
      (void)curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      return {CertificateProblem(result, errors) + " (--cacert FILE names the CAs to trust)", 0};
    }
    case CURLE_SSL_CACERT_BADFILE:
      // -1 because the fault lies in an option and not in the server; Exchange then leaves the
      // server's name out of the words.
      return {"--cacert " + o.caFile + ": not a file of CA certificates", -1};
    case CURLE_SSL_CONNECT_ERROR:
      return {"no TLS connection could be made", 0};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return {"the connection broke" + (system.empty() ? "" : " (" + system + ")"), 0};
    case CURLE_GOT_NOTHING:
      return {"it closed the connection without a reply", 0};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {"its reply is not HTTP", 0};
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
      return {"the proxy refused the connection", 0};
#endif
    default:
      break;
  }
  // The caller's buffer starts empty, so an empty one means libcurl wrote nothing more exact than
  // the code's standard text.
  const std::string why = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  return {"cannot be reached (" + Printable(why) + ")", 0};
}

// The static is initialised once, even when several threads arrive together, and its result is
// kept: after a failure every later exchange is refused as well.
bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Wakes an exchange's poll from another thread, and tells it to stop.
class Canceller {
 public:
  // The exchange's multi handle, while it runs.
  void Attach(CURLM* m) {
    // The lock is shared with Cancel, so once Detach has returned no other thread can be using the
    // handle, and Exchange may destroy it.
    std::lock_guard<std::mutex> lock(mu_);
    multi_ = m;
  }
  void Detach() { Attach(nullptr); }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the handle is looked at. With no exchange attached there is nothing to wake, but
    // the next one sees the flag before its first step. The flag is never cleared, so a cancelled
    // Canceller stops all later exchanges given it.
    cancelled_ = true;
    if (multi_ != nullptr) (void)curl_multi_wakeup(multi_);
  }
  bool Cancelled() const { return cancelled_; }

 private:
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// One request to server + path, and what came of it: status and the reply's
// JSON (null when none), words on failure.
struct Answer {
  // An HTTP status, or 0 when no usable reply came, or -1 when the request was refused on this
  // side. 502 also stands for a reply that was too large.
  int status = 0;
  json body;
  std::string words;
  // Seconds to wait as the server asked, or -1 when it named none.
  int retryAfter = -1;
};

// Reads the form in seconds: "120" gives 120, while an HTTP date gives -1. Nine digits at most
// keep the value within an int (999999999), so std::stoi cannot throw.
int RetryAfterOf(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(text);
}

// Checks the server's URL, builds one request, then drives it on this thread until it is done,
// times out or is cancelled. body is sent for POST alone; an empty bearer sends no Authorization
// header. Failures come back in the Answer's status and words, not as exceptions of its own.
Answer Exchange(const std::string& server, const std::string& method, const std::string& path,
                const std::string& body, const std::string& bearer, const Options& o,
                Canceller* cancel = nullptr) {
  Answer a;
  // Holds for each early return below: nothing has been sent yet.
  a.status = -1;
  if (!GlobalInit()) {
    a.words = "libcurl cannot start";
    return a;
  }
  // The server's URL as libcurl reads it: its host decides whether plain HTTP
  // may carry the key, and the request goes to that same parse.
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, server.c_str(), 0) != CURLUE_OK) {
    a.words = "--server: not a URL";
    return a;
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  std::string base = UrlPart(url.get(), CURLUPART_PATH);
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    a.words = "--server: not an http:// or https:// URL";
    return a;
  }
  if (scheme == "http" && !o.plainHttp && !IsLoopbackHost(host)) {
    a.words = "--server: http:// would send the licence key in the clear to " + Printable(host) +
              ": use https://, or --plain-http where a private network or a proxy of your own "
              "carries it";
    return a;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  (void)curl_url_set(url.get(), CURLUPART_PATH, base.c_str(), 0);
  (void)curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  (void)curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);

  // multi is declared after curl and so is destroyed first; the easy handle has been taken out of
  // it by then.
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!curl || !multi) {
    a.words = "libcurl cannot start";
    return a;
  }
  CURL* c = curl.get();
  Reply reply;
  char errors[CURL_ERROR_SIZE] = "";
  const std::string auth = "Authorization: Bearer " + bearer;
  const std::string agent = "qz-client/" QZ_VERSION;
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // curl_slist_append returns the list's head, the same pointer as before. Ownership is released
  // first, or reset would free the list it is being handed.
  if (!bearer.empty()) headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  (void)curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  (void)curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeoutSeconds) * 1000);
  (void)curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReply));
  (void)curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  (void)curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  (void)curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  (void)curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  (void)curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty caFile or proxy leaves libcurl's own default in place, which for the proxy includes
  // the environment's variables.
  if (!o.caFile.empty()) (void)curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.proxy.empty()) (void)curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  // Plain HTTP to this machine goes straight there: a proxy would read the key.
  if (scheme == "http" && IsLoopbackHost(host)) (void)curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // CURLOPT_POSTFIELDS does not copy, so body must live until the transfer ends, as the caller's
  // argument does. The explicit size makes an empty body, as Renew sends, a POST of 0 bytes.
  if (method == "POST") {
    (void)curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    (void)curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    (void)curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  (void)curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLM* m = multi.get();
  (void)curl_multi_add_handle(m, c);
  if (cancel != nullptr) cancel->Attach(m);
  CURLcode code = CURLE_OK;
  bool done = false;
  // Each turn looks for a cancel, lets libcurl do what it can without blocking, collects the
  // outcome, then sleeps until there is something to do. The deadline is CURLOPT_TIMEOUT_MS, which
  // libcurl applies inside curl_multi_perform.
  while (!done) {
    if (cancel != nullptr && cancel->Cancelled()) {
      // Used as a mark for a cancel: no progress callback is set, and the two callbacks that are
      // set do not lead to this code.
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // The message belongs to the multi handle and is lost when the easy handle is removed, so its
    // result is copied out here.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    // Skipped once done, or the finished exchange could sleep for up to a second. A wakeup sent
    // between the check above and this call is not lost: it makes the poll return at once.
    if (!done) (void)curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // Must come before multi is destroyed at the return, so that Cancel finds either a live handle
  // or none.
  if (cancel != nullptr) cancel->Detach();
  (void)curl_multi_remove_handle(m, c);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    a.status = 0;
    a.words = "cut short";
    return a;
  }
  if (code != CURLE_OK) {
    const auto [why, status] = Failed(c, code, reply, o, errors);
    a.status = status;
    // Words about an option stand alone; words about the connection begin with the server.
    a.words = status == -1 ? why : Printable(server) + ": " + why;
    return a;
  }
  long status = 0;
  (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  a.retryAfter = RetryAfterOf(reply.retryAfter);
  // Parsed without exceptions. Text that is not JSON becomes null, so callers have a single "no
  // body" case to test.
  a.body = json::parse(reply.body, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  if (status < 200 || status > 299) {
    // Any status outside 2xx gets words: the reply's "error" string if it has one, else "refused".
    // A 2xx leaves them empty.
    a.words = a.body.is_object() && a.body.contains("error") && a.body["error"].is_string()
                  ? Printable(a.body["error"].get<std::string>())
                  : "refused";
  }
  return a;
}

// This machine's identifier as a licence binds to it, or "" with *why set.
std::string MachineId(const Options& o, std::string* why);

// The same, or "" with *r the refusal (-1: nothing sent).
std::string MachineId(const Options& o, Result* r) {
  // The std::string* argument picks the other overload, declared above for this call; its reason
  // lands directly in the Result's words.
  const std::string id = MachineId(o, &r->words);
  if (id.empty()) r->status = -1;
  return id;
}

// A machineId in the options is taken first, and then no interface is read. Otherwise the address
// comes from interfaceName, or from the interface ChosenInterface picks, and the identifier is
// made from it.
std::string MachineId(const Options& o, std::string* why) {
  std::string id = o.machineId;
  if (id.empty()) {
    std::string name = o.interfaceName;
    if (name.empty()) {
      const InterfaceChoice choice = ChosenInterface();
      if (choice.name.empty()) {
        *why = choice.why + "; name one with interfaceName";
        return "";
      }
      name = choice.name;
    }
    if (const std::string problem = NamespaceProblem(); !problem.empty()) {
      *why = problem;
      return "";
    }
    _MachineInfo info{};
    if (!QZ_GetMachineInfoOf(name.c_str(), &info)) {
      *why = name + ": no such interface, or its hardware address cannot be read";
      return "";
    }
    if (std::all_of(std::begin(info.MacAddress), std::end(info.MacAddress),
                    [](unsigned char b) { return b == 0; })) {
      *why = name + ": the address is all zeros: it identifies no machine";
      return "";
    }
    // Room for the 32 characters that are kept and one more.
    char text[33];
    int len = sizeof text;
    QZ_GetMachineID(&info, text, &len);
    id.assign(text, 32);
  }
  // The product's identifier replaces the machine's. Applying this twice would derive from an
  // already derived value, which is why Lease clears app once it has resolved the identifier.
  if (!o.app.empty()) id = AppSpecificId(id, o.app);
  if (id.empty()) *why = "not a machine identifier";
  return id;
}

// The payload of a compact JWS signed by one of the server's algorithms whose
// sub is id; null otherwise.
json TokenFor(const std::string& token, const std::string& id) {
  // Works without a key: the signature part is checked for its alphabet and length alone, so the
  // payload returned is what the token says, not proof of who signed it.
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  // Exactly two dots: "a.b" and "a.b.c.d" both give null.
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return nullptr;
  const std::string parts[] = {token.substr(0, a), token.substr(a + 1, b - a - 1),
                               token.substr(b + 1)};
  if (!std::all_of(std::begin(parts), std::end(parts), IsBase64Url)) return nullptr;
  const auto header = json::parse(Base64UrlDecode(parts[0]), nullptr, false);
  auto payload = json::parse(Base64UrlDecode(parts[1]), nullptr, false);
  if (!header.is_object() || !payload.is_object()) return nullptr;
  // A missing "alg" reads as null, which equals none of the names and is refused like an unknown
  // one. The missing "sub" below is caught the same way.
  const json alg = header.value("alg", json());
  if (alg != "RS256" && alg != "ES256" && alg != "EdDSA") return nullptr;
  if (payload.value("sub", json()) != id) return nullptr;
  // Callers count on this: PeekToken reads exp with no check of its own.
  if (!payload.contains("exp") || !payload["exp"].is_number_integer()) return nullptr;
  return payload;
}

// What a grant came to, in words: "seat 1 of 2, until DATE" (noun "seat"
// or "lease"), the date the reply's `until` member, else the token's exp.
std::string Granted(const json& body, const json& payload, const char* noun, const char* until) {
  // Either half may be absent: without seats the words are "until DATE", without a date "seat 1 of
  // 2", and with neither they are empty.
  std::string words;
  if (body.contains("seats") && body["seats"].is_object()) {
    const json used = body["seats"].value("used", json()),
               total = body["seats"].value("total", json());
    if (used.is_number_integer() && total.is_number_integer()) {
      words = std::string(noun) + " " + used.dump() + " of " + total.dump();
    }
  }
  // 0 means no date was found. The branch below is empty because ParseDate has already stored the
  // time in t as part of the condition.
  std::int64_t t = 0;
  if (body.contains(until) && body[until].is_string() &&
      qzcli::ParseDate(body[until].get<std::string>(), &t)) {
  } else if (payload.contains("exp") && payload["exp"].is_number_integer()) {
    t = payload["exp"].get<std::int64_t>();
  }
  if (t != 0) words += (words.empty() ? "until " : ", until ") + qzcli::FormatDate(t);
  return words;
}

// Leaves the token empty; GrantResult fills it in after its checks.
Result ResultOf(const Answer& a) {
  Result r;
  r.status = a.status;
  r.words = a.words;
  r.retryAfter = a.retryAfter;
  return r;
}

// A lease's id as the server makes them: it goes into a path.
bool IsLeaseId(const std::string& id) {
  // With letters, digits, '_' and '-' alone, an id cannot add a '/', '?' or '#' and so change
  // which path is asked for.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result NotALease() {
  Result r;
  r.status = -1;
  r.words = "not a lease's id";
  return r;
}

// A grant's reply (a seat's, or a lease's): its token when it is one for id
// (a lease's with the reply's lease as its jti); otherwise 502.
Result GrantResult(const Answer& a, const std::string& id, bool lease) {
  // A refusal passes through with the server's status and words. A success whose body does not
  // hold up becomes 502, which Lease's heartbeat treats as a server that cannot answer now, so it
  // tries again.
  Result r = ResultOf(a);
  if (a.status != 200 && a.status != 201) return r;
  const json token = a.body.is_object() ? a.body.value("token", json()) : json();
  const json payload = token.is_string() ? TokenFor(token.get<std::string>(), id) : json();
  const json leaseId = a.body.is_object() ? a.body.value("lease", json()) : json();
  // The order matters: value() throws on a null payload, and get<std::string>() on a lease that is
  // not a string, so each test shields the ones after it.
  if (payload.is_null() ||
      (lease && (!leaseId.is_string() || payload.value("jti", json()) != leaseId ||
                 !IsLeaseId(leaseId.get<std::string>())))) {
    r.status = 502;
    r.words = lease ? "the server's reply is not a lease for this machine"
                    : "the server's reply is not a licence for this machine";
    return r;
  }
  r.token = token.get<std::string>();
  r.words = Granted(a.body, payload, lease ? "lease" : "seat", lease ? "expires" : "token_expires");
  return r;
}

// Wall time and not Clock, since a token's exp and iat are seconds since 1970.
std::int64_t WallNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The licence key travels in the JSON body here and in LeaseCheckOut; the calls on something that
// already exists send it as the bearer.
Result Activate(const std::string& server, const std::string& licenceKey, const Options& options) {
  Result r;
  const std::string id = MachineId(options, &r);
  if (id.empty()) return r;
  const Answer a = Exchange(server, "POST", "/v1/activations",
                            json{{"licence", licenceKey}, {"machine", id}}.dump(), "", options);
  return GrantResult(a, id, false);
}

// The identifier is part of the path, so it must come out the same as at activation: the same
// interface, or machineId, and the same app.
Result Deactivate(const std::string& server, const std::string& licenceKey,
                  const Options& options) {
  Result r;
  const std::string id = MachineId(options, &r);
  if (id.empty()) return r;
  return ResultOf(Exchange(server, "DELETE", "/v1/activations/" + id, "", licenceKey, options));
}

Result LeaseCheckOut(const std::string& server, const std::string& licenceKey,
                     const Options& options) {
  Result r;
  const std::string id = MachineId(options, &r);
  if (id.empty()) return r;
  json body = {{"licence", licenceKey}, {"machine", id}};
  // Zero or less sends no member at all, which asks for an ordinary lease.
  if (options.borrowHours > 0) body["borrow_hours"] = options.borrowHours;
  return GrantResult(Exchange(server, "POST", "/v1/leases", body.dump(), "", options), id, true);
}

namespace {

// Takes the machine's identifier already resolved, so the heartbeat does not read the interface
// again at each turn. The reply must hold a token for that machine, as at check-out.
Result Renew(const std::string& server, const std::string& licenceKey, const std::string& leaseId,
             const std::string& machine, const Options& options, Canceller* cancel) {
  if (!IsLeaseId(leaseId)) return NotALease();
  return GrantResult(
      Exchange(server, "POST", "/v1/leases/" + leaseId, "", licenceKey, options, cancel), machine,
      true);
}

}  // namespace

Result LeaseRenew(const std::string& server, const std::string& licenceKey,
                  const std::string& leaseId, const Options& options) {
  Result r;
  const std::string id = MachineId(options, &r);
  if (id.empty()) return r;
  return Renew(server, licenceKey, leaseId, id, options, nullptr);
}

// Needs no machine identifier: the lease's id and the key are all that is sent.
Result LeaseReturn(const std::string& server, const std::string& licenceKey,
                   const std::string& leaseId, const Options& options) {
  if (!IsLeaseId(leaseId)) return NotALease();
  return ResultOf(Exchange(server, "DELETE", "/v1/leases/" + leaseId, "", licenceKey, options));
}

// Finds the token's own sub first, then hands it to TokenFor, so the test on sub passes by itself
// and the others (three parts, alphabet, algorithm, exp) still apply. *facts is left untouched
// when it returns false.
bool PeekToken(const std::string& token, TokenFacts* facts) {
  const std::size_t dot = token.find('.');
  if (dot == std::string::npos) return false;
  const std::size_t end = token.find('.', dot + 1);
  if (end == std::string::npos) return false;
  const json peek =
      json::parse(Base64UrlDecode(token.substr(dot + 1, end - dot - 1)), nullptr, false);
  if (!peek.is_object() || !peek.contains("sub") || !peek["sub"].is_string()) return false;
  const json payload = TokenFor(token, peek["sub"].get<std::string>());
  if (payload.is_null()) return false;
  facts->subject = payload["sub"].get<std::string>();
  // jti and iat are optional: their absence gives "" and 0, and Take replaces the 0 with the
  // present time.
  facts->id = payload.contains("jti") && payload["jti"].is_string()
                  ? payload["jti"].get<std::string>()
                  : "";
  facts->expires = payload["exp"].get<long long>();
  facts->issuedAt = payload.contains("iat") && payload["iat"].is_number_integer()
                        ? payload["iat"].get<long long>()
                        : 0;
  return true;
}

Error::Error(const std::string& words, int status, int retryAfter)
    : std::runtime_error(words), status_(status), retryAfter_(retryAfter) {}
int Error::Status() const { return status_; }
int Error::RetryAfter() const { return retryAfter_; }

// --- Lease -------------------------------------------------------------------

struct Lease::State {
  // Set by Lease's constructor before the heartbeat starts and not changed after, so both threads
  // read these, and options, without the lock.
  std::string server, key, machine;
  Options options;
  mutable std::mutex mu;  // guards what follows
  std::condition_variable wake;
  std::string token, id;
  std::int64_t exp = 0, iat = 0;
  // stopping is set by the destructor, lost by Lose, keep by Keep; none is ever set back to false.
  bool stopping = false, lost = false, keep = false;
  std::function<void(const std::string&)> onLost;
  // Has a lock of its own, so it is used without holding mu.
  Canceller cancel;
  std::thread heartbeat;

  // Takes a lease's token (LeaseResult checked it is one for this machine).
  void Take(const Result& r) {
    // Parsed before the lock is taken, then all four fields change together, so no reader sees a
    // new token beside an old id or end.
    TokenFacts facts;
    (void)PeekToken(r.token, &facts);
    std::lock_guard<std::mutex> lock(mu);
    token = r.token;
    id = facts.id;
    exp = facts.expires;
    iat = facts.issuedAt != 0 ? facts.issuedAt : WallNow();
  }

  // Tells the owner at most once, and not at all once the destructor has begun. The callback runs
  // on the heartbeat thread; it is copied under the lock and called outside it, so it may use
  // Valid, Token or Id, which lock mu themselves.
  void Lose(const std::string& why) {
    std::function<void(const std::string&)> call;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (lost || stopping) return;
      lost = true;
      call = onLost;
    }
    if (call) call(why);
  }

  // A heartbeat at each third of the lease (a borrowed lease's heartbeat
  // leaves its end as it is); after a failure, again a third later, until the
  // lease's end has passed. A server, or a proxy in front of it, that cannot
  // answer now (429, 5xx) is taken as one that cannot be reached: only a
  // refusal loses the lease before its end.
  void Run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      // With iat 1000 and exp 1900 the wait is 300 s. The floor of 1 keeps a very short lease, or
      // one whose iat is past its exp, from looping without a pause.
      const std::int64_t third = std::max<std::int64_t>(1, (exp - iat) / 3);
      // The predicate ends the wait at once if stopping was set before it began, and sleeps on
      // after a spurious wakeup.
      wake.wait_for(lock, std::chrono::seconds(third), [this] { return stopping; });
      if (stopping) return;
      // Copied while locked; the exchange then runs unlocked, so Valid, Token and the destructor
      // do not wait for the network.
      const std::string leaseId = id;
      const std::int64_t end = exp;
      lock.unlock();
      const Result r = Renew(server, key, leaseId, machine, options, &cancel);
      // The destructor is waiting to join: whatever the exchange came to, it must not be reported
      // as a loss.
      if (cancel.Cancelled()) return;
      if (r.status == 200) {
        Take(r);
        continue;
      }
      const std::string words =
          r.status > 0 ? r.words + " (HTTP " + std::to_string(r.status) + ")" : r.words;
      // A 403 or 404 ends the lease here. 429, 503, 0 (no reply) and -1 go on to the test of the
      // lease's end.
      if (r.status > 0 && r.status != 429 && r.status < 500) {
        Lose(words);
        return;
      }
      // Tested after a failed attempt. For a lease of 900 s whose attempts fail at once, those at
      // about 300 and 600 s are passed over and the one at 900 s loses it.
      if (WallNow() >= end) {
        Lose("the server was unreachable until the lease ended: " + words);
        return;
      }
    }
  }
};

Lease::Lease(const std::string& server, const std::string& licenceKey, const Options& options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.server = server;
  s.key = licenceKey;
  s.options = options;
  std::string why;
  s.machine = MachineId(options, &why);
  if (s.machine.empty()) throw Error(why, -1);
  // The identifier is resolved once and fixed for the lease's life. app is cleared along with it,
  // as MachineId would otherwise derive the product's identifier a second time.
  Options exact = options;
  exact.machineId = s.machine;
  exact.app.clear();
  s.options = exact;
  const Result r = LeaseCheckOut(server, licenceKey, exact);
  // Thrown before the thread exists, so there is nothing to join; a destructor does not run for an
  // object whose constructor threw.
  if (r.status != 200 && r.status != 201) throw Error(r.words, r.status, r.retryAfter);
  s.Take(r);
  // Started last, when every field it reads is set. It holds a plain reference to the State, which
  // stays valid because the destructor joins before letting state_ go.
  s.heartbeat = std::thread([&s] { s.Run(); });
}

Lease::~Lease() {
  State& s = *state_;
  {
    // Set under the lock: otherwise Run could test the predicate, miss the change and then sleep
    // through the notify.
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.wake.notify_all();
  // The notify ends a wait between heartbeats and this ends an exchange under way; either may be
  // what the thread is doing.
  s.cancel.Cancel();
  // Joined without holding mu, which the thread may need in order to finish.
  if (s.heartbeat.joinable()) s.heartbeat.join();
  bool give = false;
  std::string leaseId;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Read after the join, so no heartbeat can change it any more. A lease already lost has
    // nothing to give back, and a kept one stays checked out.
    give = !s.lost && !s.keep;
    leaseId = s.id;
  }
  // Tried once, and may block for as long as the options' timeout allows. A failure is dropped, as
  // a destructor has no way to return it.
  if (give) (void)LeaseReturn(s.server, s.key, leaseId, s.options);
}

bool Lease::Valid() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Goes by the clock and the latest token's exp alone; the lost flag plays no part.
  return WallNow() < state_->exp;
}

std::string Lease::Token() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A copy, as the heartbeat may replace the token at any moment. Ask again rather than keep it
  // for longer than a third of the lease.
  return state_->token;
}

void Lease::OnLost(std::function<void(const std::string& why)> callback) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces an earlier callback; an empty one means no call is made.
  state_->onLost = std::move(callback);
}

std::string Lease::Id() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->id;
}

void Lease::Keep() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Read by the destructor alone: the heartbeat goes on as before while the Lease lives, and stops
  // with it.
  state_->keep = true;
}

}  // namespace qz::client
