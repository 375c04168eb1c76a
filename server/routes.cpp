// The route table: patterns split into segments once, matched segment by segment.
#include "server/routes.h"

#include <strings.h>

#include <algorithm>

#include "common/text.h"
#include "server/input.h"

namespace qzserver {
namespace {

// Turns a request into a reply by comparing its path with the added patterns, one segment at a
// time. Patterns are cut up once when added and a path once per request, both by this same
// function, so they compare like with like. Routes are tried in the order they were added, and the
// first one that fits both path and method answers. Those that fit the path alone are remembered
// for the 405 reply. Adding routes takes no lock, so it has to be finished before requests are
// handled concurrently.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 1;  // after the leading '/'
  // With <=, a trailing slash yields a last empty segment: "/a/" gives "a" and "", while "/a"
  // gives only "a", so the two are different paths.
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return v;
  }
  return "";
}

Reply JsonReply(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  if (status != 204) r.body = body.dump() + "\n";
  return r;
}

Reply Refusal(int status, const std::string& words) {
  return JsonReply(status, {{"error", words}, {"code", status}});
}

// Decodes once only: "%2541" becomes "%41". On false, *out may hold a part of the text. out must
// not point at in, as it is cleared first.
bool PercentDecode(const std::string& in, bool plusIsSpace, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = qz::HexValue(in[i + 1]), lo = qz::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && in[i] == '+') {
      *out += ' ';
    } else {
      *out += in[i];
    }
  }
  // Checked on the whole result, because one character may span several escapes, as "%C3%A9" does.
  return IsUtf8(*out);
}

void Router::Add(const std::string& method, const std::string& pattern, Handler handler) {
  Route r;
  r.method = method;
  r.segments = Split(pattern);
  r.handler = std::move(handler);
  for (char c : pattern) {
    if (c != '{' && c != '}') r.name += c;
  }
  routes_.push_back(std::move(r));
}

bool Router::Match(const Route& r, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>* params) {
  // Handle passes the same map for each route, so captures from a pattern that failed halfway must
  // go.
  params->clear();
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& want = r.segments[i];
    if (want == "*" && i + 1 == r.segments.size()) {
      std::string rest;
      for (std::size_t j = i; j < segments.size(); ++j) rest += (j > i ? "/" : "") + segments[j];
      (*params)["*"] = rest;
      return true;
    }
    if (i >= segments.size()) return false;
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      // A capture is one non-empty segment.
      if (segments[i].empty()) return false;
      (*params)[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  return r.segments.size() == segments.size();
}

Reply Router::Handle(Request& request, std::string* route) const {
  route->clear();
  if (request.path.empty() || request.path[0] != '/') return Refusal(404, "not found");
  const std::vector<std::string> segments = Split(request.path);
  std::vector<std::string> allowed;
  std::map<std::string, std::string> params;
  for (const Route& r : routes_) {
    if (!Match(r, segments, &params)) continue;
    // A HEAD request runs the GET handler, which still sees "HEAD" as the method.
    if (r.method == request.method || (r.method == "GET" && request.method == "HEAD")) {
      *route = r.name;
      request.params = std::move(params);
      return r.handler(request);
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
      allowed.push_back(r.method);
    }
  }
  if (allowed.empty()) return Refusal(404, "not found");
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  // HEAD is answered wherever GET is, so it is listed too: DELETE on a path with GET and POST
  // routes gets "GET, POST, HEAD".
  if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allow += ", HEAD";
  Reply r = Refusal(405, "method not allowed");
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace qzserver
