/*
 * Turns an uploaded file into text, or a large image into a smaller JPEG, leaving PDF, Office and
 * pixel decoding to a child process. Read chooses by declared type and file name; images and plain
 * text are answered in-process, the rest goes through decodeText to runChild. runChild waits for a
 * place in the shared Slots, then uses the fork server or starts the program again. RunChild is
 * the far end: it sets limits, reads the file from stdin and writes one tag byte and a body to
 * stdout. Configure takes no lock, so call it before other threads start reading.
 */
#include "internal/extract/extract.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/extract/fork_server.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::extract {

const base::Error ErrUnsupported = base::Error::Sentinel("this kind of file can't be read yet");

// Wraps the sentinel, so the message can name the file while callers still recognise
// ErrUnsupported.
base::Error Unsupported(std::string_view name) {
  return base::Error::Wrap(fmt::format("{}: this kind of file can't be read yet — send an image, a PDF, a Word, "
                                       "PowerPoint or Excel file, or a text file",
                                       name),
                           ErrUnsupported);
}

namespace {

constexpr std::string_view kDamaged = "the file is damaged or unusual";

const std::set<std::string, std::less<>>& imageTypes() {
  static const std::set<std::string, std::less<>> t = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  return t;
}

// Entries are lower case and include the dot, matching what extensionOf returns.
const std::set<std::string, std::less<>>& textExtensions() {
  static const std::set<std::string, std::less<>> t = {
      ".txt", ".md",   ".markdown", ".csv", ".tsv", ".json", ".xml", ".html", ".htm", ".yaml",
      ".yml", ".toml", ".ini",      ".log", ".sql", ".go",   ".py",  ".js",   ".jsx", ".ts",
      ".tsx", ".java", ".kt",       ".swift", ".rb", ".rs",  ".c",   ".h",    ".cpp", ".hpp",
      ".cs",  ".php",  ".sh",       ".css", ".scss", ".svg", ".env", ".tex",  ".rtf"};
  return t;
}

std::string extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension. A name such
  // as ".env" counts as all extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::ToLower(name.substr(dot));
}

// Upper case is refused because Read lowers the type before it gets here.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// A plain "type/subtype" of at most 128 bytes, as a stored type must be.
bool plainType(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  size_t slash = t.find('/');
  // Refuses "text", "/plain" and "text/". A second slash fails in the loop, since tokenChar does
  // not accept one.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  for (size_t i = 0; i < t.size(); i++)
    if (i != slash && !tokenChar(t[i])) return false;
  return true;
}

// Text a model and both databases can take: invalid sequences replaced, NUL dropped.
std::string storable(std::string&& s) {
  if (!base::ValidUTF8(s)) s = base::ToValidUTF8(s);
  // NUL is valid UTF-8, so the repair above leaves it in and it has to be removed separately.
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

ChildOptions& options() {
  static ChildOptions o;
  return o;
}

// Children at once, and the server memory they hold between them.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
  size_t bytes = 0;
};
Slots& slots() {
  static Slots s;
  return s;
}

struct ChildReply {
  bool ran = false;   // the child finished and framed a reply
  char tag = 0;       // 'T' text, 'E' cause, 'J' jpeg, 'N' nothing to gain
  std::string body;
};

// What a child's reply may add to its text: the tag, or a cause's sentence.
constexpr size_t kReplySlack = 65536;

ChildReply runChild(const base::Context& ctx, std::string_view op, std::string_view data, size_t keep) {
  // A copy, so the limits used for this child stay the same throughout the call.
  ChildOptions o = options();
  auto& s = slots();
  // The file's copy on its way to the child and the most the child sends back.
  const size_t charge = data.size() + keep + kReplySlack;
  {
    std::unique_lock lock(s.mu);
    // The byte limit applies only while another child is running. Otherwise a file whose charge
    // alone exceeds InFlightBytes would wait forever.
    while (s.busy >= std::max(1, o.MaxAtOnce) || (s.busy > 0 && s.bytes + charge > o.InFlightBytes)) {
      if (ctx.Done()) return {};
      // Cancelling the context does not signal cv, so the wait ends every 50 ms to look at it
      // again.
      s.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    s.busy++;
    s.bytes += charge;
  }
  // Gives the place and the bytes back on every return below. It wakes all waiters because their
  // charges differ, and the one that now fits need not be the first.
  struct Release {
    Slots& s;
    size_t charge;
    ~Release() {
      {
        std::lock_guard lock(s.mu);
        s.busy--;
        s.bytes -= charge;
      }
      s.cv.notify_all();
    }
  } release{s, charge};
  // Forked from the fork server when it can be reached; else started here.
  const size_t maxOutput = keep + kReplySlack;
  if (auto forked = detail::RunForked(ctx, o, op, data, keep, maxOutput); forked.reached) {
    // Once the fork server was reached, its failure is final and the file is not tried again in a
    // fresh process.
    if (!forked.ok || forked.out.empty()) return {};
    // Braced initialisers run left to right, so the tag is read before the string is moved away.
    ChildReply rep{true, forked.out[0], std::move(forked.out)};
    rep.body.erase(0, 1);
    return rep;
  }
  // The arguments must stay in the order RunChild reads them: flag, operation, CPU seconds,
  // address space, keep.
  proc::Command cmd{.Path = o.Program,
                    .Args = {std::string(kChildFlag), std::string(op), std::to_string(o.CPUSeconds),
                             std::to_string(o.AddressSpaceBytes), std::to_string(keep)},
                    .EnvOnly = true};
  // The timeout is wall-clock time and so also ends a child that is blocked and uses no CPU, which
  // the CPU limit would not catch.
  proc::RunOptions ro{.Stdin = std::string(data),
                      .DiscardStderr = true,
                      .Timeout = std::chrono::seconds(o.WallSeconds),
                      .CloseInherited = true,
                      .MaxOutput = maxOutput};
  auto r = proc::Run(ctx, cmd, ro);
  if (!r.ok() || r.Stdout.empty()) return {};
  ChildReply rep{true, r.Stdout[0], std::move(r.Stdout)};
  rep.body.erase(0, 1);
  return rep;
}

base::Result<std::string> decodeText(const base::Context& ctx, std::string_view op, std::string_view data,
                                     size_t keep) {
  ChildReply rep = runChild(ctx, op, data, keep);
  // No reply, or a tag that does not belong to a text operation, is reported as a damaged file. An
  // 'E' reply carries its own cause.
  if (!rep.ran || (rep.tag != 'T' && rep.tag != 'E')) return base::Failf("{}", kDamaged);
  if (rep.tag == 'E') return base::Failf("{}", rep.body);
  std::string text = storable(std::move(rep.body));
  detail::KeepFirst(text, keep);  // a replaced sequence may have grown it
  return text;
}

}  // namespace

void detail::KeepFirst(std::string& s, size_t keep) {
  if (s.size() <= keep) return;
  // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
  // split. With "aé" and keep 2, the cut would fall inside é, so it moves to 1 and leaves "a".
  size_t i = keep;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  s.resize(i);
}

void Configure(const ChildOptions& opts) { options() = opts; }

base::Result<Result> Read(const base::Context& ctx, std::string_view name, std::string_view claimed,
                          std::string_view data) {
  return Read(ctx, name, claimed, data, detail::kTextCap);
}

base::Result<Result> Read(const base::Context& ctx, std::string_view name, std::string_view claimed,
                          std::string_view data, size_t keep) {
  // A caller can lower the cap but not raise it.
  keep = std::min(keep, detail::kTextCap);
  // Drops parameters, so "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon, find
  // returns npos and the whole string is taken.
  std::string mime = base::ToLower(base::TrimSpace(claimed.substr(0, claimed.find(';'))));
  std::string ext = extensionOf(name);
  // Images are passed on by declared type with empty text; their bytes are not looked at here.
  if (imageTypes().count(mime)) return Result{"image", mime, ""};
  if (mime == "application/pdf" || ext == ".pdf") {
    auto text = decodeText(ctx, "pdf", data, keep);
    if (!text) return base::Failf("{}: couldn't read this PDF ({})", name, text.error().What());
    // Empty text is not an error: the reader gets a note in its place.
    if (base::TrimSpaceUnicode(*text).empty())
      *text = "(This PDF has no text layer — it is probably scanned images. Its pages could not be read.)";
    return Result{"document", "application/pdf", std::move(*text)};
  }
  if (ext == ".docx" || ext == ".pptx" || ext == ".xlsx") {
    // The extension without its dot is also the operation name that RunChild compares against.
    std::string op = ext.substr(1);
    auto text = decodeText(ctx, op, data, keep);
    if (!text) return base::Failf("{}: couldn't open this file ({})", name, text.error().What());
    std::string type = ext == ".docx" ? "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
                       : ext == ".pptx"
                           ? "application/vnd.openxmlformats-officedocument.presentationml.presentation"
                           : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    return Result{"document", type, std::move(*text)};
  }
  bool text = mime.starts_with("text/") || textExtensions().count(ext) || mime == "application/json" ||
              mime == "application/xml" || mime == "application/x-yaml";
  if (!text) return base::Fail(Unsupported(name));
  // The test covers the whole file, not just the part that will be kept.
  if (!base::ValidUTF8(data) || data.find('\0') != std::string_view::npos)
    return base::Failf("{}: this looks like a binary file, not text", name);
  std::string type = mime;
  if (type.empty() || type == "application/octet-stream" || !plainType(type)) type = "text/plain";
  // The extra bytes let KeepFirst see whether the cut falls inside a character. With exactly keep
  // bytes it would return early and leave a split one at the end.
  std::string kept(data.substr(0, std::min(data.size(), keep + 4)));
  detail::KeepFirst(kept, keep);
  return Result{"document", type, std::move(kept)};
}

Shrunk ShrinkForModel(const base::Context& ctx, std::string_view data) {
  // The header decides, here, whether decoding is worth a child at all.
  auto info = detail::Header(data);
  if (!info) return {};
  // The same thresholds as in Shrink. Change both together, or children will be started only to
  // answer 'N'.
  if (std::max(info->Width, info->Height) <= 1568 && data.size() <= 409600) return {};
  if (static_cast<long long>(info->Width) * info->Height > detail::kMaxPixels) return {};
  // The JPEG is only kept when smaller than the upload.
  ChildReply rep = runChild(ctx, "shrink", data, data.size());
  if (!rep.ran || rep.tag != 'J' || rep.body.empty() || rep.body.size() >= data.size()) return {};
  return Shrunk{std::move(rep.body), "image/jpeg", true};
}

std::optional<int> RunChild(int argc, char** argv) {
  // nullopt means this is an ordinary start of the program. Any number is the exit code the child
  // should end with.
  if (argc < 3 || std::string_view(argv[1]) != kChildFlag) return std::nullopt;
  std::string_view op = argv[2];
  if (op == detail::kForkServerOp) return detail::ServeForks(argv[0]);
  long long cpu = argc > 3 ? std::atoll(argv[3]) : 30;
  long long as = argc > 4 ? std::atoll(argv[4]) : (2LL << 30);
  long long keep = argc > 5 ? std::atoll(argv[5]) : static_cast<long long>(detail::kTextCap);
  // Limits first, before a byte of the file is read.
  auto limit = [](int res, rlim_t v) {
    // Soft and hard limits are both set, so an unprivileged process cannot raise them again.
    rlimit rl{v, v};
    ::setrlimit(res, &rl);
  };
  limit(RLIMIT_CORE, 0);
  // Blocks growing regular files, while the reply can still be written because a pipe is not
  // subject to this limit.
  limit(RLIMIT_FSIZE, 0);
  if (cpu > 0) limit(RLIMIT_CPU, static_cast<rlim_t>(cpu));
  if (as > 0) limit(RLIMIT_AS, static_cast<rlim_t>(as));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives. That is not the end of input, so it
    // tries again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Input over 64 MiB ends the child without a reply, which the parent sees as a failed run.
    if (data.size() > (64u << 20)) return 3;
  }
  std::string out;
  if (op == "shrink") {
    auto s = detail::Shrink(data);
    out = s.ok ? "J" + s.Data : std::string("N");
  } else {
    base::Result<std::string> r = base::Failf("{}", kDamaged);
    if (op == "pdf") r = detail::PDFText(data);
    else if (op == "docx") r = detail::OfficeText(data, detail::Picker::Word);
    else if (op == "pptx") r = detail::OfficeText(data, detail::Picker::Slides);
    else if (op == "xlsx") r = detail::SheetText(data);
    else return 2;
    // Trimmed before sending, so the text and its tag stay within the output limit runChild sets.
    if (r) detail::KeepFirst(*r, keep > 0 ? static_cast<size_t>(keep) : 0);
    out = r ? "T" + *r : "E" + r.error().What();
  }
  size_t off = 0;
  // A pipe may accept only part of the data per call, so writing goes on from off until all is
  // sent.
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 4;
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace murvo::extract
