// Deleters for libcurl's handles, for std::unique_ptr, and a URL's parts:
// qz-client's exchanges and qz-server's webhook deliveries use them the same
// way.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qz {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Apart from CurlFree: where libcurl is built without its typechecks, CURL and
// CURLM are both void to C++.
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A part of a parsed URL (CURLUPART_SCHEME, _HOST, ...), or "" without one.
inline std::string UrlPart(CURLU* url, CURLUPart which) {
  char* part = nullptr;
  std::string text;
  if (curl_url_get(url, which, &part, 0) == CURLUE_OK) text = part;
  curl_free(part);
  return text;
}

}  // namespace qz
