#pragma once
// PDF text through poppler, as the app sees it: poppler and the twenty
// libraries it brings (fonts, images, colour, NSS) live in a module of their
// own, libquenza_pdf.so beside the program (or beside the core library of a
// build that has one), opened the first time a PDF is converted, so that a
// start that converts none never loads them.
#include <cstddef>
#include <string>

namespace quenza {

inline constexpr const char* kPdfModuleFile = "libquenza_pdf.so";
inline constexpr const char* kPdfModuleEntry = "quenza_pdf_module";

struct PdfModule {
  // A document over `bytes`, which the caller keeps unchanged for its life;
  // null when they cannot be parsed. One document is used by one thread.
  void* (*open)(const char* bytes, std::size_t size);
  void (*close)(void* document);
  bool (*is_locked)(void* document);
  int (*pages)(void* document);
  // Page `index`'s text in UTF-8 ("" for a page that cannot be read).
  std::string (*page_text)(void* document, int index);
};

// The opened module; throws Error naming the file and the loader's reason
// when it cannot be opened.
const PdfModule& pdf_module();

}  // namespace quenza
