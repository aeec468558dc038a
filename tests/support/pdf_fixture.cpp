/*
 * Builds the PDF in memory in two passes: first the object bodies, then the file text with the
 * byte offset of each object for the cross-reference table.
 */
#include "support/pdf_fixture.hpp"

#include <vector>

#include <fmt/format.h>

namespace quenza::testing {

std::string make_text_pdf(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F1 11 Tf 72 760 Td 14 TL\n";
    for (int line = 0; line < 40; ++line) content += fmt::format("(Page {} line {} of the benchmark text.) '\n", p, line);
    content += "ET\n";
    // An object's number is its index plus one: with three fixed objects, page 0 is object 4 with
    // its content in 5, and page 1 takes 6 and 7.
    int page_id = static_cast<int>(objects.size()) + 1;
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R >> >> >>",
                                  page_id + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    kids += fmt::format("{} 0 R ", page_id);
  }
  // The page tree's slot was left empty until now because it lists the ids of all pages.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, hence the extra one in the count.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace quenza::testing
