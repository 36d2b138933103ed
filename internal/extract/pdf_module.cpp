// The PDF reader, loaded only by the extraction children (decode.cpp). poppler
// and the score of libraries it brings (fonts, images, colour, NSS) are then
// mapped and bound in the process that reads PDFs, not in every start of the
// server. Plain C entry points: the server finds them by name.
#include <cstddef>
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#define MURVO_PDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

poppler::document* open(const char* data, size_t size) {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  return poppler::document::load_from_raw_data(data, static_cast<int>(size), "", "");
}

}  // namespace

// Hands each page's text, in order, to page (index from 0, UTF-8); page
// returns false to stop. Returns 0 when the document was read, 1 when it is
// damaged or unusual, 2 when it needs a password.
MURVO_PDF_EXPORT int murvo_pdf_pages(const char* data, size_t size, bool (*page)(void*, int, const char*, size_t),
                                     void* arg) {
  std::unique_ptr<poppler::document> doc(open(data, size));
  if (!doc) return 1;
  if (doc->is_locked()) return 2;
  int pages = doc->pages();
  for (int i = 0; i < pages; i++) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    if (!p) continue;
    auto bytes = p->text().to_utf8();
    if (!page(arg, i, bytes.data(), bytes.size())) break;
  }
  return 0;
}

// Opens the document and keeps it open for the process's life: the reader's
// global tables (fonts, character maps) live as long as one of its documents
// does, so a fork server that keeps one hands them to every child ready.
MURVO_PDF_EXPORT void murvo_pdf_keep(const char* data, size_t size) {
  static std::unique_ptr<poppler::document> kept;
  if (!kept) kept.reset(open(data, size));
}
