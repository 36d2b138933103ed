#pragma once
// Turning a file a person attaches to a chat message into something a model
// can read: an image passes through as an image; a PDF, a Word, PowerPoint or
// Excel file and any text file become plain text with page, slide or sheet
// markers; every other file is refused with a sentence the person sees.
// ShrinkForModel makes a smaller JPEG copy of a large image for the model.
//
// PDF, Office and image decoding run in a child process: this program in
// its extraction mode (RunChild, checked in main before anything else), the
// file on its standard input and a framed result on its standard output. The
// children are forked from a fork server, this program re-executed once in
// that mode (fork_server.hpp); when it cannot be reached, the child is the
// program re-executed for the one file. A malformed file can then crash, loop or balloon only the
// child, which runs under its own memory, CPU and file limits; the server
// adds a wall time, an output cap and a bound on children at once, and kills
// the child when the request ends. Text files and image headers are read here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::extract {

struct Result {
  std::string Kind;      // "image" or "document"
  std::string MimeType;  // the type the result is stored and served under
  std::string Text;      // the extracted text; empty for images
};

// Matched by the refusal of a kind of file that is not read.
extern const base::Error ErrUnsupported;
// "<name>: this kind of file can't be read yet — ..."
base::Error Unsupported(std::string_view name);

// Reads the file: name is its base name, claimed the Content-Type the client
// declared (parameters and case allowed, possibly empty). Every error's text
// begins with the name and is meant for the person.
base::Result<Result> Read(const base::Context& ctx, std::string_view name, std::string_view claimed,
                          std::string_view data);
// As Read, keeping only the first keep bytes of the text (cut after a whole
// character). The child stops sending there, so a document's text never
// takes more memory in the server than its caller keeps.
base::Result<Result> Read(const base::Context& ctx, std::string_view name, std::string_view claimed,
                          std::string_view data, size_t keep);

struct Shrunk {
  std::string Data;
  std::string MimeType;  // "image/jpeg"
  bool ok = false;       // false: use the uploaded bytes alone
};
// A smaller JPEG (quality 85, longest side at most 1568) of a large image.
Shrunk ShrinkForModel(const base::Context& ctx, std::string_view data);

// The hidden mode of the server's executable that decodes in a child.
inline constexpr std::string_view kChildFlag = "--murvo-extract-child";
// When argv asks for the extraction mode, runs it and returns its exit status;
// nullopt otherwise.
std::optional<int> RunChild(int argc, char** argv);

// How children are started: the program re-executed ("/proc/self/exe" unless
// set, for tests whose binary is not the server), the limits, how many at
// once and how much of the server's memory they may take together: each
// child counts the file it is handed and the most text it may send back;
// past InFlightBytes the next one waits its turn (one alone always runs).
// Set at start, before any Read.
struct ChildOptions {
  std::string Program = "/proc/self/exe";
  int MaxAtOnce = 4;
  int WallSeconds = 60;
  int CPUSeconds = 30;
  long long AddressSpaceBytes = 2LL << 30;
  size_t InFlightBytes = 64u << 20;
};
void Configure(const ChildOptions& opts);

namespace detail {
// The in-process decoders the child runs (and tests call directly). Each
// returns the text or the cause of the failure.
base::Result<std::string> PDFText(std::string_view data);
// Keeps doc open in the reader for the process's life (see fork_server.cpp).
void KeepPDFReaderWarm(std::string_view doc);
enum class Picker { Word, Slides };
base::Result<std::string> OfficeText(std::string_view data, Picker picker);
base::Result<std::string> SheetText(std::string_view data);
Shrunk Shrink(std::string_view data);
// The decodable image header: format and size.
struct ImageInfo {
  std::string Format;  // "png", "jpeg", "gif", "webp"
  int Width = 0, Height = 0;
};
std::optional<ImageInfo> Header(std::string_view data);
// The part names that are prefix + digits + ".xml" (or exactly prefix when
// numbered is false), sorted: in one folder by their trailing number (slide2
// before slide10), across folders as strings.
// The first keep bytes of s, cut back to the start of a character.
void KeepFirst(std::string& s, size_t keep);
std::vector<std::string> PickParts(const std::vector<std::string>& names, std::string_view prefix, bool numbered);

// Caps that keep one document bounded.
inline constexpr size_t kPartCap = 33554432;        // bytes read from one XML part
inline constexpr size_t kTextCap = 33554432;        // bytes of text of one document
inline constexpr size_t kInflateCap = 268435456;    // bytes inflated from one archive
inline constexpr long long kMaxPixels = 100000000;  // larger images are not decoded
}  // namespace detail

}  // namespace murvo::extract
