// Webhook endpoints, their outbox, and its delivery over libcurl.
#include "server/webhooks.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "common/curl_handles.h"
#include "common/dates.h"
#include "common/loopback.h"
#include "server/admin.h"
#include "server/clock.h"
#include "server/events.h"
#include "server/idempotency.h"
#include "server/keys.h"

namespace qzserver {
namespace {

using nlohmann::json;
using qz::CurlFree;
using qz::MultiFree;
using Clock = std::chrono::steady_clock;

// Keeps webhook endpoints and an outbox of messages in the database, and POSTs the due ones from
// one background thread. QueueMessagesSql and SendTestMessage make pending rows; in the thread's
// loop Refresh reads the endpoints, Claim leases due rows, Start signs each and hands it to
// libcurl, Finish updates the endpoint's count and RecordAll writes the outcome. A row stays
// pending until an outcome is recorded, so a message whose outcome was lost is sent again under
// the same id once its lease runs out: receivers may see repeats.
constexpr std::size_t kMaxAnswer = 64 * 1024;  // more is cut
constexpr std::size_t kKeptAnswer = 1024;      // what an attempt's record keeps
// Record's error text repeats this number, as it does the 64 KiB of kMaxAnswer; change them
// together.
constexpr long kTimeoutSeconds = 10;
// Longer than a transfer can last, so that another process on the same database does not claim a
// message whose POST is still running here.
constexpr std::int64_t kLeaseSeconds = kTimeoutSeconds + 5;
// Five days, or 432000 seconds, counted from the failure that began an unbroken run of them; see
// failing_since in Record.
constexpr std::int64_t kDisableAfter = 5 * 86400;
constexpr std::size_t kInFlight = 8;  // messages at once to an endpoint that answers

// The waits before each retry. QZ_SERVER_TEST_RETRY_SECONDS ("1,1,2") stands in
// for them in the tests, which cannot wait hours.
const std::vector<std::int64_t>& Schedule() {
  // Seven waits make eight attempts at most, the last about 27.6 hours after the first (99305
  // seconds of waiting). The list is never empty, which Finish relies on when it takes front().
  static const std::vector<std::int64_t> schedule = [] {
    std::vector<std::int64_t> s = {5, 300, 1800, 7200, 18000, 36000, 36000};
    const char* test = std::getenv("QZ_SERVER_TEST_RETRY_SECONDS");
    if (test == nullptr || *test == '\0') return s;
    std::vector<std::int64_t> t;
    std::string item;
    for (const char* p = test;; ++p) {
      if (*p == ',' || *p == '\0') {
        // Up to six digits, so stoll cannot overflow. Other items are skipped: "1,,x,20" gives {1,
        // 20}, and a text with no usable item leaves the normal waits in place.
        if (!item.empty() && item.size() < 7 &&
            item.find_first_not_of("0123456789") == std::string::npos) {
          t.push_back(std::stoll(item));
        }
        item.clear();
        if (*p == '\0') break;
      } else {
        item += *p;
      }
    }
    return t.empty() ? s : t;
  }();
  return schedule;
}

std::string Base64(const unsigned char* p, std::size_t n) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. For 32 bytes that is
  // 4 * 11 + 1 = 45, cut to 44 by the resize.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
  return out;
}

// Standard base64 with its padding; false for anything else.
bool Unbase64(const std::string& text, std::string* out) {
  // The alphabet is checked here because EVP_DecodeBlock by itself tolerates white space around
  // the text.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 1024 ||
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string::npos) {
    return false;
  }
  // A text of nothing but '=' makes find_last_not_of return npos; the unsigned sum then wraps to
  // the full size, at least 4, and is refused as over 2. The second test refuses an '=' before the
  // trailing ones.
  const std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  if (pad > 2 || text.find('=') < text.size() - pad) return false;
  out->assign(text.size() / 4 * 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&(*out)[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, three for every four characters. A 44-character
  // text with one '=' decodes to 33 bytes, of which 32 are data.
  out->resize(static_cast<std::size_t>(len) - pad);
  return true;
}

void CheckUrl(const std::string& url, bool allowHttp) {
  if (url.size() > 2048) throw Refused(400, "url: over 2048 characters");
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  // With no flags libcurl guesses no scheme, so "example.com/hook" is refused here and not taken
  // as http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw Refused(400, "url: not a URL");
  }
  const std::string scheme = qz::UrlPart(u.get(), CURLUPART_SCHEME);
  const std::string host = qz::UrlPart(u.get(), CURLUPART_HOST);
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    throw Refused(400, "url: not an https:// URL");
  }
  if (scheme == "http" && !allowHttp && !qz::IsLoopbackHost(host)) {
    throw Refused(400,
                  "url: plain http:// to another host than this one would send the messages "
                  "in the clear (use https://, or --allow-http)");
  }
}

// An action's name, or one's prefix and "*", or "*".
bool IsPattern(const std::string& p) {
  if (p.empty() || p.size() > 100) return false;
  const std::size_t star = p.find('*');
  // The first star must be the last character: "licence.*" passes, "*.create" and "**" do not.
  if (star != std::string::npos && star != p.size() - 1) return false;
  return std::all_of(p.begin(), p.end() - (star == std::string::npos ? 0 : 1), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// Every pattern that matches `action`.
std::vector<std::string> PatternsOf(const std::string& action) {
  std::vector<std::string> out = {action};
  // Matching becomes plain equality against webhook_patterns. For "a.b" the list is "a.b", "*",
  // "a*", "a.*" and "a.b*": two more entries than the action has characters.
  for (std::size_t n = 0; n <= action.size(); ++n) out.push_back(action.substr(0, n) + "*");
  return out;
}

// Text a database keeps and JSON carries: NUL and bytes that are not UTF-8
// become '?'.
std::string CleanText(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence's length, 0 for a byte that cannot lead. 0xc0,
    // 0xc1 and those from 0xf5 up have such bits but never occur in UTF-8, so the next line
    // refuses them.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size() && c != 0 && c != 0xc0 && c != 0xc1 && c < 0xf5;
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    }
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      // One byte is given up, not the whole sequence, so good text after a broken lead survives.
      // Callers cut texts at a byte count, which may split a character: an "é" cut after its first
      // byte ends as one '?'.
      out += '?';
      ++i;
    }
  }
  return out;
}

json EndpointJson(Db& db, const Row& r) {
  // The highest seq is the latest attempt. This is one more query for each endpoint listed.
  const auto last = db.Query(
      "SELECT at, status, type FROM webhook_attempts WHERE webhook = ? ORDER BY seq DESC LIMIT 1",
      {r[0]});
  json lastDelivery = nullptr;
  if (!last.empty()) {
    lastDelivery = {{"at", qzcli::FormatDate(Int(last[0][0]))},
                    {"status", last[0][1] ? json(Int(last[0][1])) : json(nullptr)},
                    {"type", Text(last[0][2])}};
  }
  // The indexes follow the order of kEndpointColumns, so the two must change together. The secret
  // is not among those columns, which keeps it out of every listing. Stored events that do not
  // parse give a discarded value here instead of an exception.
  return {{"id", Text(r[0])},
          {"url", Text(r[1])},
          {"events", json::parse(Text(r[2]), nullptr, false)},
          {"description", TextOrNull(r[3])},
          {"created", qzcli::FormatDate(Int(r[4]))},
          {"disabled", r[5].has_value()},
          {"last_delivery", lastDelivery}};
}

const char* kEndpointColumns = "id, url, events, description, created, disabled";

}  // namespace

// Checks everything before the transaction opens, so a refusal writes nothing. The reply is read
// back from the new row, and the secret is added to it after the commit: this is the one place
// where it is returned.
json AddWebhook(Db& db, const WebhookSpec& endpoint, const std::string& actor, std::int64_t now) {
  CheckUrl(endpoint.url, endpoint.allowHttp);
  if (endpoint.events.empty() || endpoint.events.size() > 100)
    throw Refused(400, "events: 1 to 100 patterns");
  const auto bad = std::find_if_not(endpoint.events.begin(), endpoint.events.end(), IsPattern);
  if (bad != endpoint.events.end()) {
    throw Refused(400, "events: '" + CleanText(bad->substr(0, 100)) +
                           "' is not an action, a prefix and *, or *");
  }
  if (endpoint.description && endpoint.description->size() > 1000) {
    throw Refused(400, "description: over 1000 characters");
  }
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Refused(500, "no random bytes for a secret");
  const std::string secret = "whsec_" + Base64(bytes, sizeof bytes);
  // The prefix must stay three characters long, as QueueMessagesSql cuts it off by position to
  // build message ids.
  const std::string id = "wh_" + RandomHex(8);
  std::vector<std::string> patterns = endpoint.events;
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  Transaction t(db, true);
  // Recorded first: the new endpoint is not told of its own making.
  RecordEvent(db,
              {actor,
               "webhook.create",
               "",
               "",
               {{"webhook", id}, {"url", endpoint.url}, {"events", patterns}}},
              now);
  db.Query(
      "INSERT INTO webhooks (id, url, events, description, secret, created) VALUES (?, ?, ?, ?, "
      "?, ?)",
      {id, endpoint.url, json(patterns).dump(),
       endpoint.description ? Value(CleanText(*endpoint.description)) : Value(), secret, Num(now)});
  // std::unique drops only neighbouring repeats, hence the sort. It works on a copy, so that the
  // list kept in the webhooks row stays in the caller's order while the pattern table gets one row
  // for each distinct pattern.
  std::vector<std::string> distinct = patterns;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const std::string& p : distinct) {
    db.Query("INSERT INTO webhook_patterns (webhook, pattern) VALUES (?, ?)", {id, p});
  }
  const auto rows =
      db.Query(std::string("SELECT ") + kEndpointColumns + " FROM webhooks WHERE id = ?", {id});
  json out = EndpointJson(db, rows.at(0));
  t.Commit();
  out["secret"] = secret;
  return out;
}

json ListWebhooks(Db& db) {
  const auto rows =
      db.Query(std::string("SELECT ") + kEndpointColumns + " FROM webhooks ORDER BY created, id");
  json out = json::array();
  std::transform(rows.begin(), rows.end(), std::back_inserter(out),
                 [&db](const Row& r) { return EndpointJson(db, r); });
  return out;
}

void RemoveWebhook(Db& db, const std::string& id, const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  const auto rows = db.Query("SELECT url FROM webhooks WHERE id = ?", {id});
  if (rows.empty()) throw Refused(404, "no webhook '" + CleanText(id.substr(0, 64)) + "'");
  // Rows that name the endpoint go before the endpoint itself, all in one transaction with the
  // event. A failure at any step leaves the endpoint whole.
  for (const char* sql :
       {"DELETE FROM webhook_patterns WHERE webhook = ?",
        "DELETE FROM webhook_messages WHERE webhook = ?",
        "DELETE FROM webhook_attempts WHERE webhook = ?", "DELETE FROM webhooks WHERE id = ?"}) {
    db.Query(sql, {id});
  }
  // Recorded after the deletes, when QueueMessagesSql can no longer pick this endpoint from
  // webhooks. The URL was read before them for this.
  RecordEvent(db, {actor, "webhook.remove", "", "", {{"webhook", id}, {"url", Text(rows[0][0])}}},
              now);
  t.Commit();
}

// Pages newest first by seq, the cursor being the last seq shown. With limit 2 and attempts 9, 7
// and 4, the first page holds 9 and 7 with next "7", and the second asks for seq < 7. The limit
// must be at least 1. New attempts get higher numbers and so do not shift later pages.
json WebhookDeliveries(Db& db, const std::string& id, const std::optional<std::string>& after,
                       int limit) {
  if (db.Query("SELECT 1 FROM webhooks WHERE id = ?", {id}).empty()) {
    throw Refused(404, "no webhook '" + CleanText(id.substr(0, 64)) + "'");
  }
  std::string sql =
      "SELECT seq, message, type, attempt, at, status, error, response FROM webhook_attempts "
      "WHERE webhook = ?";
  std::vector<Value> params = {id};
  if (after) {
    // Eighteen digits always fit a 64-bit integer, so the database is not handed a number out of
    // range.
    if (after->empty() || after->size() > 18 ||
        after->find_first_not_of("0123456789") != std::string::npos) {
      throw Refused(400, "after is not a cursor of this list");
    }
    sql += " AND seq < ?";
    params.emplace_back(*after);
  }
  sql += " ORDER BY seq DESC LIMIT ?";
  // One row more than asked for is read and not returned; its presence tells that another page
  // exists.
  params.emplace_back(Num(limit + 1));
  const auto rows = db.Query(sql, params);
  json out = json::array();
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(limit); ++i) {
    const Row& r = rows[i];
    out.push_back({{"message", Text(r[1])},
                   {"type", Text(r[2])},
                   {"attempt", Int(r[3])},
                   {"at", qzcli::FormatDate(Int(r[4]))},
                   {"status", r[5] ? json(Int(r[5])) : json(nullptr)},
                   {"error", TextOrNull(r[6])},
                   {"response", TextOrNull(r[7])}});
  }
  json next = nullptr;
  if (rows.size() > static_cast<std::size_t>(limit)) next = Text(rows[limit - 1][0]);
  return {{"deliveries", out}, {"next", next}};
}

// Queues the message for this endpoint whatever its patterns are, and returns before anything is
// sent. With next_at at now it is due at the delivery thread's next look; the outcome shows up in
// WebhookDeliveries.
std::string SendTestMessage(Db& db, const std::string& id, std::int64_t now) {
  if (db.Query("SELECT 1 FROM webhooks WHERE id = ?", {id}).empty()) {
    throw Refused(404, "no webhook '" + CleanText(id.substr(0, 64)) + "'");
  }
  std::string message = "msg_" + RandomHex(16);
  db.Query(
      "INSERT INTO webhook_messages (id, webhook, type, payload, created, next_at, attempts, "
      "state) VALUES (?, ?, 'webhook.test', ?, ?, ?, 0, 'pending')",
      {message, id,
       json{{"type", "webhook.test"},
            {"timestamp", qzcli::FormatDate(now)},
            {"data", {{"webhook", id}}}}
           .dump(),
       Num(now), Num(now)});
  return message;
}

// Builds one INSERT that fans an event out to every enabled endpoint with a matching pattern; the
// caller runs it. Parameters are appended in the order of the question marks, the five fixed ones
// before the patterns. An endpoint with both "*" and "licence.*" still gets one message, because
// the patterns are tested with IN and not joined.
std::string QueueMessagesSql(const std::string& action, const std::string& payload,
                             std::int64_t now, std::vector<Value>* params) {
  // Each message's id: one random part for the event, the endpoint's own for
  // the rest.
  std::string sql =
      "INSERT INTO webhook_messages (id, webhook, type, payload, created, next_at, attempts, "
      "state) SELECT CAST(? AS TEXT) || substr(w.id, 4), w.id, CAST(? AS TEXT), CAST(? AS TEXT), "
      "CAST(? AS BIGINT), CAST(? AS BIGINT), 0, 'pending' FROM webhooks w WHERE w.disabled IS "
      "NULL AND w.id IN (SELECT p.webhook FROM webhook_patterns p WHERE p.pattern IN (";
  params->insert(params->end(), {"msg_" + RandomHex(8), action, payload, Num(now), Num(now)});
  const std::vector<std::string> patterns = PatternsOf(action);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params->emplace_back(patterns[i]);
  }
  return sql + "))";
}

std::string MessageBody(const std::string& action, std::int64_t at, const std::string& actor,
                        const std::string& licence, const std::string& machine,
                        const json& detail) {
  // Empty strings stand for "does not concern one" and become null. The error handler in the dump
  // below puts U+FFFD for bytes that are not UTF-8, where the default would throw.
  const auto opt = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  return json{{"type", action},
              {"timestamp", qzcli::FormatDate(at)},
              {"data",
               {{"licence", opt(licence)},
                {"machine", opt(machine)},
                {"actor", actor},
                {"detail", detail}}}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// The HMAC key is the decoded bytes after "whsec_", not the secret's text. The signed text joins
// the parts with dots, as in "msg_1.1700000000.{}", and the result is "v1," and 44 characters. A
// secret of another form gives an empty string.
std::string SignMessage(const std::string& secret, const std::string& id,
                        const std::string& timestamp, const std::string& body) {
  std::string key;
  if (secret.rfind("whsec_", 0) != 0 || !Unbase64(secret.substr(6), &key)) return "";
  const std::string signed_ = id + "." + timestamp + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac,
                sizeof mac, &len) == nullptr) {
    return "";
  }
  return "v1," + Base64(mac, len);
}

// --- Delivery ---------------------------------------------------------------

struct Deliverer::State {
  DbRunner withDb;
  std::string owner = RandomHex(8);  // this process's leases
  // Guards stop alone. The endpoints and transfers below belong to the delivery thread and are
  // touched without a lock, so no other thread may use them.
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  // Delivery state of one endpoint in this process. The count and the pause are not stored, so a
  // restart begins with a clean slate.
  struct Endpoint {
    std::string url, secret;
    std::size_t inFlight = 0;
    bool failing = false;  // its last attempt here failed: one message at a time, paused
    Clock::time_point pausedUntil;
  };
  // One POST under way. libcurl keeps pointers to the body, the headers, the error buffer and the
  // Transfer itself without copying them, so it lives on the heap and its address stays the same
  // while ownership moves from Start to transfers and on to Done.
  struct Transfer {
    std::unique_ptr<CURL, CurlFree> curl;
    std::unique_ptr<curl_slist, CurlFree> headers;
    std::string seq, id, webhook, type, body;
    std::int64_t attempts = 0;  // before this one
    std::string answer;         // its first KiB
    std::size_t answered = 0;
    char error[CURL_ERROR_SIZE] = "";
  };
  std::map<std::string, Endpoint> endpoints;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;

  static std::size_t OnAnswer(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (t->answer.size() < kKeptAnswer) {
      t->answer.append(data, std::min(bytes, kKeptAnswer - t->answer.size()));
    }
    t->answered += bytes;
    // Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
    // Run and Record tell this from other write errors by answered being over the limit.
    return t->answered > kMaxAnswer ? 0 : bytes;  // libcurl ends a longer one
  }

  void Run();
  void Refresh(Db& db);
  void Claim(Db& db, CURLM* multi, std::int64_t now);
  void Start(CURLM* multi, const std::string& webhook, const Row& r, std::int64_t now);
  struct Done;
  void RecordAll(Db& db, std::vector<Done>& done, std::int64_t now);
  void Record(Db& db, Transfer& t, CURLcode code, long status, std::int64_t now);
  void Finish(Transfer& t, bool ok);
  void Prune(Db& db, std::int64_t now);
};

// Rebuilds the map from the enabled endpoints. URL and secret are taken afresh, while the count,
// the failing mark and the pause carry over from the old entry; losing them would let Claim exceed
// its limit.
void Deliverer::State::Refresh(Db& db) {
  std::map<std::string, Endpoint> fresh;
  for (const Row& r : db.Query("SELECT id, url, secret FROM webhooks WHERE disabled IS NULL")) {
    Endpoint e;
    const auto was = endpoints.find(Text(r[0]));
    if (was != endpoints.end()) e = was->second;
    e.url = Text(r[1]);
    e.secret = Text(r[2]);
    fresh[Text(r[0])] = e;
  }
  // Those removed meanwhile keep their transfers' counts until they end.
  for (const auto& [id, e] : endpoints) {
    if (fresh.count(id) == 0 && e.inFlight > 0) fresh[id] = e;
  }
  endpoints.swap(fresh);
}

void Deliverer::State::Claim(Db& db, CURLM* multi, std::int64_t now) {
  const bool pg = db.Kind() == std::string("postgresql");
  for (auto& [id, e] : endpoints) {
    if (e.url.empty()) continue;
    // An endpoint that fails gets a single message as a probe after each pause, and is back to
    // eight at once when one succeeds. The count may be above this limit just after a failure, so
    // the next line must leave before the subtraction in the LIMIT could wrap.
    const std::size_t most = e.failing ? 1 : kInFlight;
    if (e.inFlight >= most || (e.failing && Clock::now() < e.pausedUntil)) continue;
    const std::string due =
        " FROM webhook_messages WHERE webhook = ? AND state = 'pending' AND next_at <= ? AND "
        "(lease_until IS NULL OR lease_until < ?)";
    // A read first: a writing statement only when there is work.
    if (db.Query("SELECT 1" + due + " LIMIT 1", {id, Num(now), Num(now)}).empty()) continue;
    // Selecting and leasing in one statement keeps two processes from taking the same row; on
    // PostgreSQL, SKIP LOCKED makes the second take other rows instead of waiting. With 3 in
    // flight to a healthy endpoint up to 5 are taken. RETURNING promises no order, so messages may
    // start out of turn.
    const auto rows = db.Query(
        "UPDATE webhook_messages SET lease_until = ?, lease_owner = ? WHERE seq IN (SELECT seq" +
            due + " ORDER BY next_at, seq LIMIT ?" + (pg ? " FOR UPDATE SKIP LOCKED" : "") +
            ") RETURNING seq, id, type, payload, attempts",
        {Num(now + kLeaseSeconds), owner, id, Num(now), Num(now),
         Num(static_cast<std::int64_t>(most - e.inFlight))});
    for (const Row& r : rows) Start(multi, id, r, now);
  }
}

void Deliverer::State::Start(CURLM* multi, const std::string& webhook, const Row& r,
                             std::int64_t now) {
  // The entry exists already, as Claim is iterating over this map when it calls here; nothing may
  // be added to or erased from it meanwhile.
  Endpoint& e = endpoints[webhook];
  auto t = std::make_unique<Transfer>();
  t->seq = Text(r[0]);
  t->id = Text(r[1]);
  t->webhook = webhook;
  t->type = Text(r[2]);
  t->body = Text(r[3]);
  t->attempts = Int(r[4]);
  t->curl.reset(curl_easy_init());
  CURL* c = t->curl.get();
  if (c == nullptr) return;  // its lease runs out, and it is tried again
  // The time of this attempt, so every retry is signed anew, while the id and the body stay the
  // same.
  const std::string stamp = std::to_string(now);
  // "Expect:" with nothing after it stops libcurl from sending Expect: 100-continue and waiting
  // for the answer before a larger body.
  for (const std::string& h : {std::string("Content-Type: application/json"),
                               "webhook-id: " + t->id, "webhook-timestamp: " + stamp,
                               "webhook-signature: " + SignMessage(e.secret, t->id, stamp, t->body),
                               std::string("Expect:")}) {
    // On failure the old list is untouched and still owned by headers. On success the result
    // contains the old list, so it is released before the reset, which would otherwise free it.
    curl_slist* more = curl_slist_append(t->headers.get(), h.c_str());
    if (more == nullptr) return;
    (void)t->headers.release();
    t->headers.reset(more);
  }
  (void)curl_easy_setopt(c, CURLOPT_URL, e.url.c_str());
  (void)curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  (void)curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutSeconds * 1000);
  (void)curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body.c_str());
  (void)curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
  (void)curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  (void)curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnAnswer);
  (void)curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  (void)curl_easy_setopt(c, CURLOPT_USERAGENT, "qz-server/" QZ_VERSION);
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Counted only once libcurl has taken the handle, because Finish, which counts down, runs for
  // those alone. An early return leaves the row leased until it is due again.
  if (curl_multi_add_handle(multi, c) != CURLM_OK) return;
  ++e.inFlight;
  transfers[c] = std::move(t);
}

// One finished attempt's outcome, recorded by RecordAll.
struct Deliverer::State::Done {
  std::unique_ptr<Transfer> t;
  CURLcode code = CURLE_OK;
  long status = 0;
};

void Deliverer::State::RecordAll(Db& db, std::vector<Done>& done, std::int64_t now) {
  // One transaction for the lot, so that a busy endpoint costs the activations
  // around it few turns at the database's write lock.
  Transaction tx(db, true);
  for (const Done& d : done) Record(db, *d.t, d.code, d.status, now);
  tx.Commit();
  // Cleared after the commit: if anything above throws, the outcomes stay in the list and a later
  // round records them.
  done.clear();
}

void Deliverer::State::Record(Db& db, Transfer& t, CURLcode code, long status, std::int64_t now) {
  const bool cut = code == CURLE_WRITE_ERROR && t.answered > kMaxAnswer;
  std::string error;
  if (cut) {
    error = "its answer was over 64 KiB: cut";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    error = "no answer within 10 s";
  } else if (code != CURLE_OK) {
    error = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  }
  // An answer that was cut still came with a status, so a 200 with a huge body counts as
  // delivered. Redirects are not followed, so a 301 is a failure recorded as "HTTP 301".
  const bool answered = code == CURLE_OK || cut;
  const bool ok = answered && status >= 200 && status < 300;
  if (answered && !ok && error.empty()) error = "HTTP " + std::to_string(status);
  const std::int64_t attempt = t.attempts + 1;
  const auto& schedule = Schedule();
  std::string state = "delivered";
  // For a message that is finished, next_at keeps the time of its last attempt; Prune counts its
  // age from there.
  std::int64_t next = now;
  if (!ok) {
    // After failed attempt 1 the wait is schedule[0], 5 seconds; after attempt 7 it is
    // schedule[6]. Attempt 8 is over the list's size, and the message is failed for good.
    state = attempt > static_cast<std::int64_t>(schedule.size()) ? "failed" : "pending";
    if (state == "pending") next = now + schedule[static_cast<std::size_t>(attempt - 1)];
  }
  db.Query(
      "INSERT INTO webhook_attempts (message, webhook, type, attempt, at, status, error, "
      "response) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {t.id, t.webhook, t.type, Num(attempt), Num(now), answered ? Num(status) : Value(),
       error.empty() ? Value() : Value(CleanText(error)),
       answered ? Value(CleanText(t.answer)) : Value()});
  // Clearing the lease makes a pending message claimable as soon as next_at comes, without waiting
  // for the lease to run out.
  db.Query(
      "UPDATE webhook_messages SET state = ?, attempts = ?, next_at = ?, lease_until = NULL, "
      "lease_owner = NULL WHERE seq = ?",
      {state, Num(attempt), Num(next), t.seq});
  if (ok) {
    db.Query("UPDATE webhooks SET failing_since = NULL WHERE id = ? AND failing_since IS NOT NULL",
             {t.webhook});
    return;
  }
  // Set by the first failure and left alone by later ones, until a success clears it. It belongs
  // to the endpoint, so failures of different messages add up to one stretch of time.
  db.Query("UPDATE webhooks SET failing_since = ? WHERE id = ? AND failing_since IS NULL",
           {Num(now), t.webhook});
  const auto since = db.Query(
      "SELECT failing_since, url FROM webhooks WHERE id = ? AND disabled IS NULL", {t.webhook});
  // Disabling happens at a failed attempt and not by a timer. No row comes back for an endpoint
  // removed or already disabled, so the event is recorded once.
  if (since.empty() || now - Int(since[0][0]) < kDisableAfter) return;
  db.Query("UPDATE webhooks SET disabled = ? WHERE id = ?", {Num(now), t.webhook});
  RecordEvent(db,
              {"server",
               "webhook.disable",
               "",
               "",
               {{"webhook", t.webhook},
                {"url", Text(since[0][1])},
                {"failing_since", qzcli::FormatDate(Int(since[0][0]))}}},
              now);
}

// Updates the counts in memory as soon as a transfer ends, before its outcome is written, so a
// database error cannot leave a slot taken. The pause is the schedule's first wait, 5 seconds by
// default.
void Deliverer::State::Finish(Transfer& t, bool ok) {
  auto found = endpoints.find(t.webhook);
  if (found == endpoints.end()) return;
  Endpoint& e = found->second;
  if (e.inFlight > 0) --e.inFlight;
  e.failing = !ok;
  if (!ok) e.pausedUntil = Clock::now() + std::chrono::seconds(Schedule().front());
}

void Deliverer::State::Prune(Db& db, std::int64_t now) {
  // Finished messages and their attempts are kept 30 days.
  const std::int64_t before = now - 30 * 86400;
  // Pending messages are kept whatever their age; attempts go by their own time, whether or not
  // their message is finished.
  db.Query("DELETE FROM webhook_messages WHERE state <> 'pending' AND next_at < ?", {Num(before)});
  db.Query("DELETE FROM webhook_attempts WHERE at < ?", {Num(before)});
  (void)PruneIdempotency(db, now);
}

void Deliverer::State::Run() {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) {
    (void)std::fprintf(stderr, "qz-server: webhooks: libcurl cannot start\n");
    return;
  }
  std::vector<Done> done;  // attempts ended, to be recorded
  // The default value lies at the clock's epoch, so the first look comes at once; the first
  // pruning waits a minute.
  Clock::time_point nextLook, nextPrune = Clock::now() + std::chrono::minutes(1);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (stop) break;
    }
    // An exception leaving the thread would end the whole process, so a database that is away is
    // reported and tried again after a second.
    try {
      const auto now = Now();
      if (Clock::now() >= nextLook) {
        withDb([&](Db& db) {
          Refresh(db);
          Claim(db, multi.get(), now);
        });
        nextLook = Clock::now() + std::chrono::milliseconds(100);
      }
      int running = 0;
      (void)curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Copied first, because the message m points to does not survive curl_multi_remove_handle.
        // The handle itself stays valid, owned by the Transfer moved into d, so its status can
        // still be read below.
        CURL* c = m->easy_handle;
        const CURLcode code = m->data.result;
        (void)curl_multi_remove_handle(multi.get(), c);
        auto it = transfers.find(c);
        if (it == transfers.end()) continue;
        Done d;
        d.t = std::move(it->second);
        d.code = code;
        transfers.erase(it);
        (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
        const bool cut = code == CURLE_WRITE_ERROR && d.t->answered > kMaxAnswer;
        Finish(*d.t, (code == CURLE_OK || cut) && d.status >= 200 && d.status < 300);
        done.push_back(std::move(d));
      }
      if (!done.empty()) {
        withDb([&](Db& db) { RecordAll(db, done, Now()); });
      }
      if (Clock::now() >= nextPrune) {
        withDb([&](Db& db) { Prune(db, now); });
        nextPrune = Clock::now() + std::chrono::hours(1);
      }
      if (transfers.empty()) {
        std::unique_lock<std::mutex> lock(mu);
        // With nothing in flight the thread sleeps here and the destructor's notify wakes it at
        // once. With transfers running it waits on their sockets instead, and sees stop after at
        // most about 100 ms.
        wake.wait_until(lock, nextLook, [this] { return stop; });
      } else {
        (void)curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
      }
    } catch (const std::exception& e) {
      // The messages in flight are tried again once their leases run out.
      (void)std::fprintf(stderr, "qz-server: webhooks: %s\n", e.what());
      std::unique_lock<std::mutex> lock(mu);
      wake.wait_for(lock, std::chrono::seconds(1), [this] { return stop; });
    }
  }
  // Handles leave the multi handle before clear frees them. These transfers are cut off
  // unrecorded, so their messages stay pending and are sent again when their leases have run out.
  for (auto& [c, t] : transfers) (void)curl_multi_remove_handle(multi.get(), c);
  transfers.clear();
}

Deliverer::Deliverer(DbRunner withDb) : state_(std::make_unique<State>()) {
  state_->withDb = std::move(withDb);
  (void)curl_global_init(CURL_GLOBAL_DEFAULT);
  // The thread gets the State and not the Deliverer. It starts last, when withDb is set and
  // libcurl is initialised, since Run uses both right away.
  State* s = state_.get();
  s->thread = std::thread([s] { s->Run(); });
}

Deliverer::~Deliverer() {
  {
    // Set under the lock so that the thread cannot miss it between testing stop and going to
    // sleep. The join then keeps the State alive until Run has returned.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace qzserver
