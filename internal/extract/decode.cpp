// The decoders that run in the extraction child: PDF text through
// poppler-cpp in a module of its own (pdf_module.cpp), Office parts through
// libzip and pugixml, images through stb and libwebp. Nothing here is trusted to survive a hostile file; the child's
// limits are what bound it.
#include <webp/decode.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <stb_image.h>
#include <stb_image_write.h>

#include "internal/extract/extract.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/module.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::extract::detail {

namespace {

// Text gathered up to a cap; past it, more is dropped silently.
struct Capped {
  std::string s;
  // The cut is by bytes and can split a UTF-8 sequence. storable in extract.cpp later replaces the
  // broken piece.
  void add(std::string_view t) {
    if (s.size() >= kTextCap) return;
    s.append(t.substr(0, std::min(t.size(), kTextCap - s.size())));
  }
  bool full() const { return s.size() >= kTextCap; }
};

// Drops the namespace prefix, so "w:p" and "a:p" both become "p". The view points into the
// document's own memory and lasts only as long as the document does.
std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view trimmed(std::string_view s) { return base::TrimSpaceUnicode(s); }

// The elements still open where a parse stopped: the last child chain.
std::set<pugi::xml_node_struct*> openAtCut(const pugi::xml_document& doc, bool failed) {
  std::set<pugi::xml_node_struct*> open;
  if (!failed) return open;
  // pugixml keeps what it read before an error, and a parser only adds at the end, so an unclosed
  // element is a last child at its level. For input cut after "<a><b/><c>text" the walk collects a
  // and c and passes over the text node.
  pugi::xml_node n = doc;
  while (pugi::xml_node last = n.last_child()) {
    if (last.type() == pugi::node_element) open.insert(last.internal_object());
    n = last;
  }
  return open;
}

// Visits the tree in document order without recursion: start of each
// element, character data, end of each element (not for elements the input
// never closed).
template <typename Start, typename Text, typename End>
void walkTree(const pugi::xml_document& doc, bool failed, Start onStart, Text onText, End onEnd) {
  auto open = openAtCut(doc, failed);
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next;
  };
  // An explicit stack, so deeply nested input uses heap memory and cannot exhaust the call stack.
  std::vector<Frame> stack;
  stack.push_back({doc, doc.first_child()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.next) {
      // Copied out because pop_back destroys the frame that f refers to.
      pugi::xml_node done = f.node;
      stack.pop_back();
      // The document node has a frame too, but it is not an element, so it gets no end call.
      if (done.type() == pugi::node_element && !open.count(done.internal_object())) onEnd(localName(done.name()));
      continue;
    }
    pugi::xml_node n = f.next;
    // Must come before push_back below, which may reallocate the stack and leave f dangling.
    f.next = n.next_sibling();
    switch (n.type()) {
      case pugi::node_element:
        onStart(n);
        stack.push_back({n, n.first_child()});
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        onText(std::string_view(n.value()));
        break;
      default:
        break;
    }
  }
}

// The default flags drop text nodes made of whitespace alone. Keeping them preserves a run that
// holds just the space between two words.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;

// Even after an error the document holds the nodes read so far, so callers go on with partial text
// and pass the flag to walkTree.
bool parse(pugi::xml_document& doc, const std::string& xml) {
  // load_buffer works on its own copy, which is why callers may free the XML string right after
  // parsing.
  auto r = doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  return !r;  // true when the parse stopped early
}

// Joins all character data and turns the ends of certain elements into separators. A table cell
// holding one paragraph "A" gives "A", then a newline for p, then a tab for tc.
std::string xmlText(const std::string& xml) {
  pugi::xml_document doc;
  bool failed = parse(doc, xml);
  Capped out;
  walkTree(
      doc, failed, [](pugi::xml_node) {}, [&](std::string_view t) { out.add(t); },
      [&](std::string_view name) {
        if (name == "p" || name == "tr" || name == "si") out.add("\n");
        else if (name == "tc" || name == "c") out.add("\t");
      });
  return std::move(out.s);
}

// A read-only zip over the caller's bytes, which must outlive it. Check ok() before names() or
// read(), since both hand za_ to libzip without testing it.
class Archive {
 public:
  explicit Archive(std::string_view data) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It reads straight from the caller's memory.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (src) {
      za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      // zip_open_from_source takes over the source only when it succeeds. After a failure it still
      // has to be freed here.
      if (!za_) zip_source_free(src);
    }
    zip_error_fini(&err);
  }
  ~Archive() {
    // zip_discard closes the archive without trying to write anything back.
    if (za_) zip_discard(za_);
  }
  bool ok() const { return za_ != nullptr; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; i++)
      if (const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
    return out;
  }
  // At most kPartCap bytes of the entry, within what is left of the
  // archive's inflation budget; nullopt when it cannot be opened.
  std::optional<std::string> read(const std::string& name) {
    zip_file_t* f = zip_fopen(za_, name.c_str(), 0);
    if (!f) return std::nullopt;
    std::string out;
    // The budget is shared by all reads of this archive, so many large entries together cannot
    // inflate past kInflateCap.
    size_t cap = std::min(kPartCap, budget_);
    char buf[65536];
    while (out.size() < cap) {
      zip_int64_t n = zip_fread(f, buf, std::min(sizeof buf, cap - out.size()));
      // Zero is the end of the entry and a negative value an error. Either way the bytes read so
      // far are kept, so a damaged entry can still give some text.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    // Counts inflated bytes, not compressed ones. out never exceeds cap, which is at most budget_,
    // so the subtraction cannot wrap.
    budget_ -= out.size();
    return out;
  }
  // Once this is true, read() can return nothing but empty strings, so the part loops stop on it.
  bool spent() const { return budget_ == 0; }

 private:
  zip_t* za_ = nullptr;
  size_t budget_ = kInflateCap;
};

// "ppt/slides/slide12.xml" gives 12. A name without the .xml ending, or without digits before it,
// gives 0.
int trailingNumber(std::string_view name) {
  if (!name.ends_with(".xml")) return 0;
  std::string_view s = name.substr(0, name.size() - 4);
  size_t b = s.size();
  while (b > 0 && s[b - 1] >= '0' && s[b - 1] <= '9') b--;
  if (b == s.size()) return 0;
  std::string_view digits = s.substr(b);
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stops at one billion, so a long run of digits overflows neither v nor the int returned.
    if (v > 1000000000) return 1000000000;
  }
  return static_cast<int>(v);
}

std::string_view folderOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace

// Without numbered, only exact matches of prefix are taken. With it, nothing but digits may stand
// between prefix and ".xml": "ppt/slides/slide2.xml" passes, "ppt/slides/slideLayout1.xml" does
// not.
std::vector<std::string> PickParts(const std::vector<std::string>& names, std::string_view prefix, bool numbered) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!numbered) {
      if (n == prefix) out.push_back(n);
      continue;
    }
    if (!n.starts_with(prefix) || !n.ends_with(".xml")) continue;
    std::string_view mid = std::string_view(n).substr(prefix.size(), n.size() - prefix.size() - 4);
    if (mid.empty() || !std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(n);
  }
  // Orders by number, so slide2 comes before slide10, which plain text order would reverse. Names
  // with equal numbers, such as slide1 and slide01, keep their order in the archive.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    if (folderOf(a) == folderOf(b)) return trailingNumber(a) < trailingNumber(b);
    return a < b;
  });
  return out;
}

namespace {

using PagesFn = int (*)(const char*, size_t, bool (*)(void*, int, const char*, size_t), void*);
using KeepFn = void (*)(const char*, size_t);

// A null pages means the reader cannot be used, and why then holds the reason shown to the user.
struct PDFModule {
  PagesFn pages = nullptr;
  KeepFn keep = nullptr;
  std::string why;  // why it could not be loaded
};

// The module is loaded on the first call, and the outcome, failure included, stays for the life of
// the process.
const PDFModule& pdfModule() {
  static PDFModule m;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = base::OpenModule("murvo-pdf.so", m.why);
    if (!h) return;
    if (!base::FindFunction(h, "murvo_pdf_pages", m.pages) || !base::FindFunction(h, "murvo_pdf_keep", m.keep)) {
      // Clearing pages lets the single null test in PDFText also cover a module that has only one
      // of the two functions.
      m.pages = nullptr;
      m.why = "murvo-pdf.so is not the PDF reader";
    }
  });
  return m;
}

}  // namespace

void KeepPDFReaderWarm(std::string_view doc) {
  // When loading failed, keep is null and the call does nothing. PDFText is the one that reports
  // the reason.
  if (const PDFModule& m = pdfModule(); m.keep) m.keep(doc.data(), doc.size());
}

base::Result<std::string> PDFText(std::string_view data) {
  const PDFModule& m = pdfModule();
  if (!m.pages) return base::Failf("the PDF reader could not be loaded ({})", m.why);
  Capped out;
  // The callback has to be a plain function pointer and so cannot capture. The collector reaches
  // it through the void* argument instead.
  int read = m.pages(
      data.data(), data.size(),
      [](void* arg, int i, const char* text, size_t size) {
        auto& out = *static_cast<Capped*>(arg);
        std::string_view t = trimmed(std::string_view(text, size));
        // A blank page gets no heading but keeps its number: with text on the first and third
        // pages only, the output has [Page 1] and [Page 3].
        if (t.empty()) return !out.full();
        out.add(fmt::format("[Page {}]\n", i + 1));
        out.add(t);
        out.add("\n\n");
        return !out.full();
      },
      &out);
  // For these two codes the text gathered so far is dropped in favour of the cause.
  if (read == 1) return base::Fail(base::Error("the file is damaged or unusual"));
  if (read == 2) return base::Fail(base::Error("it needs a password"));
  return std::move(out.s);
}

base::Result<std::string> OfficeText(std::string_view data, Picker picker) {
  Archive za(data);
  if (!za.ok()) return base::Fail(base::Error("zip: not a valid zip file"));
  // Word text comes from one fixed part, slides from one part each. An archive without a matching
  // part gives empty text, not an error.
  auto parts = picker == Picker::Word ? PickParts(za.names(), "word/document.xml", false)
                                      : PickParts(za.names(), "ppt/slides/slide", true);
  Capped out;
  for (size_t i = 0; i < parts.size() && !out.full() && !za.spent(); i++) {
    auto xml = za.read(parts[i]);
    if (!xml) continue;
    std::string text = xmlText(*xml);
    // text is a separate string, so the inflated XML can be freed before the rest of the work.
    xml.reset();
    std::string_view t = trimmed(text);
    if (t.empty()) continue;
    // The number is the position in the sorted list. Slides skipped for having no text still use
    // one up.
    if (parts[i].starts_with("ppt/slides/")) out.add(fmt::format("[Slide {}]\n", i + 1));
    out.add(t);
    out.add("\n\n");
  }
  return std::move(out.s);
}

base::Result<std::string> SheetText(std::string_view data) {
  Archive za(data);
  if (!za.ok()) return base::Fail(base::Error("zip: not a valid zip file"));
  auto names = za.names();
  std::vector<std::string> shared;
  // Shared strings have to be read before any sheet, because cells refer to them by index.
  if (std::find(names.begin(), names.end(), "xl/sharedStrings.xml") != names.end()) {
    if (auto xml = za.read("xl/sharedStrings.xml")) {
      pugi::xml_document doc;
      bool failed = parse(doc, *xml);
      xml.reset();
      int depth = 0;  // inside how many "si" elements
      walkTree(
          doc, failed,
          [&](pugi::xml_node n) {
            if (localName(n.name()) == "si") {
              // Each outermost si adds one entry even when it has no text. Skipping empty ones
              // would shift every later index.
              if (depth == 0) shared.emplace_back();
              depth++;
            }
          },
          [&](std::string_view t) {
            // A string split into several runs is joined into one entry. The depth test also keeps
            // back() from being called on an empty list.
            if (depth > 0) shared.back().append(t);
          },
          [&](std::string_view name) {
            if (name == "si" && depth > 0) depth--;
          });
    }
  }
  Capped out;
  auto sheets = PickParts(names, "xl/worksheets/sheet", true);
  for (size_t i = 0; i < sheets.size() && !out.full() && !za.spent(); i++) {
    auto xml = za.read(sheets[i]);
    if (!xml) continue;
    pugi::xml_document doc;
    bool failed = parse(doc, *xml);
    xml.reset();
    Capped rows;
    std::string value, type;
    // Counts open v and t elements, so other text in a cell, such as a formula, is left out.
    int inValue = 0;
    walkTree(
        doc, failed,
        [&](pugi::xml_node n) {
          std::string_view name = localName(n.name());
          if (name == "c") {
            // Reset at each cell, so an empty cell writes just its tab and does not repeat the
            // previous value.
            value.clear();
            type.clear();
            for (auto a : n.attributes())
              if (localName(a.name()) == "t") type = a.value();
          } else if (name == "v" || name == "t") {
            inValue++;
          }
        },
        [&](std::string_view t) {
          // The size is tested before appending, so value may pass the cap by one text node.
          // rows.add makes the exact cut.
          if (inValue > 0 && value.size() < kTextCap) value.append(t);
        },
        [&](std::string_view name) {
          if (name == "v" || name == "t") {
            if (inValue > 0) inValue--;
          } else if (name == "c") {
            // A view, not a copy: one shared string may be referenced by
            // every cell of the sheet.
            std::string_view cell = value;
            // Type "s" means the value is an index into shared, not the text itself.
            if (type == "s") {
              char* end = nullptr;
              // strtoll sets errno on overflow but does not clear it, so an old value would be
              // mistaken for a failure.
              errno = 0;
              long long idx = std::strtoll(value.c_str(), &end, 10);
              // The whole value must be a number. "7" selects shared[7], while "7x" stops short of
              // the end and is shown as it stands. The first character is tested because strtoll
              // would skip leading spaces. An index outside the list also leaves the raw value.
              bool whole = !value.empty() && end && *end == '\0' && errno == 0 &&
                           (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-' || value[0] == '+');
              if (whole && idx >= 0 && static_cast<size_t>(idx) < shared.size()) cell = shared[static_cast<size_t>(idx)];
            }
            rows.add(cell);
            rows.add("\t");
          } else if (name == "row") {
            rows.add("\n");
          }
        });
    // A sheet of nothing but tabs and newlines is left out. Otherwise rows.s is added untrimmed,
    // so leading empty cells keep their columns.
    if (trimmed(rows.s).empty()) continue;
    out.add(fmt::format("[Sheet {}]\n", i + 1));
    out.add(rows.s);
    out.add("\n");
  }
  return std::move(out.s);
}

// Reads the format and size from the leading bytes without decoding pixels, which makes it cheap
// enough for ShrinkForModel to call in the parent process.
std::optional<ImageInfo> Header(std::string_view data) {
  auto starts = [&](std::string_view magic) { return data.starts_with(magic); };
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  int w = 0, h = 0, comp = 0;
  // A WebP file has "RIFF" first, a four-byte length, then "WEBP" at offset 8. The length test
  // comes first because substr throws when its start lies past the end.
  if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "WEBP") {
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h)) return std::nullopt;
    return ImageInfo{"webp", w, h};
  }
  std::string format;
  if (starts("\x89PNG\r\n\x1a\n")) format = "png";
  else if (starts("\xff\xd8\xff")) format = "jpeg";
  else if (starts("GIF87a") || starts("GIF89a")) format = "gif";
  else return std::nullopt;
  // stb takes the length as an int, so a larger buffer could not be passed on correctly.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (!stbi_info_from_memory(bytes, static_cast<int>(data.size()), &w, &h, &comp)) return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  return ImageInfo{format, w, h};
}

Shrunk Shrink(std::string_view data) {
  auto info = Header(data);
  if (!info) return {};
  const int longest = std::max(info->Width, info->Height);
  // Small in both pixels and bytes: nothing to do. A small picture in a heavy file goes on and is
  // re-encoded at its own size.
  if (longest <= 1568 && data.size() <= 409600) return {};
  // Widened before multiplying: 50000 by 50000 is 2.5 billion, more than an int holds.
  if (static_cast<long long>(info->Width) * info->Height > kMaxPixels) return {};
  int w = 0, h = 0;
  // The deleter is a function pointer, so one variable can own memory from either library and free
  // it with the matching call.
  std::unique_ptr<uint8_t, void (*)(void*)> px(nullptr, [](void*) {});
  if (info->Format == "webp") {
    uint8_t* p = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h);
    px = std::unique_ptr<uint8_t, void (*)(void*)>(p, [](void* q) { WebPFree(q); });
  } else {
    int comp = 0;
    // The final 4 asks for RGBA whatever the file holds, so the averaging below can count on four
    // bytes per pixel.
    stbi_uc* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()),
                                       &w, &h, &comp, 4);
    px = std::unique_ptr<uint8_t, void (*)(void*)>(p, [](void* q) { stbi_image_free(q); });
  }
  if (!px || w <= 0 || h <= 0) return {};
  int tw = w, th = h;
  const int lw = std::max(w, h);
  if (lw > 1568) {
    // Scales the longer side to 1568: 4000 by 3000 becomes 1568 by 1176. The minimum of 1 matters
    // for thin pictures, where 10000 by 2 would otherwise get a height of 0.
    tw = std::max(1, static_cast<int>(static_cast<long long>(w) * 1568 / lw));
    th = std::max(1, static_cast<int>(static_cast<long long>(h) * 1568 / lw));
  }
  // Flattened onto white, then each target pixel the average of its box.
  const uint8_t* src = px.get();
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * 3);
  for (int y = 0; y < th; y++) {
    // Each box starts where the previous one ended. Going from 3000 rows to 1176, target row 0
    // covers source rows 0 and 1, and row 1 covers 2 to 4.
    long long y0 = static_cast<long long>(y) * h / th, y1 = static_cast<long long>(y + 1) * h / th;
    // At least one source row, and likewise one column below, keeps n above zero for the
    // divisions.
    if (y1 <= y0) y1 = y0 + 1;
    if (y1 > h) y1 = h;
    for (int x = 0; x < tw; x++) {
      long long x0 = static_cast<long long>(x) * w / tw, x1 = static_cast<long long>(x + 1) * w / tw;
      if (x1 <= x0) x1 = x0 + 1;
      if (x1 > w) x1 = w;
      unsigned long long r = 0, g = 0, b = 0, n = 0;
      for (long long sy = y0; sy < y1; sy++) {
        const uint8_t* row = src + (static_cast<size_t>(sy) * w) * 4;
        for (long long sx = x0; sx < x1; sx++) {
          const uint8_t* p = row + sx * 4;
          unsigned a = p[3];
          // Blends with white by alpha: black at alpha 128 gives 255 * 127 / 255 = 127, and a
          // fully transparent pixel gives 255.
          r += (p[0] * a + 255 * (255 - a)) / 255;
          g += (p[1] * a + 255 * (255 - a)) / 255;
          b += (p[2] * a + 255 * (255 - a)) / 255;
          n++;
        }
      }
      uint8_t* o = out.data() + (static_cast<size_t>(y) * tw + x) * 3;
      o[0] = static_cast<uint8_t>(r / n);
      o[1] = static_cast<uint8_t>(g / n);
      o[2] = static_cast<uint8_t>(b / n);
    }
  }
  // The decoded picture is no longer needed, so its memory is released before encoding starts.
  px.reset();
  std::string jpeg;
  stbi_write_jpg_to_func(
      [](void* ctx, void* d, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(d), size); },
      &jpeg, tw, th, 3, out.data(), 85);
  // An encoder failure shows up as an empty string. A JPEG no smaller than the input is no gain
  // and is dropped too.
  if (jpeg.empty() || jpeg.size() >= data.size()) return {};
  return Shrunk{std::move(jpeg), "image/jpeg", true};
}

}  // namespace murvo::extract::detail
