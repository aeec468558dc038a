// The PDF module itself (libquenza_pdf.so): poppler behind the plain table
// of pdf_module.hpp. It holds nothing of the app.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "knowledge/convert/pdf_module.hpp"

namespace {

void* open_document(const char* bytes, std::size_t size) {
  return poppler::document::load_from_raw_data(bytes, static_cast<int>(size));
}

poppler::document& as_document(void* document) { return *static_cast<poppler::document*>(document); }

void close_document(void* document) { delete static_cast<poppler::document*>(document); }

bool is_locked(void* document) { return as_document(document).is_locked(); }

int page_count(void* document) { return as_document(document).pages(); }

std::string page_text(void* document, int index) {
  std::unique_ptr<poppler::page> page(as_document(document).create_page(index));
  if (!page) return {};
  poppler::byte_array utf8 = page->text().to_utf8();
  return std::string(utf8.data(), utf8.size());
}

const quenza::PdfModule kModule{open_document, close_document, is_locked, page_count, page_text};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quenza::PdfModule* quenza_pdf_module() {
  // Poppler reports syntax trouble on stderr by default; the converter's own
  // error text is all the user should see.
  static const bool silenced = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)silenced;
  return &kModule;
}
