/*
 * Checks the screening that decides whether an upload or a file on disk may become a knowledge
 * document. Extension, size, leading bytes and a plain-text test together give either a file kind
 * or a refusal message. The first tests take the helper checks alone; the later ones run the whole
 * screening, on bytes in memory and then on paths. Because they compare exact messages, they also
 * fix which check answers first when a file fails several. The sample byte strings are shared by
 * these tests.
 */
#include "knowledge/file_safety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "util/error.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The screening's answer as one comparable text: the kind's number or the
// refusal message.
template <class F>
std::string kind_or_refusal(F&& f) {
  // Only Error is turned into text; an exception of another type escapes and fails the test. The
  // `kind ` prefix keeps an accepted file from being mistaken for a refusal.
  try {
    return "kind " + std::to_string(static_cast<int>(f()));
  } catch (const Error& e) {
    return e.what();
  }
}

// Has to build the same text as kind_or_refusal, since the two are compared as strings.
std::string kind_text(KnowledgeFileKind k) { return "kind " + std::to_string(static_cast<int>(k)); }

// The explicit length keeps the zero bytes, at the first of which a plain literal would end. Only
// 4 of the 108 bytes are zero, so it is the signature and not the share of zeros that marks this
// sample as dangerous.
const std::string kPe = std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(100, 'A');
// The literal is split because `E` is a hex digit and would otherwise be read as part of the
// `\x7f` escape.
const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01\0", 8) + std::string(100, 'A');
const std::string kMachO = std::string("\xcf\xfa\xed\xfe", 4) + std::string(100, 'A');
// Nearly all zeros, 600 of 608 bytes, and still accepted as a PNG below: the share of zeros must
// not be held against images.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\0');

TEST(FileSafety, ExtOf) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // `notes.` has an empty extension while `.env` and `README` have none, and the difference
  // matters later: the first is refused as an unsupported type, the others for lacking an
  // extension. An extension that is not valid UTF-8 counts as none.
  for (const Case& c : {Case{"Report.PDF", "pdf"}, Case{"archive.tar.gz", "gz"}, Case{"notes.", ""},
                        Case{".env", std::nullopt}, Case{"README", std::nullopt},
                        Case{"dir.d/README", std::nullopt}, Case{"a/b.Md", "md"},
                        Case{"x.\xff\xfe", std::nullopt}, Case{"..x", "x"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ext_of(fs::path(c.name)), c.want);
  }
}

TEST(FileSafety, DangerousAndTextTests) {
  // Two thirds zeros, but at 63 bytes too short for the zero share to mark it as dangerous. It
  // still fails as text.
  std::string two_thirds_zeros = std::string(42, '\0') + std::string(21, 'a');
  std::string tenth_zeros = std::string(10, '\0') + std::string(90, 'a');
  std::string under_tenth = std::string(9, '\0') + std::string(91, 'a');
  // Five control characters in 100 bytes are too many for text, and four are allowed. Tabs and
  // carriage returns are not counted, so the sample made only of them passes.
  std::string five_controls = std::string(5, '\x01') + std::string(95, 'a');
  std::string four_controls = std::string(4, '\x1f') + std::string(96, 'a');
  std::string tabs = std::string(50, '\t') + std::string(50, '\r');
  // Split for the same reason as the ELF sample: `e` would extend the `\x9f` escape.
  std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \x7f";
  std::string universal = std::string("\xca\xfe\xba\xbe", 4) + std::string(100, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool dangerous;
    bool text;
  };
  // The Mach-O sample has no zeros or control characters, so its signature alone keeps it from
  // passing as text. The universal sample has the same shape, but its signature is not on the
  // list, and bytes above 0x7f do not count against text.
  for (const Case& c : {Case{"pe", kPe, true, false}, Case{"elf", kElf, true, false},
                        Case{"macho", kMachO, true, false}, Case{"63 bytes 2/3 zero", two_thirds_zeros, false, false},
                        Case{"tenth zeros", tenth_zeros, true, false},
                        Case{"under a tenth", under_tenth, false, false},
                        Case{"5 controls", five_controls, false, false},
                        Case{"4 controls", four_controls, false, true}, Case{"tabs", tabs, false, true},
                        Case{"utf8", utf8, false, true}, Case{"empty", "", false, true},
                        Case{"universal mach-o", universal, false, true}, Case{"M", "M", false, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_dangerous_binary(c.bytes), c.dangerous);
    EXPECT_EQ(looks_like_text(c.bytes), c.text);
  }
}

TEST(FileSafety, BytesScreening) {
  // The PDF marker may start anywhere in the first 1024 bytes: offset 1023 is the last one
  // accepted.
  std::string pdf_at_1023 = std::string(1023, 'x') + "%PDF-1.7";
  std::string pdf_at_1024 = std::string(1024, 'x') + "%PDF-1.7";
  // Filled with zeros, unlike the sample of the same name above, so here the text test refuses it.
  std::string universal = std::string("\xca\xfe\xba\xbe", 4) + std::string(100, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string txt_msg = "Blocked: .txt must be plain text, not a binary/executable.";
  const std::string pe_short = "Blocked: file looks like a Windows executable, not a knowledge document.";
  // The order of the checks shows in the messages. `noext` without content is refused for its
  // extension, but `x.exe` without content for being empty, so the extension is looked for first
  // and its type judged after the empty test. The same PE bytes get a different answer under .pdf,
  // .docx and .exe, because each kind words its own refusal. In `type ..` the first dot stands
  // before the empty extension and the second ends the sentence.
  for (const Case& c : {
           Case{"a.pdf", pdf_at_1023, kind_text(KnowledgeFileKind::Pdf)},
           Case{"a.pdf", pdf_at_1024,
                "Blocked: .pdf extension but file is not a PDF (magic-byte mismatch)."},
           Case{"a.pdf", "%PD", "Blocked: .pdf extension but file is not a PDF (magic-byte mismatch)."},
           Case{"x.pdf", kPe, pe_short},
           Case{"x.txt", kPe, pe_short},
           Case{"x.docx", kPe, "Blocked: .docx must be a ZIP/Office package (magic-byte mismatch)."},
           Case{"x.exe", kPe,
                "Blocked: file looks like a Windows executable (PE), not a knowledge document."},
           Case{"x.txt", kElf, "Blocked: file looks like an executable (ELF), not a knowledge document."},
           Case{"x.txt", kMachO, txt_msg},
           Case{"x.txt", universal, txt_msg},
           Case{"x.png", universal, "Blocked: .png extension but file is not a PNG."},
           Case{"x.png", kPng, kind_text(KnowledgeFileKind::Png)},
           Case{"x.jpeg", "\xff\xd8\xff\xe0", kind_text(KnowledgeFileKind::Jpeg)},
           Case{"x.JPG", "\xff\xd8", "Blocked: .jpg/.jpeg extension but file is not a JPEG."},
           Case{"x.gif", "GIF89a", kind_text(KnowledgeFileKind::Gif)},
           Case{"x.gif", "GIF88a", "Blocked: .gif extension but file is not a GIF."},
           Case{"x.webp", "RIFF\x01\x02\x03\x04WEBP", kind_text(KnowledgeFileKind::Webp)},
           Case{"x.webp", "RIFF\x01\x02\x03\x04WEBX", "Blocked: .webp extension but file is not a WEBP."},
           Case{"x.xls", "\xd0\xcf\x11\xe0", kind_text(KnowledgeFileKind::Spreadsheet)},
           Case{"x.ods", "PK", kind_text(KnowledgeFileKind::Spreadsheet)},
           Case{"x.xlsx", "P", "Blocked: spreadsheet extension but file is not an Office/ZIP document."},
           Case{"x.docx", "PK\x03\x04", kind_text(KnowledgeFileKind::Docx)},
           Case{"x.markdown", "# hi", kind_text(KnowledgeFileKind::Markdown)},
           Case{"x.md", std::string("a\0b", 3), "Blocked: markdown must be plain text, not a binary/executable."},
           Case{"x.csv", "a,b", kind_text(KnowledgeFileKind::Csv)},
           Case{"x.csv", std::string("a\0b", 3), "Blocked: .csv must be plain text, not a binary/executable."},
           Case{"notes.", "hello",
                "Blocked: unsupported file type .. Use Excel, CSV, Word, PDF, Markdown, or photos."},
           Case{"archive.tar.gz", "hello",
                "Blocked: unsupported file type .gz. Use Excel, CSV, Word, PDF, Markdown, or photos."},
           Case{".env", "A=1", "Blocked: file has no extension."},
           Case{"x.md", "", "Blocked: empty upload."},
           Case{"x.exe", "", "Blocked: empty upload."},
           Case{"noext", "", "Blocked: file has no extension."},
           Case{"big.txt", std::string(kTextKindCap + 1, 'a'), "Blocked: upload too large (max 8 MB for .txt)."},
           Case{"big.txt", std::string(kTextKindCap, 'a'), kind_text(KnowledgeFileKind::Text)},
       }) {
    // The size tells apart cases that share a name, and avoids printing contents that can be as
    // large as kTextKindCap.
    SCOPED_TRACE(c.name + " " + std::to_string(c.bytes.size()));
    EXPECT_EQ(kind_or_refusal([&] { return validate_knowledge_bytes(c.name, c.bytes); }), c.want);
  }
}

TEST(FileSafety, FilesOnDisk) {
  TempDir dir;
  write_file(dir / "Report.PDF", "%PDF-1.4\n");
  write_file(dir / "exact.txt", std::string(kTextKindCap, 'a'));
  write_file(dir / "over.txt", std::string(kTextKindCap + 1, 'a'));
  write_file(dir / "empty.md", "");
  write_file(dir / "zeros.txt", std::string(42, '\0') + std::string(21, 'a'));
  write_file(dir / "x.pdf", kPe);
  write_file(dir / "x.docx", kPe);
  write_file(dir / "x.exe", kPe);
  write_file(dir / "elf.txt", kElf);
  write_file(dir / "image.png", kPng);
  write_file(dir / "target.md", "# notes");
  // Links are followed: link.md is judged by the content of its target and accepted.
  fs::create_symlink(dir / "target.md", dir / "link.md");
  fs::create_directory(dir / "folder.md");
  {
    // A sparse 30 MB zip: the size test refuses it before the unsupported type.
    write_file(dir / "big.zip", "");
    // Growing the file sets its length without writing 30 MB of data.
    fs::resize_file(dir / "big.zip", 30'000'000);
  }
  struct Case {
    std::string name;
    std::string want;
  };
  // `noext` is never created, yet the answer is about its extension and not about a missing file,
  // so the name is judged before the disk is touched. The size and empty refusals say `file` where
  // the in-memory screening says `upload`.
  for (const Case& c : {
           Case{"Report.PDF", kind_text(KnowledgeFileKind::Pdf)},
           Case{"exact.txt", kind_text(KnowledgeFileKind::Text)},
           Case{"over.txt", "Blocked: file too large (max 8 MB for .txt)."},
           Case{"big.zip", "Blocked: file too large (max 25 MB for .zip)."},
           Case{"empty.md", "Blocked: empty file."},
           Case{"zeros.txt", "Blocked: .txt must be plain text, not a binary/executable."},
           Case{"x.pdf", "Blocked: file looks like a Windows executable, not a knowledge document."},
           Case{"x.docx", "Blocked: .docx must be a ZIP/Office package (magic-byte mismatch)."},
           Case{"x.exe", "Blocked: file looks like a Windows executable (PE), not a knowledge document."},
           Case{"elf.txt", "Blocked: file looks like an executable (ELF), not a knowledge document."},
           Case{"image.png", kind_text(KnowledgeFileKind::Png)},
           Case{"link.md", kind_text(KnowledgeFileKind::Markdown)},
           Case{"folder.md", "Blocked: path is not a file."},
           Case{"missing.md", "Cannot read file: No such file or directory (os error 2)"},
           Case{"noext", "Blocked: file has no extension."},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_or_refusal([&] { return validate_knowledge_file(dir / c.name); }), c.want);
  }
}

TEST(FileSafety, UnreadableFileNamesTheOsError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_file(dir / "secret.md", "# hidden");
  // Without permissions the file can still be found and measured, which needs access only to its
  // folder. The failure therefore comes at opening, with a different message from that of a
  // missing file.
  fs::permissions(dir / "secret.md", fs::perms::none);
  EXPECT_EQ(kind_or_refusal([&] { return validate_knowledge_file(dir / "secret.md"); }),
            "Cannot open file: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quenza
