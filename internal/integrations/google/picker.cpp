/*
 * Lets a user choose Google Drive files in a browser page and stores the choice as settings rows.
 * StartPicker writes a short-lived session row and returns a link holding its id; PickerPage
 * checks that session and renders the HTML with a Drive token in it; FinishPicker uses the session
 * up and writes one row per chosen file. Picked and Unpick then read and delete those rows. The
 * session id ties the steps together, and pickSession turns it back into an organisation and user,
 * so neither later step takes them from its caller.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/domain/frame_records.hpp"
#include "internal/integrations/connectui/connectui.hpp"
#include "internal/integrations/google/google.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::google {

using base::Error;
using nlohmann::json;

namespace {
// Keys of session rows, one per StartPicker call. The colon keeps the two families apart:
// "g_pick:" is not a prefix of "g_picked:".
constexpr const char* kPickPrefix = "g_pick:";
// Keys of chosen files, one row per user and file id. Picked repeats this text inside its LIKE
// pattern, so the two must change together.
constexpr const char* kPickedPrefix = "g_picked:";

// The page; "{{name}}" marks a value the server fills in.
constexpr std::string_view kPickerTemplate = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Choose files for Fenwy</title><style>{{style}}</style></head><body>
<div class="top">Murvo<span>Share from Google Drive</span></div>
<main>
<div class="logo"><img alt="Google" src="{{logo}}"></div>
<h1 id="heading">Choose what to share</h1>
<p id="msg" role="status" aria-live="polite">Opening Google Drive…</p>
<ul id="files"></ul>
<div class="note">Only files you choose are shared. Agents still ask before using each one.</div>
<footer><small>You can return to Murvo when you’re done.</small><button id="again" type="button" hidden>Open Google Drive</button></footer>
</main>
<script>
(function () {
  var cfg = {{config}};
  var opened = false;
  var msg = document.getElementById('msg');
  var again = document.getElementById('again');
  function say(text) { msg.textContent = text; }
  function offer() { again.hidden = false; }
  window.addEventListener('error', function (e) {
    say('The file picker could not start: ' + ((e && e.error && e.error.message) || 'a script failed to load') + '.');
    offer();
  });
  setTimeout(function () {
    if (!opened) {
      say('Google Drive did not open. Check that the API key allows the Picker API and this page (127.0.0.1:8110), then try again.');
      offer();
    }
  }, 20000);
  function picked(data) {
    var P = google.picker;
    var action = data[P.Response.ACTION];
    if (action === P.Action.CANCEL) { say('Nothing was chosen. You can close this tab, or choose again.'); offer(); return; }
    if (action === P.Action.ERROR) { say('Google Drive reported an error. Check the API key restrictions, then try again.'); offer(); return; }
    if (action !== P.Action.PICKED) return;
    var files = (data[P.Response.DOCUMENTS] || []).map(function (d) {
      return { id: d[P.Document.ID], name: d[P.Document.NAME], mime_type: d[P.Document.MIME_TYPE] };
    });
    again.hidden = true;
    say('Saving your selection…');
    fetch(cfg.done, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ files: files }) })
      .then(function (r) {
        if (!r.ok) { say('Something went wrong saving your choice. Open the picker again from Settings.'); return; }
        document.getElementById('heading').textContent = 'Files shared with Murvo';
        var list = document.getElementById('files');
        list.textContent = '';
        files.forEach(function (f) { var li = document.createElement('li'); li.textContent = f.name; list.appendChild(li); });
        var n = files.length;
        say('Murvo can now open ' + n + ' file' + (n === 1 ? '' : 's') + '. Agents still ask before using each one. You can close this tab.');
      }, function () { say('Could not save your selection. Open the picker again from Settings.'); });
  }
  function openPicker() {
    try {
      var P = google.picker;
      var view = new P.DocsView().setIncludeFolders(true).setSelectFolderEnabled(true);
      var picker = new P.PickerBuilder().addView(view).enableFeature(P.Feature.MULTISELECT_ENABLED)
        .setOAuthToken(cfg.token).setDeveloperKey(cfg.key).setAppId(cfg.app).setOrigin(window.location.origin)
        .setCallback(picked).build();
      picker.setVisible(true);
      opened = true;
      say('Choose the files and folders Fenwy may use.');
    } catch (e) {
      say('The file picker could not start: ' + (e && e.message) + '.');
      offer();
    }
  }
  function loaded() {
    gapi.load('picker', { callback: openPicker, onerror: function () { say('Google Drive could not be loaded.'); offer(); } });
  }
  again.onclick = openPicker;
  var s = document.createElement('script');
  s.src = cfg.script;
  s.onload = loaded;
  s.onerror = function () { say('Could not reach Google. Check your connection and try again.'); offer(); };
  document.head.appendChild(s);
})();
</script>
</body></html>
)html";

// One run of the template: literal text when field is false, otherwise the name of a value that
// PickerPage fills in.
struct Piece {
  bool field;
  std::string text;
};

// Splits the template into literal runs and field names in page order. For example "a{{logo}}b"
// gives text "a", field "logo", text "b". Every "{{" counts as the start of a field, so CSS or
// script added to the template must not contain one of its own.
base::Result<std::vector<Piece>> parseTemplate(std::string_view t) {
  // A name added here also needs a branch in PickerPage; without one the field would parse but
  // render as nothing.
  static const std::vector<std::string> known = {"style", "logo", "config"};
  std::vector<Piece> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      out.push_back({false, std::string(t.substr(pos))});
      break;
    }
    // This run is empty when a field starts the template or directly follows another field;
    // PickerPage then appends nothing for it.
    out.push_back({false, std::string(t.substr(pos, open - pos))});
    size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return base::Failf("picker page: unclosed field at byte {}", open);
    std::string name(t.substr(open + 2, close - open - 2));
    if (std::find(known.begin(), known.end(), name) == known.end())
      return base::Failf("picker page: unknown field {}", name);
    out.push_back({true, name});
    pos = close + 2;
  }
  return out;
}

// The template is parsed on first use and the outcome, error included, is kept for the life of the
// process. Initialisation of a function-local static is thread-safe, so concurrent first requests
// parse it once.
const base::Result<std::vector<Piece>>& pickerPieces() {
  static const base::Result<std::vector<Piece>> pieces = parseTemplate(kPickerTemplate);
  return pieces;
}

// JSON that stays inside a script element whatever its strings hold.
std::string scriptJSON(const json& j) {
  std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace), out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // engines treat as line ends inside string literals. Skipping two here plus the loop's own
      // step passes all three bytes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

// Gives an empty string for a non-object, a missing key or a value of another type, so callers
// have one case to test.
std::string stringField(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first n bytes of s without cutting a character in two.
std::string cutUTF8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte that would be dropped. While it is a continuation byte (10xxxxxx) the
  // cut lies inside a character and moves back. With bytes 61 C3 A9 and n = 2, s[2] is A9, so end
  // becomes 1 and only "a" is kept.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
}  // namespace

// Reports a template error without needing a session or a token, so a caller can test the page
// before anyone opens it.
base::Status CheckPickerPage() {
  if (!pickerPieces()) return base::Fail(pickerPieces().error());
  return base::Ok();
}

// This is also the stored form of a picked file: FinishPicker writes it and Picked reads the same
// four keys back.
json ToJSON(const PickedFile& f) {
  return {{"id", f.ID}, {"name", f.Name}, {"mime_type", f.MimeType}, {"picked_at", base::FormatRFC3339Nano(f.PickedAt)}};
}

// An empty path is not an error: it yields an empty key, and with an empty key PickerReady stays
// false.
base::Result<std::string> LoadPickerKey(const std::string& path) {
  if (path.empty()) return std::string();
  std::string p = path;
  if (p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // Only the "~" is removed, so with HOME=/home/u the path "~/k" becomes "/home/u/k". An unset
    // HOME leaves "/k".
    p = std::string(home ? home : "") + p.substr(1);
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Failf("read google picker key: open {}: no such file or directory", path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Surrounding whitespace, such as the newline an editor adds at the end, would otherwise become
  // part of the key.
  return std::string(base::TrimSpace(ss.str()));
}

Connector& Connector::WithPicker(PickerConfig picker) {
  // The default app id is the part of the client id before its first dash: "123-abc" gives "123".
  // Without a dash, find returns npos and the whole client id is used.
  if (picker.AppID.empty()) picker.AppID = cfg_.ClientID.substr(0, cfg_.ClientID.find('-'));
  if (picker.ScriptURL.empty()) picker.ScriptURL = kDefaultScriptURL;
  picker_ = std::move(picker);
  return *this;
}

bool Connector::PickerReady() const { return Ready() && !picker_.APIKey.empty(); }

base::Result<std::string> Connector::StartPicker(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID) {
  if (!PickerReady()) return base::Failf("the Google file picker is not configured on this server");
  // The user must already have a stored connection, because PickerPage later needs a token for
  // that same user.
  if (userID.empty() || stored(ctx, orgID, userID).empty()) return base::Fail(ErrNotConnected);
  // pickSession accepts only ids of 32 characters, the hex length of 16 bytes, so this size and
  // that check must change together.
  std::string id = base::RandomHex(16);
  // The row is good for ten minutes. Its JSON repeats the organisation and user because
  // pickSession looks the row up by key alone and reads both from the value.
  domain::Setting row{.OrgID = orgID,
                      .UserID = userID,
                      .Key = kPickPrefix + id,
                      .Value = json{{"expires", base::FormatRFC3339Nano(now_().Add(std::chrono::minutes(10)))},
                                    {"org_id", orgID},
                                    {"user_id", userID}}
                                   .dump(),
                      .UpdatedAt = now_()};
  if (auto st = db_->Insert(ctx, row); !st) return base::Fail(st.error());
  std::string base = picker_.PublicURL;
  // Dropping one trailing slash keeps the joined path from starting with two.
  if (base.ends_with('/')) base.pop_back();
  return base + "/integrations/google/picker?s=" + id;
}

// Resolves a session id to its organisation and user without using it up. A bad length, failed
// query, missing row, broken JSON, expiry and user mismatch all give the same error, so the caller
// cannot tell which check failed.
base::Result<std::pair<std::string, std::string>> Connector::pickSession(const base::Context& ctx,
                                                                        const std::string& id) {
  if (id.size() != 32) return base::Fail(ErrBadPickSession);
  auto row = db_->SelectOne<domain::Setting>(ctx, "WHERE key = ?", {kPickPrefix + id});
  if (!row || !*row) return base::Fail(ErrBadPickSession);
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test then
  // rejects.
  auto j = json::parse((*row)->Value, nullptr, false);
  if (!j.is_object()) return base::Fail(ErrBadPickSession);
  auto expires = base::ParseRFC3339(stringField(j, "expires"));
  // A session is still accepted at the exact moment it expires; only a later time fails.
  if (!expires || now_().After(*expires)) return base::Fail(ErrBadPickSession);
  std::string user = stringField(j, "user_id");
  // The user named in the JSON must be the one who owns the row.
  if (user.empty() || user != (*row)->UserID) return base::Fail(ErrBadPickSession);
  return std::pair{stringField(j, "org_id"), user};
}

// Opening the page does not consume the session, so it can be reloaded until the session expires
// or FinishPicker runs.
base::Status Connector::PickerPage(const base::Context& ctx, std::string* out, const std::string& sessionID) {
  auto who = pickSession(ctx, sessionID);
  if (!who) return base::Fail(who.error());
  auto tok = scopedToken(ctx, who->first, who->second, kScopeDriveFile);
  if (!tok) return base::Fail(tok.error());
  const auto& pieces = pickerPieces();
  if (!pieces) return base::Fail(pieces.error());
  json cfg = {{"token", *tok},
              {"key", picker_.APIKey},
              {"app", picker_.AppID},
              {"done", "/integrations/google/picker/done?s=" + EscapeQuery(sessionID)},
              {"script", picker_.ScriptURL + "/js/api.js"}};
  // Cleared only after every step that can fail, so on an error the caller's string is unchanged.
  out->clear();
  for (const auto& p : *pieces) {
    if (!p.field) *out += p.text;
    else if (p.text == "style") *out += connectui::StyleSheet();
    else if (p.text == "logo") *out += connectui::Logo("google");
    else if (p.text == "config") *out += scriptJSON(cfg);
  }
  return base::Ok();
}

base::Result<int> Connector::FinishPicker(const base::Context& ctx, const std::string& sessionID,
                                          const std::vector<PickedFile>& files) {
  // The organisation comes from the session's JSON, so the delete below also requires it to equal
  // the row's own org_id.
  auto who = pickSession(ctx, sessionID);
  if (!who) return base::Fail(who.error());
  // A session saves once: only the call whose delete removed its row goes on.
  auto removed = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key = ?",
                                              {who->first, who->second, kPickPrefix + sessionID});
  // The session is gone from here on, even if no file is saved; another attempt needs a new
  // StartPicker call.
  if (!removed || *removed == 0) return base::Fail(ErrBadPickSession);
  int saved = 0;
  for (const auto& f : files) {
    // A file whose id is refused is skipped without failing the rest, so the returned count can be
    // lower than the number sent.
    if (!MatchesID(f.ID)) continue;
    // The time is the server's own and the name is cut to at most 200 bytes; a PickedAt supplied
    // by the caller is ignored.
    PickedFile rec{.ID = f.ID, .Name = cutUTF8(f.Name, 200), .MimeType = f.MimeType, .PickedAt = now_()};
    domain::Setting row{.OrgID = who->first,
                        .UserID = who->second,
                        .Key = kPickedPrefix + f.ID,
                        .Value = ToJSON(rec).dump(-1, ' ', false, json::error_handler_t::replace),
                        .UpdatedAt = now_()};
    // A failed write is left out of the count and the loop goes on. An id sent twice uses the same
    // key and counts once per successful write.
    if (db_->Upsert(ctx, row, domain::SettingUpsert())) ++saved;
  }
  return saved;
}

// Lists the user's chosen files, latest update first. A missing user, missing database or failed
// query all give an empty list, so an empty result does not prove that nothing was picked.
std::vector<PickedFile> Connector::Picked(const base::Context& ctx, const std::string& orgID,
                                          const std::string& userID) {
  std::vector<PickedFile> out;
  if (userID.empty() || !db_) return out;
  auto rows = db_->Select<domain::Setting>(
      ctx, "WHERE org_id = ? AND user_id = ? AND key LIKE 'g_picked:%' ORDER BY updated_at DESC", {orgID, userID});
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto j = json::parse(r.Value, nullptr, false);
    if (!j.is_object()) continue;
    PickedFile f{.ID = stringField(j, "id"), .Name = stringField(j, "name"), .MimeType = stringField(j, "mime_type")};
    // An unreadable time does not drop the file; PickedAt just keeps its default.
    if (auto t = base::ParseRFC3339(stringField(j, "picked_at"))) f.PickedAt = *t;
    out.push_back(std::move(f));
  }
  return out;
}

// Removes the caller's own pick. Removing one that nobody holds succeeds, so a repeated call does
// no harm, while a file picked only by other users of the organisation gives ErrNotOwner.
base::Status Connector::Unpick(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                               const std::string& fileID) {
  if (userID.empty()) return base::Fail(ErrNotOwner);
  std::string key = kPickedPrefix + fileID;
  auto n = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key = ?", {orgID, userID, key});
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  // Runs only when nothing was deleted, to tell "already gone" from "belongs to someone else".
  // Rows with an empty user id do not count as someone else's.
  auto others = db_->Count<domain::Setting>(ctx, "WHERE org_id = ? AND key = ? AND user_id <> '' AND user_id <> ?",
                                            {orgID, key, userID});
  if (!others) return base::Fail(others.error());
  if (*others > 0) return base::Fail(ErrNotOwner);
  return base::Ok();
}

}  // namespace murvo::google
