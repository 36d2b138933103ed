/*
 * Runs extract.hpp's reading and shrinking end to end against fixture files that a Python script
 * writes once into a temporary directory shared by the suite. Most reads cross into a child
 * process: this binary is started again as the fork server, which forks one child per file, so
 * main must offer the child mode before the test framework starts. The tests compare exact texts
 * and refusal sentences, then memory growth, damaged input, cancellation and replacement of the
 * fork server by looking into /proc. Child options are process-wide state, so they go back to
 * their defaults before each test.
 */
#include "internal/extract/extract.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace fs = std::filesystem;

namespace murvo::extract {
namespace {

// The directory is static because the suite builds it once and the tests only read the fixtures,
// apart from one that adds its own output file there.
class ExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/murvo-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto r = proc::Run(
        base::Background(),
        proc::Command{"python3", {murvo::testpaths::Source("internal/extract/testdata/make_fixtures.py"), dir_}});
    ASSERT_TRUE(r.ok()) << r.Stderr;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // A test that swaps the child program may stop early at a failed ASSERT; resetting here keeps
  // that setting out of the next test.
  void SetUp() override { Configure(ChildOptions{}); }

  // A fixture that is missing gives an empty string and no failure at this point, so it shows up
  // later as a wrong text or an unexpected refusal.
  static std::string File(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string dir_;
};
std::string ExtractTest::dir_;

// Builds an RGBA image by calling px for each pixel with a pointer to its four bytes, row by row:
// at width 1000, pixel (10, 2) starts at byte (2 * 1000 + 10) * 4 = 8040. The encoder hands its
// output to a plain function pointer, so the lambda captures nothing and gets the string through
// the context argument.
std::string PNG(int w, int h, const std::function<void(int, int, unsigned char*)>& px) {
  std::vector<unsigned char> data(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) px(x, y, &data[(static_cast<size_t>(y) * w + x) * 4]);
  std::string out;
  stbi_write_png_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                         &out, w, h, 4, data.data(), w * 4);
  return out;
}

TEST_F(ExtractTest, ReadsEachKindAndRefusesWithTheNamedSentence) {
  const std::string unsupported =
      ": this kind of file can't be read yet — send an image, a PDF, a Word, PowerPoint or Excel file, or a text file";
  // A case with a non-empty error expects a refusal, and its kind, mime and text are then not
  // looked at.
  struct Case {
    std::string name, claimed, data;
    std::string kind, mime, text, error;
  };
  // 205 characters in total, a declared type too long to be kept: the text is still read but
  // stored as text/plain.
  const std::string longType = "text/" + std::string(200, 'x');
  // Images are told by the declared type alone: report.PNG sent as octet-stream is refused, while
  // x.bin declared image/webp passes with no bytes at all. In the expected texts, a marker number
  // is a position in the document and not a count of the markers printed, so three.pdf goes from
  // [Page 1] to [Page 3].
  const Case cases[] = {
      {"report.PNG", "application/octet-stream", "\x89PNG", "", "", "", "report.PNG" + unsupported},
      {"photo.jpg", "IMAGE/JPEG; q=1", "jpeg bytes", "image", "image/jpeg", ""},
      {"x.bin", "image/webp", "", "image", "image/webp", ""},
      {"notes.md", "", "# hi", "document", "text/plain", "# hi"},
      {"notes.md", "text/markdown; charset=utf-8", "# hi", "document", "text/markdown", "# hi"},
      {"data", "application/json", "{}", "document", "application/json", "{}"},
      {"a.txt", "application/octet-stream", "plain", "document", "text/plain", "plain"},
      {"a.txt", longType, "plain", "document", "text/plain", "plain"},
      {"a.txt", "text/plain\r\nX-Evil: 1", "plain", "document", "text/plain", "plain"},
      {"nul.txt", "", std::string("a\0b", 3), "", "", "", "nul.txt: this looks like a binary file, not text"},
      {"bad.txt", "", "a\xff", "", "", "", "bad.txt: this looks like a binary file, not text"},
      {"archive.zip", "", "PK", "", "", "", "archive.zip" + unsupported},
      {"dir.d/file", "", "x", "", "", "", "file" + unsupported},
      {"letter.docx", "", File("letter.docx"), "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "Dear team,\nFish & chips for all\nA1\n\tB1\n\t\nA2\n\tB2\n\n"},
      {"cut.docx", "", File("cut.docx"), "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "kept before the cut\nhalf\n\n"},
      {"deck.pptx", "", File("deck.pptx"), "document",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "[Slide 1]\nFirst\n\n[Slide 3]\nTenth\n\n"},
      {"book.xlsx", "", File("book.xlsx"), "document",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "[Sheet 1]\nName\tRich\t\nAda\t42\tinline\t\n3\tx\t\n\n[Sheet 3]\n7\t\n\n"},
      {"broken.docx", "", "not a zip", "", "", "", "broken.docx: couldn't open this file (zip: not a valid zip file)"},
      {"three.pdf", "", File("three.pdf"), "document", "application/pdf",
       "[Page 1]\nFirst page text\n\n[Page 3]\nThird page text\n\n"},
      {"scan", "application/pdf", File("scanned.pdf"), "document", "application/pdf",
       "(This PDF has no text layer — it is probably scanned images. Its pages could not be read.)"},
      {"open-locked.pdf", "", File("open-locked.pdf"), "document", "application/pdf",
       "[Page 1]\nReadable without a password\n\n"},
      {"locked.pdf", "", File("locked.pdf"), "", "", "", "locked.pdf: couldn't read this PDF (it needs a password)"},
      {"junk.pdf", "", "%PDF-1.4 nothing else", "", "", "",
       "junk.pdf: couldn't read this PDF (the file is damaged or unusual)"},
  };
  for (const auto& c : cases) {
    // Read takes a base name, so the part up to the last slash is cut off; without a slash rfind
    // gives npos, and npos + 1 wraps to 0, keeping the whole name. "dir.d/file" becomes "file",
    // which has no extension.
    auto r = Read(base::Background(), c.name.substr(c.name.rfind('/') + 1), c.claimed, c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(r->Kind, c.kind) << c.name;
    EXPECT_EQ(r->MimeType, c.mime) << c.name;
    EXPECT_EQ(r->Text, c.text) << c.name;
  }
  auto refused = Read(base::Background(), "x.exe", "", "MZ");
  ASSERT_FALSE(refused);
  // Callers can recognise this refusal by the error value, without comparing its wording.
  EXPECT_TRUE(base::Is(refused.error(), ErrUnsupported));
}

TEST_F(ExtractTest, PicksPartsInNumberOrderWithinAFolder) {
  // slideX.xml and slide.xml have no number after the prefix and the _rels entry does not start
  // with it, so three names remain. Sorted as strings, slide10 would come before slide2.
  EXPECT_THAT(detail::PickParts({"ppt/slides/slide10.xml", "ppt/slides/slide2.xml", "ppt/slides/slide1.xml",
                                 "ppt/slides/slideX.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide.xml"},
                                "ppt/slides/slide", true),
              ::testing::ElementsAre("ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide10.xml"));
  EXPECT_THAT(detail::PickParts({"word/document.xml", "word/document2.xml", "word/header1.xml"}, "word/document.xml",
                                false),
              ::testing::ElementsAre("word/document.xml"));
}

// The line with this process's peak resident memory. The peak does not fall when memory is freed,
// so a brief spike during a read still shows afterwards.
std::string HighWater() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return line;
  return "";
}
// Skips the six characters of "VmHWM:"; atol then passes over the blanks and stops at the unit.
long HighWaterKB() { return std::atol(HighWater().c_str() + 6); }

// Decompression bombs and damaged files: each ends in a result within the
// caps or in the kind's sentence, and none of it lands in this process.
TEST_F(ExtractTest, BombsAndDamagedFilesStayBoundedAndOutsideTheServer) {
  // Loaded before the first measurement, so that the compressed inputs are not counted as growth.
  const std::string sheetBomb = File("bomb.xlsx"), slideBomb = File("slides-bomb.pptx");
  long before = HighWaterKB();
  auto sheet = Read(base::Background(), "bomb.xlsx", "", sheetBomb);
  ASSERT_TRUE(sheet) << sheet.error().What();
  // Reaching the cap is a success with a shortened text, not an error.
  EXPECT_EQ(sheet->Text.size(), detail::kTextCap);
  EXPECT_TRUE(sheet->Text.starts_with("[Sheet 1]\nBBBB"));
  auto slides = Read(base::Background(), "slides-bomb.pptx", "", slideBomb);
  ASSERT_TRUE(slides) << slides.error().What();
  EXPECT_LE(slides->Text.size(), detail::kTextCap);
  EXPECT_TRUE(slides->Text.starts_with("[Slide 1]\n"));
  // Only the result itself (two texts of up to 32 MiB) grows this process.
  EXPECT_LT(HighWaterKB() - before, 160 * 1024) << HighWater();

  // A caller that keeps less gets the same beginning, cut on a whole
  // character; a child sending more than that would be cut off as damaged.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // Each accent takes two bytes, so keeping 1001 would split the 501st and 500 remain. Each emoji
  // takes four: of 9 bytes, "ab" and one emoji use 6, and a second would end at 10.
  const std::string accents = repeat("é", 1000), emoji = "ab" + repeat("\U0001F600", 10);
  struct Kept {
    std::string name, data;
    size_t keep;
    std::string want;
  };
  for (const Kept& k : std::vector<Kept>{
           {"bomb.xlsx", sheetBomb, 262144, sheet->Text.substr(0, 262144)},
           {"slides-bomb.pptx", slideBomb, 100001, slides->Text.substr(0, 100001)},
           {"bomb.docx", File("bomb.docx"), 262144, std::string(262144, 'd')},
           {"accents.txt", accents, 1001, repeat("é", 500)},
           {"emoji.md", emoji, 9, "ab\U0001F600"},
           {"short.txt", "short", 262144, "short"},
       }) {
    auto r = Read(base::Background(), k.name, "", k.data, k.keep);
    ASSERT_TRUE(r) << k.name << ": " << r.error().What();
    EXPECT_EQ(r->Text, k.want) << k.name;
  }

  // A fixed seed makes the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"letter.docx", File("letter.docx")}, {"deck.pptx", File("deck.pptx")}, {"book.xlsx", File("book.xlsx")},
      {"three.pdf", File("three.pdf")},     {"open-locked.pdf", File("open-locked.pdf")}};
  int results = 0, refusals = 0;
  for (int round = 0; round < 60; round++) {
    for (const auto& [name, seed] : seeds) {
      std::string data = seed;
      int flips = 1 + static_cast<int>(rng() % 8);
      // The right side is evaluated first, so the new byte is drawn before its position. Positions
      // can repeat and a byte can be replaced by itself, so the number of flips is an upper bound
      // on the changes.
      for (int i = 0; i < flips; i++) data[rng() % data.size()] = static_cast<char>(rng());
      auto r = Read(base::Background(), name, "", data);
      // Either outcome is accepted, since damage may miss what the reader needs. A text must be
      // valid UTF-8 without NUL bytes, and a refusal must carry one of the "couldn't open" or
      // "couldn't read" sentences.
      if (r) {
        results++;
        EXPECT_TRUE(base::ValidUTF8(r->Text)) << name;
        EXPECT_EQ(r->Text.find('\0'), std::string::npos) << name;
      } else {
        refusals++;
        EXPECT_TRUE(r.error().What().starts_with(name + ": couldn't ")) << r.error().What();
      }
    }
  }
  EXPECT_EQ(results + refusals, 300);
  // Still answering afterwards.
  auto again = Read(base::Background(), "letter.docx", "", File("letter.docx"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Text.starts_with("Dear team,"));
}

TEST_F(ExtractTest, AChildThatFailsGivesTheDamagedSentence) {
  // /bin/false exits at once with status 1. As a fork server it leaves the request without an
  // answer, which RunForked reports as not reached, and started for the single file it fails as
  // well.
  Configure(ChildOptions{.Program = "/bin/false"});
  auto pdf = Read(base::Background(), "a.pdf", "", File("three.pdf"));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().What(), "a.pdf: couldn't read this PDF (the file is damaged or unusual)");
  auto doc = Read(base::Background(), "a.docx", "", File("letter.docx"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().What(), "a.docx: couldn't open this file (the file is damaged or unusual)");
  // Shrinking has no error to return; ok stays false and the caller goes on with the uploaded
  // bytes.
  EXPECT_FALSE(ShrinkForModel(base::Background(), File("wide.png")).ok);
  // A cancelled request starts no child and waits for none.
  Configure(ChildOptions{});
  auto cp = base::WithCancel(base::Background());
  // Cancelled before the read, so RunForked returns at its first check with reached set. That
  // keeps the caller from falling back to a child of its own.
  cp.Cancel();
  auto gone = Read(cp.ctx, "b.pdf", "", File("three.pdf"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "b.pdf: couldn't read this PDF (the file is damaged or unusual)");
}

// The children of the fork server, which is the child of this process whose
// command line names the fork-server mode; empty when there is none.
struct ForkServer {
  pid_t pid = -1;
  std::vector<pid_t> kids;
};
// Linux lists children under the thread that started them, and a read may start the fork server
// from any thread, so each thread of this process is searched. The fork server forks from its main
// thread, so one list is enough there.
ForkServer FindForkServer() {
  auto pids = [](const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  // This variable hides the namespace alias of the same name, but a name before :: is looked up
  // only among namespaces and types, so fs::directory_iterator below still works.
  ForkServer fs;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    for (pid_t p : pids(task.path().string() + "/children")) {
      std::ifstream cmd("/proc/" + std::to_string(p) + "/cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), {});
      // Forked children share this command line but are children of the fork server, so they are
      // not mistaken for it. A killed process that has not been reaped has an empty command line
      // and is skipped too.
      if (line.find("fork-server") == std::string::npos) continue;
      fs.pid = p;
      fs.kids = pids(fmt::format("/proc/{}/task/{}/children", p, p));
    }
  return fs;
}

// Tries about 30 seconds, 3000 times 10 ms plus the time pred takes, then asks once more.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 3000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Each file gets a fresh child of its own, forked by the fork server: many at
// once keep their inputs and outputs apart, a request that ends kills its
// child, and a fork server that died is replaced.
TEST_F(ExtractTest, ChildrenAreForkedApartAndEndWithTheirRequest) {
  const std::vector<std::string> names = {"three.pdf", "long.pdf", "letter.docx", "deck.pptx", "book.xlsx"};
  std::map<std::string, std::string> want;
  for (const auto& n : names) {
    auto r = Read(base::Background(), n, "", File(n));
    ASSERT_TRUE(r) << n << ": " << r.error().What();
    want[n] = r->Text;
  }
  ASSERT_TRUE(want["long.pdf"].starts_with("[Page 1]\nPage 1 of the long report"));
  ForkServer first = FindForkServer();
  ASSERT_GT(first.pid, 0);

  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        // Each thread reads the five files once from a shifted start, thread 7 in the order 2, 3,
        // 4, 0, 1. That makes 40 reads with different files in flight together, more than the
        // default four children at once.
        const std::string& n = names[static_cast<size_t>(t + i) % names.size()];
        auto r = Read(base::Background(), n, "", File(n));
        // The loop above filled in these keys, so the lookup inserts nothing while other threads
        // read the map.
        if (!r || r->Text != want[n]) wrong++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(FindForkServer().pid, first.pid) << "one fork server serves every request";

  // Cancelled while its child decodes: the child is killed, none is left.
  auto cp = base::WithCancel(base::Background());
  // Started first because Read blocks this thread. It waits for a child to appear so that the
  // cancel lands during decoding and not before the request is sent.
  std::thread canceller([&] {
    if (Eventually([] { return !FindForkServer().kids.empty(); })) cp.Cancel();
  });
  auto gone = Read(cp.ctx, "slides-bomb.pptx", "", File("slides-bomb.pptx"));
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "slides-bomb.pptx: couldn't open this file (the file is damaged or unusual)");
  // Read returns once its end of the request's socket is closed; the fork server notices, kills
  // and reaps the child a little later, hence the wait.
  EXPECT_TRUE(Eventually([] { return FindForkServer().kids.empty(); }));

  // A fork server killed between requests is replaced at the next one.
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  // The killed process stays a zombie (state Z after the name in parentheses) until this process
  // reaps it, which sendRequest does on the next request. Waiting for that state makes sure the
  // next request finds it dead rather than still dying.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream st(fmt::format("/proc/{}/stat", first.pid));
    std::string line;
    std::getline(st, line);
    return line.find(") Z ") != std::string::npos || line.empty();
  }));
  auto again = Read(base::Background(), "three.pdf", "", File("three.pdf"));
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->Text, want["three.pdf"]);
  ForkServer next = FindForkServer();
  EXPECT_GT(next.pid, 0);
  EXPECT_NE(next.pid, first.pid);
}

TEST_F(ExtractTest, ShrinksLargeImagesOnly) {
  // Takes the size from the header without decoding; 0 by 0 stands for an unreadable one.
  auto size = [](const std::string& img) {
    auto h = detail::Header(img);
    return h ? std::pair{h->Width, h->Height} : std::pair{0, 0};
  };
  auto wide = ShrinkForModel(base::Background(), File("wide.png"));
  ASSERT_TRUE(wide.ok);
  EXPECT_EQ(wide.MimeType, "image/jpeg");
  EXPECT_EQ(size(wide.Data), (std::pair{1568, 522}));
  {
    // Read back by a decoder no one here wrote.
    std::string path = dir_ + "/wide-shrunk.jpg";
    std::ofstream(path, std::ios::binary) << wide.Data;
    auto id = proc::Run(base::Background(), proc::Command{"identify", {"-format", "%m %w %h %Q", path}});
    ASSERT_TRUE(id.ok()) << id.Stderr;
    // Format, width, height and the quality that identify estimates from the file.
    EXPECT_EQ(id.Stdout, "JPEG 1568 522 85");
  }

  // Transparent areas come out white.
  auto clear = ShrinkForModel(base::Background(), File("transparent.png"));
  ASSERT_TRUE(clear.ok);
  int w = 0, h = 0, n = 0;
  // The final 3 asks for three bytes per pixel whatever the file holds, so the offsets below
  // multiply by 3.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(clear.Data.data()),
                                            static_cast<int>(clear.Data.size()), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 1568);
  // Red of column 10 in row 10, at byte (15680 + 10) * 3 = 47070, was transparent; ten columns
  // from the right edge the picture is dark. The margins of 250 and 30 allow for JPEG loss.
  EXPECT_GE(px[(10 * w + 10) * 3], 250);
  EXPECT_LE(px[(10 * w + w - 10) * 3], 30);
  stbi_image_free(px);

  // 1000x800 of noise above 409600 bytes: re-encoded at its own size.
  std::mt19937 rng(5);
  // Random colours hardly compress, so the file is large although both sides are under 1568; its
  // byte count alone has to trigger the re-encoding.
  std::string noisy = PNG(1000, 800, [&](int, int, unsigned char* p) {
    p[0] = rng(), p[1] = rng(), p[2] = rng(), p[3] = 255;
  });
  ASSERT_GT(noisy.size(), 409600u);
  auto re = ShrinkForModel(base::Background(), noisy);
  ASSERT_TRUE(re.ok);
  EXPECT_EQ(size(re.Data), (std::pair{1000, 800}));
  EXPECT_LT(re.Data.size(), noisy.size());

  // Left alone: at both thresholds, small, undecodable, and 108 megapixels
  // claimed by a small file (refused on its header, never decoded).
  std::string flat = PNG(1568, 1568, [](int, int, unsigned char* p) { p[0] = p[1] = p[2] = 90, p[3] = 255; });
  ASSERT_LE(flat.size(), 409600u);
  EXPECT_FALSE(ShrinkForModel(base::Background(), flat).ok);
  EXPECT_FALSE(ShrinkForModel(base::Background(), File("small.png")).ok);
  EXPECT_FALSE(ShrinkForModel(base::Background(), "GIF89a broken").ok);
  // 12000 * 9000 is 108000000 pixels, above kMaxPixels. The last call checks that the decoder
  // itself refuses it, run directly in this process.
  EXPECT_EQ(size(File("huge.png")), (std::pair{12000, 9000}));
  EXPECT_FALSE(ShrinkForModel(base::Background(), File("huge.png")).ok);
  EXPECT_FALSE(detail::Shrink(File("huge.png")).ok);
}

}  // namespace
}  // namespace murvo::extract

// The test binary is also the extraction child, as the server is.
int main(int argc, char** argv) {
  // Must come before the test framework: the children are this same binary, and without the check
  // each would run the suite again instead of decoding its file.
  if (auto code = murvo::extract::RunChild(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
