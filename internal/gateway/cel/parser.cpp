/*
 * Turns expression text into a tree of Expr nodes in two passes. Lexer first cuts the whole text
 * into tokens, then Parser walks them by recursive descent, and calls that match a macro become
 * special nodes along the way. Both passes report trouble by throwing SyntaxError with a byte
 * offset, which Parse catches and turns into an error with line and column. Three limits bound the
 * work: code points before lexing, recursion depth on the way down, and tree height as nodes are
 * finished.
 */
#include "internal/gateway/cel/parser.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::gateway::cel {

// The offset counts bytes, but the column counts code points and both results start at 1. In "é+"
// the plus is at byte 2, yet it is reported as 1:2. Negative offsets are clamped to 0, and offsets
// past the end to the size of the source.
std::string Location(std::string_view source, int32_t offset) {
  int line = 1, col = 1;
  size_t end = std::min<size_t>(static_cast<size_t>(std::max(offset, 0)), source.size());
  for (size_t i = 0; i < end;) {
    if (source[i] == '\n') {
      line++;
      col = 1;
      i++;
      continue;
    }
    i += base::DecodeRune(source, i).second;
    col++;
  }
  return fmt::format("<input>:{}:{}: ", line, col);
}

namespace {

// Words such as true, null and in arrive as plain Ident; the parser sorts them out. Punct covers
// operators, brackets and separators alike.
enum class Tok : uint8_t { Eof, Ident, QuotedIdent, Int, Uint, Double, String, Bytes, Punct };

// The offset is the byte where the token starts, including any string prefix. Number text keeps a
// 0x prefix but loses the u suffix, which lives on only as Tok::Uint. A quoted identifier is
// stored without its backquotes.
struct Token {
  Tok type = Tok::Eof;
  int32_t offset = 0;
  std::string text;  // identifier, operator, decoded literal, or number text
};

// Thrown inside the parser only, caught by Parse: unwinding is the simplest
// way out of deep recursion once an error is found.
struct SyntaxError {
  int32_t offset;
  std::string message;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed IsHex, because everything else falls into the uppercase case.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Keeps only a view of the text, so the text must outlive the lexer. Tokens own copies of their
// text and do not depend on it. Every method works from the shared cursor i_.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The list always ends with one Eof token, even for empty text. Parser::Peek relies on that last
  // element.
  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      bool end = t.type == Tok::Eof;
      out.push_back(std::move(t));
      if (end) return out;
    }
  }

 private:
  [[noreturn]] void Fail(size_t at, std::string msg) { throw SyntaxError{static_cast<int32_t>(at), std::move(msg)}; }

  void SkipSpace() {
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r' ||
                                s_[i_] == '\f' || s_[i_] == '\v')) {
        i_++;
      }
      // Skipping stops at the newline, which the next round eats as space. The outer loop is
      // needed because a comment may be followed by more space and more comments.
      if (i_ + 1 < s_.size() && s_[i_] == '/' && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
        continue;
      }
      return;
    }
  }

  // The order of the tests matters. String prefixes come before identifiers because r and b are
  // also letters, and numbers come before punctuation because ".5" starts with a dot.
  Token Next() {
    SkipSpace();
    Token t;
    t.offset = static_cast<int32_t>(i_);
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    // String and bytes literals with their prefixes.
    if (c == '"' || c == '\'' || ((c == 'r' || c == 'R' || c == 'b' || c == 'B') && Prefixed())) {
      return LexString();
    }
    if (IsIdentStart(c)) {
      size_t st = i_;
      while (i_ < s_.size() && (IsIdentStart(s_[i_]) || IsDigit(s_[i_]))) i_++;
      t.type = Tok::Ident;
      t.text = std::string(s_.substr(st, i_ - st));
      return t;
    }
    // There are no escapes inside backquotes. Here st is the first byte after the opening quote,
    // so errors at st - 1 point to the quote itself.
    if (c == '`') {
      size_t st = ++i_;
      while (i_ < s_.size() && s_[i_] != '`') {
        char q = s_[i_];
        if (!(IsIdentStart(q) || IsDigit(q) || q == '.' || q == '-' || q == '/' || q == ' ')) {
          Fail(i_, "invalid character in quoted identifier");
        }
        i_++;
      }
      if (i_ >= s_.size()) Fail(st - 1, "unterminated quoted identifier");
      t.type = Tok::QuotedIdent;
      t.text = std::string(s_.substr(st, i_ - st));
      if (t.text.empty()) Fail(st - 1, "empty quoted identifier");
      i_++;
      return t;
    }
    if (IsDigit(c) || (c == '.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]))) return LexNumber();
    // Pairs are tried before single characters, or "<=" would split into "<" and a stray "=". A
    // lone "=", "&" or "|" is in neither table and ends in the error below.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (std::string_view op : kTwo) {
      if (s_.substr(i_, 2) == op) {
        i_ += 2;
        t.type = Tok::Punct;
        t.text = std::string(op);
        return t;
      }
    }
    static constexpr std::string_view kOne = "<>!+-*/%?:.,()[]{}";
    if (kOne.find(c) != std::string_view::npos) {
      i_++;
      t.type = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    // Here c may be just the first byte of a longer character such as "é". That byte alone is not
    // valid UTF-8, so the message shows "?" instead.
    Fail(i_, fmt::format("unexpected character '{}'", base::ValidUTF8(s_.substr(i_, 1)) ? std::string(1, c)
                                                                                           : std::string("?")));
  }

  // Looks ahead without moving i_. Only r, b, rb and br in any case count, and a quote must follow
  // at once, so a variable named b stays an identifier.
  bool Prefixed() const {
    size_t j = i_;
    int n = 0;
    while (j < s_.size() && n < 2 && (s_[j] == 'r' || s_[j] == 'R' || s_[j] == 'b' || s_[j] == 'B')) {
      j++;
      n++;
    }
    if (j >= s_.size() || (s_[j] != '"' && s_[j] != '\'')) return false;
    std::string p = base::ToLower(s_.substr(i_, j - i_));
    return p == "r" || p == "b" || p == "rb" || p == "br";
  }

  // A sign is never part of the token; ParseUnary deals with the minus.
  Token LexNumber() {
    Token t;
    t.offset = static_cast<int32_t>(i_);
    size_t st = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      size_t hs = i_;
      while (i_ < s_.size() && IsHex(s_[i_])) i_++;
      if (i_ == hs) Fail(st, "invalid hex literal");
      t.text = std::string(s_.substr(st, i_ - st));
      t.type = Tok::Int;
      if (i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U')) {
        i_++;
        t.type = Tok::Uint;
      }
      CheckEnd(st);
      return t;
    }
    bool is_double = false;
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
    // The dot belongs to the number only if a digit follows. In "1.size()" the token is the int 1,
    // and the dot is left to start a member call.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && IsDigit(s_[i_ + 1])) {
      is_double = true;
      i_++;
      while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
    }
    // After digits an e must begin a real exponent, so "1e" and "1e+" are errors rather than a
    // number followed by a name.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) j++;
      if (j < s_.size() && IsDigit(s_[j])) {
        is_double = true;
        i_ = j;
        while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
      } else {
        Fail(i_, "invalid exponent");
      }
    }
    t.text = std::string(s_.substr(st, i_ - st));
    t.type = is_double ? Tok::Double : Tok::Int;
    // The suffix is taken for integers only. In "1.5u" the u stays unread and CheckEnd rejects the
    // literal.
    if (!is_double && i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U')) {
      i_++;
      t.type = Tok::Uint;
    }
    CheckEnd(st);
    return t;
  }

  // A number must not run straight into letters ("12abc").
  void CheckEnd(size_t st) {
    if (i_ < s_.size() && (IsIdentStart(s_[i_]) || IsDigit(s_[i_]))) Fail(st, "invalid number literal");
  }

  Token LexString() {
    Token t;
    t.offset = static_cast<int32_t>(i_);
    bool raw = false, bytes = false;
    // Needs no bounds check: Next gets here only if a quote is at i_ or Prefixed has found one
    // after the prefix.
    while (s_[i_] != '"' && s_[i_] != '\'') {
      char p = s_[i_++];
      if (p == 'r' || p == 'R') raw = true;
      if (p == 'b' || p == 'B') bytes = true;
    }
    char q = s_[i_];
    // An empty literal "" is not mistaken for a triple quote, since the third character must be
    // the same quote too.
    bool triple = s_.substr(i_, 3) == std::string(3, q);
    size_t start = i_;
    i_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) Fail(start, "unterminated string literal");
      char c = s_[i_];
      // Inside a triple-quoted literal, one or two quotes in a row are content; only three close
      // it.
      if (triple ? s_.substr(i_, 3) == std::string(3, q) : c == q) {
        i_ += triple ? 3 : 1;
        break;
      }
      if (!triple && (c == '\n' || c == '\r')) Fail(i_, "newline in string literal");
      if (c == '\\' && !raw) {
        Escape(out, bytes);
        continue;
      }
      if (c == '\\' && raw) {
        // A raw string keeps the backslash, but a quote after it does not end
        // the literal.
        out.push_back(c);
        i_++;
        if (i_ < s_.size() && s_[i_] == q && !triple) {
          out.push_back(q);
          i_++;
        }
        continue;
      }
      // Characters are copied as their UTF-8 bytes in both kinds of literal, so "é" inside a bytes
      // literal adds two bytes.
      auto [r, n] = base::DecodeRune(s_, i_);
      if (r < 0) Fail(i_, "invalid UTF-8 in string literal");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    t.type = bytes ? Tok::Bytes : Tok::String;
    t.text = std::move(out);
    return t;
  }

  // The same escape means different things by literal type. In a bytes literal \xff adds the
  // single byte 0xFF, while in a string it is code point U+00FF, stored as two bytes. Surrogates
  // and values above 0x10FFFF are refused because they have no valid UTF-8 form.
  void PutCode(std::string& out, uint32_t cp, bool bytes, size_t at, bool byte_escape) {
    if (bytes && byte_escape) {
      out.push_back(static_cast<char>(cp));
      return;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail(at, "invalid code point in escape sequence");
    base::AppendRune(out, static_cast<int32_t>(cp));
  }

  // Expects i_ on the backslash and leaves it after the whole escape. Errors point to the
  // backslash, not to the bad digit.
  void Escape(std::string& out, bool bytes) {
    size_t at = i_;
    i_++;
    if (i_ >= s_.size()) Fail(at, "unterminated escape sequence");
    char c = s_[i_++];
    switch (c) {
      case 'a': out.push_back('\a'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'v': out.push_back('\v'); return;
      case '\\': case '\'': case '"': case '`': case '?': out.push_back(c); return;
      case 'x': case 'X': case 'u': case 'U': {
        // The digit count is fixed: 2, 4 or 8. Eight hex digits exactly fill a uint32_t, so v
        // cannot overflow.
        size_t n = (c == 'x' || c == 'X') ? 2 : (c == 'u' ? 4 : 8);
        if (bytes && n != 2) Fail(at, "unicode escape in bytes literal");
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) {
          if (i_ >= s_.size() || !IsHex(s_[i_])) Fail(at, "invalid escape sequence");
          v = v * 16 + static_cast<uint32_t>(HexVal(s_[i_++]));
        }
        PutCode(out, v, bytes, at, n == 2);
        return;
      }
      default:
        // Octal escapes take exactly three digits. With a first digit of at most 3 the largest is
        // \377, or 255, which fits in one byte. For \101 v goes 1, 8, 65, giving "A". A first
        // digit of 4 or more is an invalid escape.
        if (c >= '0' && c <= '3') {
          uint32_t v = static_cast<uint32_t>(c - '0');
          for (int k = 0; k < 2; k++) {
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '7') Fail(at, "invalid octal escape sequence");
            v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
          }
          PutCode(out, v, bytes, at, true);
          return;
        }
        Fail(at, "invalid escape sequence");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Checked only by ParseIdent, so these words still work as field names, as in a.package.
bool IsReserved(std::string_view w) {
  static constexpr std::string_view kWords[] = {"as",     "break",   "const",    "continue",  "else",
                                                "for",    "function", "if",      "import",    "let",
                                                "loop",   "package", "namespace", "return",   "var",
                                                "void",   "while"};
  for (auto k : kWords) {
    if (k == w) return true;
  }
  return false;
}

// Each precedence level has a method that calls the next tighter one, from ParseExpr for the
// conditional down to ParsePrimary. The options are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> toks, const ParseOptions& o)
      : src_(src), toks_(std::move(toks)), opt_(o) {}

  ExprPtr Run() {
    ExprPtr e = ParseExpr();
    // The tokens must be used up: "a b" parses a and then fails on b.
    if (Peek().type != Tok::Eof) Fail(Peek().offset, fmt::format("unexpected {}", Describe(Peek())));
    return e;
  }
  // Gives the last id handed out, since Node increments before use. For "a + b" the ids are 1, 2
  // and 3, and this returns 3.
  int64_t NextId() const { return next_id_; }

 private:
  // Counts the ParseExpr calls now active. Brackets, arguments and else branches all recurse
  // through ParseExpr, so guarding that one method bounds the stack. "((a))" needs a depth of 3:
  // one for the whole and one for each parenthesis.
  struct DepthGuard {
    explicit DepthGuard(Parser& p, int32_t at) : p(p) {
      if (++p.depth_ > p.opt_.max_recursion) {
        p.Fail(at, fmt::format("expression recursion limit exceeded: {}", p.opt_.max_recursion));
      }
    }
    ~DepthGuard() { p.depth_--; }
    Parser& p;
  };

  [[noreturn]] void Fail(int32_t at, std::string msg) { throw SyntaxError{at, std::move(msg)}; }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::Eof: return "end of input";
      case Tok::Punct: return "'" + t.text + "'";
      case Tok::Ident: return "identifier '" + t.text + "'";
      default: return "literal";
    }
  }

  // Looking past the end yields Eof again. The returned reference stays good after pos_ moves,
  // because toks_ is not changed once parsing starts; several callers rely on this.
  const Token& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  // The type is checked as well as the text, so a string literal "+" is not taken for an operator.
  bool IsPunct(std::string_view p, size_t k = 0) const {
    const Token& t = Peek(k);
    return t.type == Tok::Punct && t.text == p;
  }
  bool Accept(std::string_view p) {
    if (IsPunct(p)) {
      pos_++;
      return true;
    }
    return false;
  }
  void Expect(std::string_view p) {
    if (!Accept(p)) Fail(Peek().offset, fmt::format("expected '{}', found {}", p, Describe(Peek())));
  }

  // Node heights are tracked as the tree is built.
  ExprPtr Node(ExprKind k, int32_t at) {
    // Ids start at 1 and double as indexes into height_. Each node must pass through Finish before
    // it becomes a child of another, or its height is missing.
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->id = ++next_id_;
    e->offset = at;
    return e;
  }
  // Call this once all children are attached. A leaf has height 1 and a parent one more than its
  // tallest child, so a.b.c has height 3.
  ExprPtr Finish(ExprPtr e) {
    int h = 0;
    if (e->target) h = std::max(h, height_[e->target->id]);
    for (const auto& a : e->args) h = std::max(h, height_[a->id]);
    if (h + 1 > opt_.max_height) {
      Fail(e->offset, fmt::format("expression nesting exceeds limit: {}", opt_.max_height));
    }
    // Growing to about twice the id keeps resizing rare as ids climb.
    if (height_.size() <= static_cast<size_t>(e->id)) height_.resize(static_cast<size_t>(e->id) * 2 + 16, 0);
    height_[e->id] = h + 1;
    return e;
  }
  ExprPtr Call(std::string fn, int32_t at, std::vector<ExprPtr> args, ExprPtr target = nullptr) {
    ExprPtr e = Node(ExprKind::Call, at);
    e->name = std::move(fn);
    e->target = std::move(target);
    e->args = std::move(args);
    return Finish(std::move(e));
  }
  template <typename... A>
  static std::vector<ExprPtr> Args(A&&... a) {
    // ExprPtr is move-only and cannot be copied out of an initializer list, so the items are
    // pushed one by one, in order.
    std::vector<ExprPtr> v;
    (v.push_back(std::move(a)), ...);
    return v;
  }

  // The middle branch is read by ParseOr, so a conditional there needs parentheses. The last
  // branch recurses, which groups to the right: a ? b : c ? d : e means a ? b : (c ? d : e).
  ExprPtr ParseExpr() {
    DepthGuard g(*this, Peek().offset);
    ExprPtr cond = ParseOr();
    if (IsPunct("?")) {
      int32_t at = Peek().offset;
      pos_++;
      ExprPtr a = ParseOr();
      Expect(":");
      ExprPtr b = ParseExpr();
      return Call("_?_:_", at, Args(std::move(cond), std::move(a), std::move(b)));
    }
    return cond;
  }

  // a || b || c ... is built as a balanced tree: the operators are
  // associative, and a long chain must not become a deep tree.
  ExprPtr Balance(const std::string& fn, std::vector<ExprPtr>& ops, std::vector<int32_t>& at, size_t lo, size_t hi) {
    // Both bounds are inclusive, and at[mid] is the operator between operands mid and mid + 1.
    // Four operands split at mid 1 into (a || b) || (c || d), of height 3, where a chain grouped
    // to the left would have height 4.
    if (lo == hi) return std::move(ops[lo]);
    size_t mid = (lo + hi) / 2;
    ExprPtr l = Balance(fn, ops, at, lo, mid);
    ExprPtr r = Balance(fn, ops, at, mid + 1, hi);
    return Call(fn, at[mid], Args(std::move(l), std::move(r)));
  }

  ExprPtr ParseOr() {
    std::vector<ExprPtr> ops;
    std::vector<int32_t> at;
    ops.push_back(ParseAnd());
    while (IsPunct("||")) {
      at.push_back(Peek().offset);
      pos_++;
      ops.push_back(ParseAnd());
    }
    // A single operand is passed through without a node, so plain expressions gain no height from
    // this level.
    if (ops.size() == 1) return std::move(ops[0]);
    return Balance("_||_", ops, at, 0, ops.size() - 1);
  }

  ExprPtr ParseAnd() {
    std::vector<ExprPtr> ops;
    std::vector<int32_t> at;
    ops.push_back(ParseRelation());
    while (IsPunct("&&")) {
      at.push_back(Peek().offset);
      pos_++;
      ops.push_back(ParseRelation());
    }
    if (ops.size() == 1) return std::move(ops[0]);
    return Balance("_&&_", ops, at, 0, ops.size() - 1);
  }

  // All comparisons and in share one level and group to the left, so a < b == c means (a < b) ==
  // c. The word in is an Ident token, hence its separate test.
  ExprPtr ParseRelation() {
    ExprPtr l = ParseAddition();
    for (;;) {
      const Token& t = Peek();
      std::string fn;
      if (t.type == Tok::Punct) {
        if (t.text == "==") fn = "_==_";
        else if (t.text == "!=") fn = "_!=_";
        else if (t.text == "<") fn = "_<_";
        else if (t.text == "<=") fn = "_<=_";
        else if (t.text == ">") fn = "_>_";
        else if (t.text == ">=") fn = "_>=_";
      } else if (t.type == Tok::Ident && t.text == "in") {
        fn = "@in";
      }
      if (fn.empty()) return l;
      int32_t at = t.offset;
      pos_++;
      ExprPtr r = ParseAddition();
      l = Call(fn, at, Args(std::move(l), std::move(r)));
    }
  }

  // Groups to the left, so a - b - c means (a - b) - c. Chains are not balanced here: each
  // operator adds a level, and a long sum can reach the height limit.
  ExprPtr ParseAddition() {
    ExprPtr l = ParseMultiplication();
    while (IsPunct("+") || IsPunct("-")) {
      int32_t at = Peek().offset;
      std::string fn = Peek().text == "+" ? "_+_" : "_-_";
      pos_++;
      ExprPtr r = ParseMultiplication();
      l = Call(fn, at, Args(std::move(l), std::move(r)));
    }
    return l;
  }

  ExprPtr ParseMultiplication() {
    ExprPtr l = ParseUnary();
    while (IsPunct("*") || IsPunct("/") || IsPunct("%")) {
      int32_t at = Peek().offset;
      std::string fn = "_" + Peek().text + "_";
      pos_++;
      ExprPtr r = ParseUnary();
      l = Call(fn, at, Args(std::move(l), std::move(r)));
    }
    return l;
  }

  // Runs of ! or - are collected in a loop, not by recursion, though each still adds to the
  // height. The two do not mix without parentheses: "!-a" fails, as ParseMember cannot start at a
  // minus.
  ExprPtr ParseUnary() {
    if (IsPunct("!")) {
      std::vector<int32_t> at;
      while (IsPunct("!")) {
        at.push_back(Peek().offset);
        pos_++;
      }
      ExprPtr e = ParseMember();
      // Wrapping goes from the last operator to the first, so the leftmost becomes the outermost
      // call.
      for (size_t k = at.size(); k-- > 0;) e = Call("!_", at[k], Args(std::move(e)));
      return e;
    }
    if (IsPunct("-")) {
      std::vector<int32_t> at;
      while (IsPunct("-")) {
        at.push_back(Peek().offset);
        pos_++;
      }
      // The innermost minus belongs to a number literal right after it, so
      // the smallest int can be written.
      ExprPtr e;
      const Token& t = Peek();
      // "-5" becomes one constant, and "--5" a single negation of the constant -5. A uint is left
      // out, so "-1u" becomes a call of "-_".
      if ((t.type == Tok::Int || t.type == Tok::Double) && !IsMemberContinuation(1)) {
        e = NumberLiteral(true);
        at.pop_back();
      } else {
        e = ParseMember();
      }
      for (size_t k = at.size(); k-- > 0;) e = Call("-_", at[k], Args(std::move(e)));
      return e;
    }
    return ParseMember();
  }

  // Whether the token k ahead continues a member expression (.f, [i]), in
  // which case a leading minus applies to the whole member, not the literal.
  bool IsMemberContinuation(size_t k) const { return IsPunct(".", k) || IsPunct("[", k); }

  // Suffixes are applied in a loop, each wrapping what came before, so a.b[0] is an index into the
  // select a.b.
  ExprPtr ParseMember() {
    ExprPtr e = ParsePrimary();
    for (;;) {
      if (IsPunct(".")) {
        int32_t at = Peek().offset;
        pos_++;
        const Token& f = Peek();
        if (f.type != Tok::Ident && f.type != Tok::QuotedIdent) {
          Fail(f.offset, fmt::format("expected a field name after '.', found {}", Describe(f)));
        }
        std::string name = f.text;
        bool quoted = f.type == Tok::QuotedIdent;
        pos_++;
        // A quoted name can only be selected, not called; a "(" after it is left for the caller.
        if (!quoted && IsPunct("(")) {
          int32_t call_at = Peek().offset;
          pos_++;
          std::vector<ExprPtr> args = ParseList(")");
          e = MemberCall(std::move(name), call_at, std::move(e), std::move(args));
          continue;
        }
        ExprPtr s = Node(ExprKind::Select, at);
        s->name = std::move(name);
        s->target = std::move(e);
        e = Finish(std::move(s));
        continue;
      }
      if (IsPunct("[")) {
        int32_t at = Peek().offset;
        pos_++;
        ExprPtr idx = ParseExpr();
        Expect("]");
        e = Call("_[_]", at, Args(std::move(e), std::move(idx)));
        continue;
      }
      // After anything but a name the brace is left unread, and the caller's checks report it.
      if (IsPunct("{") && IsTypeName(*e)) {
        e = ParseStruct(std::move(e));
        continue;
      }
      return e;
    }
  }

  // A message construction T{...} needs T to be a (qualified) name.
  static bool IsTypeName(const Expr& e) {
    if (e.kind == ExprKind::Ident) return true;
    return e.kind == ExprKind::Select && !e.test_only && e.target && IsTypeName(*e.target);
  }
  // Only valid after IsTypeName has accepted the tree, since it follows target unchecked. A
  // leading dot stays in the result.
  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::Ident) return e.name;
    return QualifiedName(*e.target) + "." + e.name;
  }

  // Only the dotted name of type is kept; its nodes are dropped. Entry k of fields belongs to
  // entry k of args, so both must grow together.
  ExprPtr ParseStruct(ExprPtr type) {
    int32_t at = Peek().offset;
    pos_++;
    ExprPtr s = Node(ExprKind::Struct, at);
    s->name = QualifiedName(*type);
    while (!IsPunct("}")) {
      const Token& f = Peek();
      if (f.type != Tok::Ident && f.type != Tok::QuotedIdent) Fail(f.offset, "expected a field name");
      s->fields.push_back(f.text);
      pos_++;
      Expect(":");
      s->args.push_back(ParseExpr());
      if (!Accept(",")) break;
    }
    Expect("}");
    return Finish(std::move(s));
  }

  // The opening bracket must already be consumed; the closing one is consumed here. A trailing
  // comma is accepted because the loop tests for the bracket again after it, but "f(,)" fails.
  std::vector<ExprPtr> ParseList(std::string_view close) {
    std::vector<ExprPtr> items;
    while (!IsPunct(close)) {
      items.push_back(ParseExpr());
      if (!Accept(",")) break;
    }
    Expect(close);
    return items;
  }

  // With negate set, the caller has already consumed the minus. Converting the sign together with
  // the digits lets -9223372036854775808 through, while the same digits without a sign are out of
  // range.
  ExprPtr NumberLiteral(bool negate) {
    const Token& t = Peek();
    ExprPtr e = Node(ExprKind::Const, t.offset);
    std::string text = (negate ? "-" : "") + t.text;
    if (t.type == Tok::Double) {
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      e->constant = Value::Double(d);
    } else if (t.type == Tok::Uint) {
      const std::string& digits = t.text;
      bool hex = digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X');
      errno = 0;
      unsigned long long u = std::strtoull(hex ? digits.c_str() + 2 : digits.c_str(), nullptr, hex ? 16 : 10);
      if (errno == ERANGE) Fail(t.offset, "invalid uint literal");
      e->constant = Value::Uint(u);
    } else {
      bool hex = t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X');
      // The 0x prefix is cut off before the sign is added, so "-0x10" is converted from "-10" in
      // base 16 to -16. Otherwise base 10 is explicit, so "010" is ten, not octal.
      std::string digits = (negate ? "-" : "") + (hex ? t.text.substr(2) : t.text);
      errno = 0;
      long long i = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
      if (errno == ERANGE) Fail(t.offset, "invalid int literal");
      e->constant = Value::Int(i);
    }
    pos_++;
    return Finish(std::move(e));
  }

  ExprPtr ParsePrimary() {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::Int:
      case Tok::Uint:
      case Tok::Double: return NumberLiteral(false);
      case Tok::String:
      case Tok::Bytes: {
        ExprPtr e = Node(ExprKind::Const, t.offset);
        e->constant = t.type == Tok::String ? Value::String(t.text) : Value::Bytes(t.text);
        pos_++;
        return Finish(std::move(e));
      }
      case Tok::Ident: return ParseIdent(false);
      case Tok::Punct: {
        if (t.text == ".") {
          pos_++;
          if (Peek().type != Tok::Ident) Fail(Peek().offset, "expected an identifier after '.'");
          return ParseIdent(true);
        }
        // Parentheses add recursion depth but no node.
        if (t.text == "(") {
          pos_++;
          ExprPtr e = ParseExpr();
          Expect(")");
          return e;
        }
        if (t.text == "[") {
          int32_t at = t.offset;
          pos_++;
          ExprPtr e = Node(ExprKind::List, at);
          e->args = ParseList("]");
          return Finish(std::move(e));
        }
        if (t.text == "{") {
          int32_t at = t.offset;
          pos_++;
          // Keys and values alternate in args: {a: 1, b: 2} gives a, 1, b, 2.
          ExprPtr e = Node(ExprKind::Map, at);
          while (!IsPunct("}")) {
            e->args.push_back(ParseExpr());
            Expect(":");
            e->args.push_back(ParseExpr());
            if (!Accept(",")) break;
          }
          Expect("}");
          return Finish(std::move(e));
        }
        break;
      }
      default: break;
    }
    // Reached by a stray operator, by the end of input, and by a quoted identifier, which is valid
    // only as a field name.
    Fail(t.offset, fmt::format("unexpected {}", Describe(t)));
  }

  ExprPtr ParseIdent(bool leading_dot) {
    const Token& t = Peek();
    int32_t at = t.offset;
    std::string name = t.text;
    if (name == "in" || IsReserved(name)) Fail(at, fmt::format("reserved identifier: {}", name));
    pos_++;
    // After a leading dot, true, false and null are ordinary names rather than constants.
    if (!leading_dot) {
      if (name == "true" || name == "false") {
        ExprPtr e = Node(ExprKind::Const, at);
        e->constant = Value::Bool(name == "true");
        return Finish(std::move(e));
      }
      if (name == "null") {
        ExprPtr e = Node(ExprKind::Const, at);
        e->constant = Value::Null();
        return Finish(std::move(e));
      }
    }
    if (IsPunct("(")) {
      int32_t call_at = Peek().offset;
      pos_++;
      std::vector<ExprPtr> args = ParseList(")");
      // The dot stays in the name, which also means ".has(a.b)" is an ordinary call and not the
      // macro.
      if (leading_dot) name = "." + name;
      return GlobalCall(std::move(name), call_at, std::move(args));
    }
    ExprPtr e = Node(ExprKind::Ident, at);
    e->name = leading_dot ? "." + name : name;
    return Finish(std::move(e));
  }

  // has(a.b) makes no call node: the select itself is marked test_only and returned. Testing that
  // mark first rejects has(has(a.b)). With any other argument count, has is an ordinary call.
  ExprPtr GlobalCall(std::string name, int32_t at, std::vector<ExprPtr> args) {
    if (name == "has" && args.size() == 1) {
      ExprPtr& a = args[0];
      if (a->kind != ExprKind::Select || a->test_only) Fail(a->offset, "invalid argument to has() macro");
      a->test_only = true;
      return std::move(a);
    }
    return Call(std::move(name), at, std::move(args));
  }

  // A macro is chosen by name and argument count together; any other pairing stays an ordinary
  // call with a target. In the result, args[0] is the range and the rest follow: x.map(i, p, f)
  // gives x, p, f, with i kept in iter_var.
  ExprPtr MemberCall(std::string name, int32_t at, ExprPtr target, std::vector<ExprPtr> args) {
    std::optional<Macro> m;
    if (args.size() == 2) {
      if (name == "all") m = Macro::All;
      else if (name == "exists") m = Macro::Exists;
      else if (name == "exists_one") m = Macro::ExistsOne;
      else if (name == "map") m = Macro::Map;
      else if (name == "filter") m = Macro::Filter;
    } else if (args.size() == 3 && name == "map") {
      m = Macro::MapFilter;
    }
    if (!m) return Call(std::move(name), at, std::move(args), std::move(target));
    // The loop variable must be a bare name, so a.b, .a and true are refused.
    if (args[0]->kind != ExprKind::Ident || args[0]->name.starts_with(".")) {
      Fail(args[0]->offset, "argument is not an identifier");
    }
    ExprPtr e = Node(ExprKind::Comprehension, at);
    e->macro = *m;
    e->iter_var = args[0]->name;
    e->args.push_back(std::move(target));
    for (size_t k = 1; k < args.size(); k++) e->args.push_back(std::move(args[k]));
    return Finish(std::move(e));
  }

  std::string_view src_;
  std::vector<Token> toks_;
  const ParseOptions& opt_;
  size_t pos_ = 0;
  int depth_ = 0;
  int64_t next_id_ = 0;
  // Indexed by node id; 0 marks an id that has not been finished.
  std::vector<int> height_;
};

}  // namespace

base::Result<ParsedExpr> Parse(std::string_view text, const ParseOptions& options) {
  // Checked first because the lexer and Location both step through the text by decoded characters.
  if (!base::ValidUTF8(text)) return base::Failf("<input>:1:1: expression is not valid UTF-8");
  size_t points = 0;
  for (size_t i = 0; i < text.size(); points++) {
    i += base::DecodeRune(text, i).second;
    // Stops counting soon after the limit is passed, so a huge text is not scanned to its end.
    // That is why the message says "more than" and gives no exact size.
    if (points > options.max_code_points) break;
  }
  if (points > options.max_code_points) {
    return base::Failf("<input>:1:1: expression code point size exceeds limit: size: more than {}, limit {}",
                       options.max_code_points, options.max_code_points);
  }
  try {
    // Lexing finishes before parsing starts, so for "a b #" the bad character is reported, not the
    // misplaced b.
    std::vector<Token> toks = Lexer(text).All();
    Parser p(text, std::move(toks), options);
    ParsedExpr out;
    out.root = p.Run();
    out.next_id = p.NextId();
    out.source = std::string(text);
    return out;
  } catch (const SyntaxError& e) {
    // Offsets become line and column only here, where the source text is at hand. Other exception
    // types are not caught.
    return base::Fail(base::Error(Location(text, e.offset) + e.message));
  }
}

}  // namespace murvo::gateway::cel
