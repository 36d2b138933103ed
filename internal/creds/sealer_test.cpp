/*
 * Tests the sealer and the file keyring through their public functions, with real files in a
 * temporary folder. An in-memory keyring counts its calls, which shows whether the sealer asked
 * for an item or created one. Several tests build a second sealer over the same folder or keyring
 * to stand for a restart, and check that it opens what the first one sealed. The file keyring's
 * own test does without the fixture and makes its own folder.
 */
#include "internal/creds/sealer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/base/base64.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "tests/support/scoped_env.hpp"

namespace murvo::creds {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// A keyring that counts its use and can be made to fail.
class CountingKeyring : public Keyring {
 public:
  base::Result<std::optional<std::string>> Find(std::string_view s, std::string_view a) override {
    ++finds;
    // Only Find fails on request. The sealer gives up on the keyring at that error, so Add is not
    // reached.
    if (fail) return base::Fail(base::Error("keyring locked"));
    auto it = items.find(std::string(s) + "/" + std::string(a));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status Add(std::string_view s, std::string_view a, std::string_view secret) override {
    ++adds;
    // emplace leaves an existing entry alone, which gives Add its "exists" answer without a
    // separate lookup.
    auto [it, fresh] = items.emplace(std::string(s) + "/" + std::string(a), std::string(secret));
    if (!fresh) return base::Fail(ErrItemExists);
    return base::Ok();
  }
  base::Status Set(std::string_view s, std::string_view a, std::string_view secret) override {
    items[std::string(s) + "/" + std::string(a)] = std::string(secret);
    return base::Ok();
  }
  std::map<std::string, std::string> items;
  int finds = 0, adds = 0;
  bool fail = false;
};

class SealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs on the same machine apart.
    dir_ = fs::temp_directory_path() / ("murvo-sealer-" + base::RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp creates only the parent, so this folder is absent until the sealer makes it. The check
  // for mode 0700 depends on that.
  std::string Dir(const char* sub = "data") const { return (dir_ / sub).string(); }
  static int Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path dir_;
  // A MURVO_SECRET_KEY set where the tests run would otherwise win over the key file and the
  // keyring that the cases are about.
  ScopedEnv no_env_{"MURVO_SECRET_KEY", nullptr};
};

TEST_F(SealerTest, SealsWithFreshNoncesAndOpens) {
  // Without a keyring the key comes from a file under Dir(); the null logger is allowed too.
  auto s = NewSealer(Dir(), nullptr, nullptr);
  auto a = s->Seal("ghp_secret token");
  auto b = s->Seal("ghp_secret token");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(a->starts_with("mvseal1:"));
  // Skips the 8 characters of the marker.
  auto raw = base::Base64Decode(std::string_view(*a).substr(8));
  ASSERT_TRUE(raw);
  // 12 bytes of nonce, 16 of text and 16 of tag make 44.
  EXPECT_EQ(raw->size(), 12 + std::string("ghp_secret token").size() + 16);
  EXPECT_NE(raw->substr(0, 12), base::Base64Decode(std::string_view(*b).substr(8))->substr(0, 12));
  EXPECT_EQ(s->Open(*a), "ghp_secret token");
  EXPECT_EQ(s->Open(*b), "ghp_secret token");
  EXPECT_EQ(s->Seal("").value(), "");

  // Values stored before sealing read unchanged; broken sealed values read "".
  EXPECT_EQ(s->Open("plain old token"), "plain old token");
  // An empty text has no marker, so it takes the same path as an old plain value.
  EXPECT_EQ(s->Open(""), "");
  EXPECT_EQ(s->Open("mvseal1:not base64!"), "");
  // Five bytes decode well but are fewer than the nonce alone needs.
  EXPECT_EQ(s->Open("mvseal1:" + base::Base64Encode("short")), "");
  std::string altered = *raw;
  // Byte 14 is the third byte of the box, just past the nonce at 0 to 11. One flipped bit is
  // enough for the tag check to fail.
  altered[14] ^= 1;
  EXPECT_EQ(s->Open("mvseal1:" + base::Base64Encode(altered)), "");
}

TEST_F(SealerTest, KeyFileIsCreatedPrivateAndReusedAcrossRestarts) {
  auto first = NewSealer(Dir(), nullptr, nullptr);
  auto sealed = first->Seal("v");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(first->KeySource(), "file");
  fs::path key = fs::path(Dir()) / "secret.key";
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(Mode(Dir()), 0700);
  std::ifstream in(key);
  std::string text;
  in >> text;
  // 32 bytes make 11 base64 groups of 4 characters, padding included. Reading with >> stops before
  // the newline of the file.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(DecodeKey(text));

  auto later = NewSealer(Dir(), nullptr, nullptr);  // the next process
  EXPECT_EQ(later->Open(*sealed), "v");

  // Another machine's key: the value does not open.
  auto other = NewSealer(Dir("other"), nullptr, nullptr);
  EXPECT_EQ(other->Open(*sealed), "");
}

TEST_F(SealerTest, EnvironmentKeyDecidesAlone) {
  std::string key = base::RandomBytes(32);
  std::string sealed;
  {
    // The spaces and the newline show that the value is trimmed before it is decoded.
    ScopedEnv env("MURVO_SECRET_KEY", ("  " + base::Base64Encode(key) + "\n").c_str());
    auto kr = std::make_shared<CountingKeyring>();
    auto s = NewSealer(Dir(), nullptr, kr);
    sealed = s->Seal("v").value();
    EXPECT_EQ(s->KeySource(), "env");
    // The keyring is not even asked, and no key file is left behind either.
    EXPECT_EQ(kr->finds, 0);
    EXPECT_FALSE(fs::exists(fs::path(Dir()) / "secret.key"));
  }
  {
    // The same key bytes in the other alphabet must open what was sealed above.
    ScopedEnv env("MURVO_SECRET_KEY", base::Base64URLEncode(key).c_str());  // URL-safe, unpadded
    EXPECT_EQ(NewSealer(Dir(), nullptr, nullptr)->Open(sealed), "v");
  }
}

TEST_F(SealerTest, BadEnvironmentKeyDisablesSealing) {
  // A working key file exists, but a bad environment value is never passed over.
  auto with_file = NewSealer(Dir(), nullptr, nullptr);
  auto sealed = with_file->Seal("v").value();
  struct Case {
    std::string env;
    std::string want;
  } cases[] = {
      {base::Base64Encode(base::RandomBytes(16)), "MURVO_SECRET_KEY: want 32 bytes, got 16"},
      {"%%% not a key %%%", "MURVO_SECRET_KEY: not base64"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MURVO_SECRET_KEY", c.env.c_str());
    // The keyring works and the key file exists, so a success here would mean that the sealer had
    // fallen through to one of them.
    auto s = NewSealer(Dir(), nullptr, std::make_shared<CountingKeyring>());
    auto r = s->Seal("v");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
    EXPECT_EQ(s->Open(sealed), "");
    // Unmarked text still passes, as it needs no key.
    EXPECT_EQ(s->Open("unsealed"), "unsealed");
    EXPECT_EQ(s->KeySource(), "");
  }
}

TEST_F(SealerTest, KeyringItemIsCreatedOnceAndPreferredToTheFile) {
  auto kr = std::make_shared<CountingKeyring>();
  auto s = NewSealer(Dir(), nullptr, kr);
  auto sealed = s->Seal("v").value();
  EXPECT_EQ(s->KeySource(), "keychain");
  EXPECT_EQ(kr->adds, 1);
  ASSERT_EQ(kr->items.count("murvo-server/secret-key"), 1u);
  EXPECT_TRUE(DecodeKey(kr->items["murvo-server/secret-key"]));
  EXPECT_FALSE(fs::exists(fs::path(Dir()) / "secret.key"));
  auto again = NewSealer(Dir(), nullptr, kr);
  EXPECT_EQ(again->Open(sealed), "v");
  // The second sealer found the item, so the count stays at one.
  EXPECT_EQ(kr->adds, 1);
}

TEST_F(SealerTest, UnusableKeyringFallsBackToTheFile) {
  auto broken = std::make_shared<CountingKeyring>();
  broken->fail = true;
  auto bad_item = std::make_shared<CountingKeyring>();
  // Not a 32-byte key, so the sealer turns to the file although Find itself succeeds.
  bad_item->items["murvo-server/secret-key"] = "short";
  for (const auto& kr : {broken, bad_item}) {
    auto s = NewSealer(Dir(), nullptr, kr);
    ASSERT_TRUE(s->Seal("v"));
    EXPECT_EQ(s->KeySource(), "file");
  }
  EXPECT_EQ(bad_item->items["murvo-server/secret-key"], "short");  // never replaced
}

TEST_F(SealerTest, KeyFileErrors) {
  {
    auto s = NewSealer("", nullptr, nullptr);
    auto r = s->Seal("v");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("no data directory for a key file"), std::string::npos);
  }
  fs::create_directories(Dir());
  // Twelve base64 characters without padding decode to 9 bytes, hence the "got 9" expected below.
  std::ofstream(fs::path(Dir()) / "secret.key") << "bm90IGEga2V5\n";
  auto r = NewSealer(Dir(), nullptr, nullptr)->Seal("v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find((fs::path(Dir()) / "secret.key").string() + ": want 32 bytes, got 9"),
            std::string::npos)
      << r.error().What();
}

TEST_F(SealerTest, ConcurrentFirstUseEndsWithOneKey) {
  // Many sealers of a fresh installation, each through its own file keyring
  // object over one store, or with no keyring over one data directory.
  for (bool with_keyring : {false, true}) {
    std::string dir = Dir(with_keyring ? "kr" : "file");
    std::string store = (dir_ / "keyring" / "keyring.json").string();
    constexpr int kN = 12;
    std::vector<std::string> sealed(kN);
    std::vector<SealerPtr> sealers(kN);
    // Serves as a starting gate: each thread counts itself in and spins until all 12 are there, so
    // the first key lookups overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] {
        sealers[i] = NewSealer(dir, nullptr, with_keyring ? NewFileKeyring(store) : nullptr);
        ++ready;
        while (ready.load() < kN) std::this_thread::yield();
        // A failed Seal becomes "", which Open returns unchanged, so the comparison below reports
        // it. Each thread writes only its own slot, so the vectors need no lock.
        sealed[i] = sealers[i]->Seal("value " + std::to_string(i)).value_or("");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kN; ++i) {
      // Every sealer must open every value, 144 checks in each mode. A single sealer with a key of
      // its own would fail here.
      for (int j = 0; j < kN; ++j) EXPECT_EQ(sealers[j]->Open(sealed[i]), "value " + std::to_string(i));
      EXPECT_EQ(sealers[i]->KeySource(), with_keyring ? "keychain" : "file");
    }
    if (with_keyring) {
      EXPECT_EQ(Mode(store), 0600);
    }
  }
}

TEST(FileKeyring, StoresItemsPrivately) {
  fs::path dir = fs::temp_directory_path() / ("murvo-keyring-" + base::RandomHex(6));
  auto kr = NewFileKeyring((dir / "app" / "keyring.json").string());
  // Neither file nor folder exists yet, and that reads as "no item", not as an error.
  EXPECT_EQ(kr->Find("svc", "acct").value(), std::nullopt);
  ASSERT_TRUE(kr->Add("svc", "acct", "one"));
  auto again = kr->Add("svc", "acct", "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrItemExists));
  ASSERT_TRUE(kr->Set("svc", "other", "three"));
  ASSERT_TRUE(kr->Set("svc", "acct", "four"));
  // A second object over the same path can know the items only from the file.
  auto reread = NewFileKeyring((dir / "app" / "keyring.json").string());
  EXPECT_EQ(reread->Find("svc", "acct").value(), "four");
  EXPECT_EQ(reread->Find("svc", "other").value(), "three");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app" / "keyring.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // A damaged store is an error, not an empty store.
  std::ofstream(dir / "app" / "keyring.json") << "{not json";
  EXPECT_FALSE(reread->Find("svc", "acct"));
  // Add must fail too: a success would have replaced the damaged store with one that holds only
  // the new item.
  EXPECT_FALSE(reread->Add("svc", "new", "x"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murvo::creds
