#include "util/shared_library.hpp"

namespace quenza {

SharedLibrary::SharedLibrary(const std::string& file, std::string what) : m_file(file), m_what(std::move(what)) {
  // Never closed: the functions found in it stay in use.
  m_handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) m_failure = m_what + " could not be loaded: " + ::dlerror();
}

}  // namespace quenza
