// What the server's routes see and answer, apart from how requests arrive:
// a Request (method, percent-decoded path and query, headers looked up without
// regard to case, body, the client's address, whether it came over TLS) and a
// Reply (status, extra headers, content type, body). A Router maps a method and
// a path pattern to a handler; "{NAME}" in a pattern captures one path segment
// into Request::params, and a final "*" the rest of the path (params["*"]).
// A path that matches no pattern is 404; one whose patterns take other methods
// is 405 with Allow. Handlers run on the worker pool and may block.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qzserver {

struct Request {
  std::string method;                                        // "GET", "POST", ...
  std::string path;                                          // percent-decoded, without the query
  std::map<std::string, std::string> query;                  // decoded; the last of a repeated name
  std::map<std::string, std::string> params;                 // the pattern's captures
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string client;  // the client's address (see --trusted-proxy)
  bool tls = false;

  // The first header of that name in any case, or "".
  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
  std::string contentType = "application/json";
  std::string body;
  std::string licenceId;  // for the log line only, never sent
};

// A JSON reply (no body for 204), and a refusal: {"error": WORDS, "code": STATUS}.
Reply JsonReply(int status, const nlohmann::json& body);
Reply Refusal(int status, const std::string& words);

using Handler = std::function<Reply(const Request&)>;

class Router {
 public:
  void Add(const std::string& method, const std::string& pattern, Handler handler);
  // Answers a request; sets *route to the pattern it matched without braces
  // ("/v1/activations/ID"), or leaves it empty.
  Reply Handle(Request& request, std::string* route) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    std::string name;
  };
  static bool Match(const Route& r, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// "%41b+c" as "Ab c" when plus is a space (queries); false on a bad escape or
// when what it decodes to is not UTF-8.
bool PercentDecode(const std::string& in, bool plusIsSpace, std::string* out);

}  // namespace qzserver
