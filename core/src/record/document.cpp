/*
 * Parses strict JSON text into a flat, pre-order vector of nodes owned by a Document, builds the
 * same layout from an nlohmann value, and turns nodes back into nlohmann values. The Parser walks
 * the document's own copy of the text with one cursor. It pushes each node before its children and
 * calls finish afterwards to record the end position and subtree size, so a node's next sibling
 * sits at its index plus its subtree. Unescaped strings stay views into that copy, escaped ones
 * are decoded into the document's string deque, and every error carries the line and column of the
 * last byte read.
 */
#include "record/document.h"

#include <charconv>

#include <fmt/format.h>

#include "record/error.h"
#include "util/utf8.h"

namespace record {

namespace {

// value passes depth + 1 to array and object, so the outermost container is depth 1: 128 nested
// containers are accepted and the 129th fails.
constexpr int max_depth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes one code point as UTF-8 in one to four bytes, e.g. 0xE9 becomes 0xC3 0xA9; lone
// surrogates are refused before this is called.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A literal too large for a double. Literals too small for one are fine: they read as zero.
bool overflows_double(std::string_view literal) {
  double value;
  // from_chars reports result_out_of_range both when a literal is too large and when it is too
  // small, so the second test keeps tiny literals from counting as overflow.
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  return ec == std::errc::result_out_of_range && !is_below_double_range(literal);
}

}  // namespace

// Recursive-descent reader over the document's own copy of the text.
class Parser {
 public:
  // text_ views the heap string behind source_, so it and every string view taken from it stay
  // valid when the Document is later moved out of parse.
  explicit Parser(Document& doc) : doc_(doc), text_(*doc.source_) {}

  std::expected<void, std::string> run() {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    if (auto r = value(0); !r) return r;
    skip_space();
    // The offending byte is consumed first so the reported column points at it rather than at the
    // byte before.
    if (!at_end()) {
      advance();
      return fail("trailing characters");
    }
    return {};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Consumes one byte, keeping the line and column of the last byte read.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skip_space() {
    while (!at_end() && is_json_space(peek())) advance();
  }

  Position here() const { return {line_, column_}; }

  std::unexpected<std::string> fail(std::string_view message) const {
    return std::unexpected(with_position(message, here()));
  }

  // The parent is pushed before its children, giving it its pre-order slot; callers keep the
  // index, not a reference, because later pushes can reallocate nodes_.
  std::uint32_t push(Kind kind) {
    doc_.nodes_.push_back(Document::Node{.kind = kind});
    return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
  }

  // Everything pushed since index belongs to this subtree: for "[1,2]" the array is at 0 and the
  // numbers at 1 and 2, so the array's subtree is 3.
  void finish(std::uint32_t index) {
    auto& node = doc_.nodes_[index];
    node.end = here();
    node.subtree = static_cast<std::uint32_t>(doc_.nodes_.size()) - index;
  }

  // Bytes are consumed while they match, so a failure reports the position of the last matching
  // byte.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end() || peek() != c) return false;
      advance();
    }
    return true;
  }

  std::expected<void, std::string> value(int depth) {
    // Every caller checks at_end before calling, so peek always has a byte here.
    switch (peek()) {
      case 'n': {
        const auto index = push(Kind::Null);
        if (!literal("null")) return fail("expected ident");
        finish(index);
        return {};
      }
      case 't':
      case 'f': {
        const bool truth = peek() == 't';
        const auto index = push(Kind::Bool);
        doc_.nodes_[index].boolean = truth;
        if (!literal(truth ? "true" : "false")) return fail("expected ident");
        finish(index);
        return {};
      }
      case '"': {
        const auto index = push(Kind::String);
        auto text = string();
        if (!text) return std::unexpected(text.error());
        doc_.nodes_[index].text = *text;
        finish(index);
        return {};
      }
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        // Any other byte is consumed so the "expected value" error points at it.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        advance();
        return fail("expected value");
    }
  }

  // Follows the JSON number grammar: optional minus, a lone 0 or digits without a leading zero, an
  // optional fraction and exponent each needing a digit. "01", "-" and "1." all fail. The node
  // keeps the literal as written and conversion is left to number_to_json.
  std::expected<void, std::string> number() {
    const auto index = push(Kind::Number);
    const std::size_t start = pos_;
    const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') advance();
    if (!digit()) return fail("invalid number");
    if (peek() == '0') {
      advance();
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return fail("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return fail("invalid number");
      while (digit()) advance();
    }
    const auto literal = text_.substr(start, pos_ - start);
    // For example "1e400" is refused here, while "1e-400" passes.
    if (overflows_double(literal)) return fail("number out of range");
    doc_.nodes_[index].text = literal;
    finish(index);
    return {};
  }

  // Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9, accumulating most
  // significant digit first.
  std::expected<std::uint32_t, std::string> hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      advance();
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // Reads a string starting at its opening quote. Strings without escapes stay views into the
  // source text; others are decoded into the document's string store.
  std::expected<std::string_view, std::string> string() {
    advance();  // opening quote
    const std::size_t start = pos_;
    std::string* decoded = nullptr;
    std::size_t copied_up_to = start;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        std::string_view result;
        if (decoded == nullptr) {
          result = text_.substr(start, pos_ - start);
        } else {
          decoded->append(text_.substr(copied_up_to, pos_ - copied_up_to));
          result = *decoded;
        }
        advance();
        return result;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        // A deque keeps earlier strings in place when it grows, so views already stored in earlier
        // nodes stay valid.
        if (decoded == nullptr) decoded = &doc_.strings_.emplace_back();
        decoded->append(text_.substr(copied_up_to, pos_ - copied_up_to));
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        const char escape = peek();
        advance();
        switch (escape) {
          case '"': decoded->push_back('"'); break;
          case '\\': decoded->push_back('\\'); break;
          case '/': decoded->push_back('/'); break;
          case 'b': decoded->push_back('\b'); break;
          case 'f': decoded->push_back('\f'); break;
          case 'n': decoded->push_back('\n'); break;
          case 'r': decoded->push_back('\r'); break;
          case 't': decoded->push_back('\t'); break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::unexpected(unit.error());
            std::uint32_t cp = *unit;
            // A unit from DC00 to DFFF can only follow a high unit, so on its own it is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!literal("\\u")) return fail("unexpected end of hex escape");
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(*decoded, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        // Raw copying resumes after the escape just decoded.
        copied_up_to = pos_;
        continue;
      }
      // A whole UTF-8 sequence is stepped over at once, so the column counts bytes, not
      // characters; a length of zero is treated as invalid input.
      const std::size_t length = util::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) {
        advance();
        return fail("invalid unicode code point");
      }
      for (std::size_t i = 0; i < length; ++i) advance();
    }
  }

  std::expected<void, std::string> array(int depth) {
    // The depth is checked before anything is pushed or consumed.
    if (depth > max_depth) return fail("recursion limit exceeded");
    const auto index = push(Kind::Array);
    advance();
    skip_space();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      finish(index);
      return {};
    }
    std::uint32_t count = 0;
    while (true) {
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (auto r = value(depth); !r) return r;
      ++count;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = peek();
      advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
      skip_space();
      // After a comma another element must follow, so "[1,]" fails here instead of at value.
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
    // The element count is known only after the loop, which is why it is stored now and not at
    // push time.
    doc_.nodes_[index].count = count;
    finish(index);
    return {};
  }

  std::expected<void, std::string> object(int depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    const auto index = push(Kind::Object);
    advance();
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      finish(index);
      return {};
    }
    std::uint32_t count = 0;
    while (true) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      // Each key becomes a String node placed directly before its value's subtree, the layout
      // MemberIterator depends on; its end position becomes the member's key_end.
      const auto key_index = push(Kind::String);
      auto key = string();
      if (!key) return std::unexpected(key.error());
      doc_.nodes_[key_index].text = *key;
      finish(key_index);
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_space();
      if (at_end()) return fail("EOF while parsing a value");
      if (auto r = value(depth); !r) return r;
      ++count;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      const char c = peek();
      advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_space();
      if (!at_end() && peek() == '}') return fail("trailing comma");
    }
    doc_.nodes_[index].count = count;
    finish(index);
    return {};
  }

  Document& doc_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
};

// The text is copied into the document so that string views outlive the caller's buffer. The
// reserve is only a capacity hint of one node per eight bytes plus four, and on any error the
// partly built document is dropped.
std::expected<Document, std::string> Document::parse(std::string_view text) {
  Document doc;
  doc.source_ = std::make_unique<std::string>(text);
  doc.nodes_.reserve(text.size() / 8 + 4);
  Parser parser(doc);
  if (auto r = parser.run(); !r) return std::unexpected(r.error());
  return doc;
}

// Turns an nlohmann value into nodes without positions.
class JsonBuilder {
 public:
  explicit JsonBuilder(Document& doc) : doc_(doc) {}

  void add(const nlohmann::json& value) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    // The node starts as Null, so discarded and binary values stay null.
    doc_.nodes_.push_back(Document::Node{.kind = Kind::Null});
    switch (value.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        break;
      case nlohmann::json::value_t::boolean:
        doc_.nodes_[index].kind = Kind::Bool;
        doc_.nodes_[index].boolean = value.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        doc_.nodes_[index].kind = Kind::Number;
        // Numbers keep nlohmann's dump text, so NodeRef::text and number_to_json treat them like
        // parsed literals; keep copies every text into strings_, since source_ stays empty.
        doc_.nodes_[index].text = keep(value.dump());
        break;
      case nlohmann::json::value_t::string:
        doc_.nodes_[index].kind = Kind::String;
        doc_.nodes_[index].text = keep(value.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        break;
      case nlohmann::json::value_t::array:
        doc_.nodes_[index].kind = Kind::Array;
        doc_.nodes_[index].count = static_cast<std::uint32_t>(value.size());
        for (const auto& element : value) add(element);
        break;
      case nlohmann::json::value_t::object:
        doc_.nodes_[index].kind = Kind::Object;
        doc_.nodes_[index].count = static_cast<std::uint32_t>(value.size());
        // nlohmann::json keeps object members in sorted key order, so the built members come out
        // sorted and never repeat a key.
        for (const auto& [key, member] : value.items()) {
          doc_.nodes_.push_back(Document::Node{.kind = Kind::String, .text = keep(key)});
          add(member);
        }
        break;
    }
    doc_.nodes_[index].subtree = static_cast<std::uint32_t>(doc_.nodes_.size()) - index;
  }

 private:
  std::string_view keep(std::string text) { return doc_.strings_.emplace_back(std::move(text)); }
  Document& doc_;
};

// source_ is given an empty string so that it is never null, even though no node points into it.
Document Document::from_json(const nlohmann::json& value) {
  Document doc;
  doc.source_ = std::make_unique<std::string>();
  JsonBuilder(doc).add(value);
  return doc;
}

// Turns the nodes back into a nlohmann value, element by element and member by member.
std::expected<nlohmann::json, std::string> NodeRef::to_json(DuplicateKeys duplicates) const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean();
    case Kind::Number:
      return number_to_json(text());
    case Kind::String:
      return std::string(text());
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (NodeRef element : elements()) {
        auto value = element.to_json(duplicates);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& member : members()) {
        // Repetition is checked before the value is converted, so the error names the repeated key
        // at its own position. With KeepLater the assignment below overwrites, so the later value
        // wins.
        const bool repeated = out.contains(member.key);
        if (repeated && duplicates == DuplicateKeys::Refuse) {
          return std::unexpected(with_position(fmt::format("duplicate key `{}`", member.key), member.key_end));
        }
        auto value = member.value.to_json(duplicates);
        if (!value) return value;
        out[std::string(member.key)] = std::move(*value);
      }
      return out;
    }
  }
  // Reached only for a Kind value outside the six enumerators handled above.
  return nullptr;
}

}  // namespace record
