/*
 * Fills a table of libcurl function pointers once and hands out the same table on later calls.
 */
#include "net/curl_api.hpp"

#include "util/error.hpp"
#include "util/shared_library.hpp"

namespace quenza::net {

namespace {

// libcurl's file name since 7.16 (the one libcurl4 packages install).
constexpr const char* kLibCurl = "libcurl.so.4";

}  // namespace

const CurlApi& curl() {
  static const auto loaded =
      LibraryFunctions<CurlApi>::open(kLibCurl, "The network library", [](SharedLibrary& library, CurlApi& api) {
// For easy_init this binds api.easy_init to the symbol "curl_easy_init".
#define QUENZA_CURL_BIND(name) library.bind(api.name, "curl_" #name);
        QUENZA_CURL_FUNCTIONS(QUENZA_CURL_BIND)
#undef QUENZA_CURL_BIND
      });
  // The static keeps a failure too, so opening is not tried again.
  if (!loaded.failure.empty()) throw Error(loaded.failure);
  return loaded.api;
}

}  // namespace quenza::net
