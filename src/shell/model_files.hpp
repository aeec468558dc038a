#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/keyed_lock.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The files of the page's speech model, fetched once from the model hub and
// kept in the data directory. The page's origin changes with the port at
// every launch, and with it the web view's cache, so without this copy each
// launch would download the whole model again.
class ModelFiles {
 public:
  struct Result {
    int status = 0;                // 200, 404 or 502
    std::filesystem::path file;    // when 200
    std::string text;              // the reason, when not 200
  };

  // `folder`: where the files are kept (<data dir>/speech-model);
  // `hub`: the hub's base address without a trailing slash.
  ModelFiles(std::filesystem::path folder, std::string hub, std::string repo, std::string revision);

  // `request` is "<repo>/resolve/<revision>/<file>" as the page asked for
  // it. Only the pinned repository and revision are served, and only file
  // names that stay inside the model's folder. A file not kept yet is
  // fetched from the hub first (to a temporary name, renamed when whole);
  // a hub failure answers 502 and keeps nothing.
  Task<Result> resolve(std::string request);

 private:
  std::filesystem::path m_folder;
  std::string m_hub;
  std::string m_repo;
  std::string m_revision;
  KeyedLock m_fetching;
};

}  // namespace quenza
