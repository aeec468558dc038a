#include "knowledge/convert/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/shared_library.hpp"

namespace quenza {

namespace {

// libarchive is opened the first time a ZIP archive is read: a start that
// reads none does not load it and the compression libraries it brings. Its
// file name has been libarchive.so.13 since libarchive 3.0.
constexpr const char* kLibArchive = "libarchive.so.13";

struct ArchiveApi {
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_read_support_format_zip_seekable) support_zip_seekable = nullptr;
  decltype(&archive_read_support_filter_none) support_filter_none = nullptr;
  decltype(&archive_read_open_memory) open_memory = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
};

const ArchiveApi& lib() {
  static const auto loaded =
      LibraryFunctions<ArchiveApi>::open(kLibArchive, "ZIP support", [](SharedLibrary& library, ArchiveApi& api) {
        library.bind(api.read_new, "archive_read_new");
        library.bind(api.read_free, "archive_read_free");
        library.bind(api.error_string, "archive_error_string");
        library.bind(api.support_zip_seekable, "archive_read_support_format_zip_seekable");
        library.bind(api.support_filter_none, "archive_read_support_filter_none");
        library.bind(api.open_memory, "archive_read_open_memory");
        library.bind(api.next_header, "archive_read_next_header");
        library.bind(api.entry_pathname, "archive_entry_pathname");
        library.bind(api.read_data, "archive_read_data");
      });
  if (!loaded.failure.empty()) throw ZipError(loaded.failure);
  return loaded.api;
}

struct ArchiveCloser {
  void operator()(archive* a) const { lib().read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string error_text(archive* a, std::string_view fallback) {
  const char* text = lib().error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// A fresh reader over the bytes: libarchive reads forward only, so every
// member fetch starts over from the central directory.
ArchivePtr open_reader(const std::string& bytes) {
  ArchivePtr a(lib().read_new());
  if (!a) throw ZipError("out of memory");
  lib().support_zip_seekable(a.get());
  lib().support_filter_none(a.get());
  if (lib().open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw ZipError(error_text(a.get(), "not a ZIP archive"));
  }
  return a;
}

// Moves the reader to the member's data; false when there is none.
bool seek_member(archive* a, std::string_view name) {
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib().next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ZipError(error_text(a, "corrupt ZIP directory"));
    const char* path = lib().entry_pathname(entry);
    if (path && name == path) return true;
  }
}

}  // namespace

ZipArchive::ZipArchive(std::string bytes) : m_bytes(std::move(bytes)) {
  ArchivePtr a = open_reader(m_bytes);
  // The format is only known once the first header is read: an archive
  // without members is still an archive.
  archive_entry* entry = nullptr;
  int rc = lib().next_header(a.get(), &entry);
  if (rc != ARCHIVE_EOF && rc < ARCHIVE_WARN) throw ZipError(error_text(a.get(), "not a ZIP archive"));
}

bool ZipArchive::stream_member(std::string_view name, std::uint64_t cap,
                               const std::function<void(std::string_view)>& sink) const {
  ArchivePtr a = open_reader(m_bytes);
  if (!seek_member(a.get(), name)) return false;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    la_ssize_t n = lib().read_data(a.get(), buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) throw ZipError(error_text(a.get(), "cannot decompress member"));
    total += static_cast<std::uint64_t>(n);
    if (total > cap) {
      throw ZipMemberTooLarge(fmt::format("{} inflates beyond {} MiB", name, cap / (1024 * 1024)));
    }
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

bool ZipArchive::read_member(std::string_view name, std::uint64_t cap, std::string& out) const {
  out.clear();
  return stream_member(name, cap, [&](std::string_view chunk) { out.append(chunk); });
}

bool ZipArchive::has_member(std::string_view name) const {
  ArchivePtr a = open_reader(m_bytes);
  return seek_member(a.get(), name);
}

}  // namespace quenza
