#pragma once
// libcurl as the app calls it: opened the first time something is fetched
// from outside (a model's API, a web search, a feed, the control plane), so
// a start never loads it and the two dozen libraries it brings (TLS,
// Kerberos, LDAP, SSH, IDN, HTTP/2).
#include <curl/curl.h>

namespace quenza::net {

#define QUENZA_CURL_FUNCTIONS(X)                                                                         \
  X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)   \
  X(slist_append) X(slist_free_all) X(multi_init) X(multi_add_handle) X(multi_remove_handle)            \
  X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_wakeup) X(mime_init) X(mime_addpart)        \
  X(mime_name) X(mime_filename) X(mime_type) X(mime_data) X(mime_free) X(url) X(url_set) X(url_get)     \
  X(url_cleanup) X(url_strerror)

// Each member is the libcurl function of its name with "curl_" before it.
struct CurlApi {
#define QUENZA_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  QUENZA_CURL_FUNCTIONS(QUENZA_CURL_SLOT)
#undef QUENZA_CURL_SLOT
};

// The opened library; throws Error naming the reason when it cannot be
// opened (every later call then gives the same text).
const CurlApi& curl();

}  // namespace quenza::net
