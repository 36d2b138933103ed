// HTML to readable lines. The walk keeps what a reader sees as text and
// drops what only a browser uses (scripts, styles, templates, embedded
// frames and drawings).
#include <gumbo.h>

#include <sstream>
#include <vector>

#include "internal/egress/proxy.hpp"
#include "pkg/base/text.hpp"

namespace murvo::egress {
namespace {

bool Skipped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

bool EndsLine(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
      return true;
    default:
      return false;
  }
}

void Walk(const GumboNode* root, std::string& out) {
  // An explicit stack: a page's nesting depth is the page's choice.
  struct Frame {
    const GumboNode* node;
    unsigned next;  // index of the next child to visit
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
      auto t = base::TrimSpace(n->v.text.text);
      if (!t.empty()) {
        out += t;
        out += ' ';
      }
      stack.pop_back();
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE) {
      stack.pop_back();
      continue;
    }
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    bool element = n->type != GUMBO_NODE_DOCUMENT;
    if (f.next == 0 && element && Skipped(n->v.element.tag)) {
      stack.pop_back();
      continue;
    }
    if (f.next < kids.length) {
      const GumboNode* child = static_cast<const GumboNode*>(kids.data[f.next++]);
      stack.push_back({child, 0});
      continue;
    }
    if (element && EndsLine(n->v.element.tag)) out += '\n';
    stack.pop_back();
  }
}

}  // namespace

std::string Readable(std::string_view body, std::string_view content_type) {
  if (base::ToLower(content_type).find("text/html") == std::string::npos) return std::string(body);
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
  if (!doc) return std::string(body);
  std::string buf;
  Walk(doc->document, buf);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);

  std::vector<std::string_view> kept;
  std::string_view rest(buf);
  while (true) {
    auto nl = rest.find('\n');
    auto line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  return std::string(base::TrimSpace(joined));
}

}  // namespace murvo::egress
