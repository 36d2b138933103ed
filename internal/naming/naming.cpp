/*
 * Gives a resource a three-word handle and stores it, so later calls return the same one. Allocate
 * asks Lookup first, then loops: draw a candidate, try to insert it, and look again when the
 * insert is ignored. The database insert decides races between callers, so an Allocator holds just
 * a database pointer and a draw function.
 */
#include "internal/naming/naming.hpp"

#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"

namespace murvo::naming {

const base::Error ErrExhausted = base::Error::Sentinel("could not allocate a readable name; try again");

// The list is built on the first call and lives until the process ends, so the returned reference
// stays valid. C++ makes that first initialisation thread-safe.
const std::vector<std::string>& Descriptors() {
  static const std::vector<std::string> words = {
      "amber", "bright", "calm",   "clever", "cosy",   "crisp", "gentle", "golden", "happy", "honest", "humble",
      "kind",  "lively", "lucky",  "mellow", "merry",  "misty", "nimble", "patient", "quiet", "rapid", "silver",
      "steady", "sunny", "swift",  "tidy",   "velvet", "warm",  "wise",   "brave",  "cheerful", "curious"};
  return words;
}

const std::vector<std::string>& Natures() {
  static const std::vector<std::string> words = {
      "otter", "falcon", "willow", "maple", "heron",  "badger", "fern",    "robin", "cedar",   "lark", "pebble",
      "orchid", "sparrow", "birch", "clover", "finch", "hazel", "juniper", "lynx",  "moss",    "panda", "pine",
      "quail", "tulip",  "walrus", "wren",  "aspen",  "beetle", "dolphin", "koala", "puffin", "unicorn"};
  return words;
}

const std::vector<std::string>& Places() {
  static const std::vector<std::string> words = {
      "harbor", "meadow", "garden", "valley", "canyon", "river", "orchard", "island", "forest", "brook", "summit",
      "prairie", "lagoon", "grove", "cove",   "haven",  "ridge", "field",   "shore",  "hollow", "delta", "glade",
      "harvest", "lantern", "pegasus", "comet", "beacon", "compass", "anchor", "bridge", "market", "tower"};
  return words;
}

base::Result<std::string> Candidate() {
  const auto &d = Descriptors(), &n = Natures(), &p = Places();
  for (;;) {
    // RandomBelow draws without modulo bias from the secure source.
    const std::string& descriptor = d[base::RandomBelow(d.size())];
    const std::string& nature = n[base::RandomBelow(n.size())];
    const std::string& place = p[base::RandomBelow(p.size())];
    // The two lists share no word as they stand, so the first draw is returned. The check keeps a
    // handle from repeating a word if both lists ever gain the same one.
    if (nature == place) continue;
    return descriptor + "-" + nature + "-" + place;
  }
}

Allocator NewAllocator(std::shared_ptr<orm::DB> db) { return Allocator(std::move(db), Candidate); }

base::Result<std::string> Allocator::Lookup(const base::Context& ctx, std::string_view orgID, std::string_view kind,
                                            std::string_view resourceID) {
  // The result has two levels: a failed query is an error, while a missing row is a success
  // holding nothing and becomes "" below.
  auto row = db_->Get<FriendlyName>(ctx, {orgID, kind, resourceID});
  if (!row) return base::Fail(row.error());
  return *row ? (*row)->Handle : std::string();
}

base::Result<std::string> Allocator::Allocate(const base::Context& ctx, std::string_view orgID, std::string_view kind,
                                              std::string_view resourceID) {
  // Checked before the database or the draw function is touched, so a refused call leaves no
  // trace.
  if (orgID.empty() || kind.empty() || resourceID.empty()) {
    return base::Fail(base::Error("naming: org, kind and resource are required"));
  }
  // A failed lookup is not fatal here: the insert below meets the same
  // database and reports what is wrong with it.
  if (auto existing = Lookup(ctx, orgID, kind, resourceID); existing && !existing->empty()) return *existing;

  // Each pass draws afresh, and a draw or insert error ends the loop at once; only an ignored
  // insert leads to another pass.
  for (int attempt = 0; attempt < kMaxAttempts; attempt++) {
    auto candidate = draw_();
    if (!candidate) return base::Fail(candidate.error());
    FriendlyName row{
        .OrgID = std::string(orgID),
        .ResourceKind = std::string(kind),
        .ResourceID = std::string(resourceID),
        .Handle = *candidate,
        .VocabularyVersion = kVocabularyVersion,
    };
    auto inserted = db_->InsertOrIgnore(ctx, row);
    if (!inserted) return base::Fail(inserted.error());
    // True means this call's row went in, so the candidate now belongs to the resource.
    if (*inserted) return *candidate;
    // Either another caller gave this resource its handle a moment ago, or
    // the candidate belongs to another resource of the organisation.
    if (auto now = Lookup(ctx, orgID, kind, resourceID); now && !now->empty()) return *now;
  }
  // Reached after 24 ignored inserts with no handle found for the resource in between.
  return base::Fail(ErrExhausted);
}

}  // namespace murvo::naming
