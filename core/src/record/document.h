#pragma once

// A parsed JSON text that keeps what a DOM loses: members in their written order (so a key given
// twice is still visible), and the line and column at which each value ends (so a reader error can
// say where it happened). Records are decoded from this tree, never from nlohmann's DOM.

#include <cstdint>
#include <deque>
#include <memory>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace record {

// 1-based line and column of the last byte read; line 0 means "no position" (a value that did not
// come from text).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// What a key given twice in one object means when a value is read free-form.
enum class DuplicateKeys : std::uint8_t { Refuse, KeepLater };

class Document;

// A cheap handle to one value of a Document.
class NodeRef {
 public:
  NodeRef(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  Position end() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool boolean() const;
  // The literal text of a number, or the decoded content of a string.
  std::string_view text() const;
  // Number of elements of an array, or of members of an object.
  std::uint32_t size() const;

  // Iterates the elements of an array.
  class ElementIterator;
  struct Elements;
  Elements elements() const;

  // Iterates the members of an object, in written order, duplicates included.
  class MemberIterator;
  struct Members;
  Members members() const;

  // The value as a free-form JSON value; a key given twice in any object is an error, or keeps its
  // later value.
  std::expected<nlohmann::json, std::string> to_json(DuplicateKeys duplicates = DuplicateKeys::Refuse) const;

 private:
  friend class Document;
  std::uint32_t next_sibling() const;
  const Document* doc_;
  std::uint32_t index_;
};

// One member of an object: its key, where the key ended, and its value.
struct Member {
  std::string_view key;
  Position key_end;
  NodeRef value;
};

class Document {
 public:
  // Strict JSON text: one value, only white space after it, valid UTF-8, depth at most 128.
  static std::expected<Document, std::string> parse(std::string_view text);
  // Builds the tree from an already parsed value; its nodes carry no positions.
  static Document from_json(const nlohmann::json& value);

  NodeRef root() const { return NodeRef(this, 0); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  Document() = default;
  friend class NodeRef;
  friend class Parser;
  friend class JsonBuilder;

  struct Node {
    Kind kind;
    bool boolean = false;
    std::uint32_t count = 0;    // elements or members
    std::uint32_t subtree = 1;  // nodes in this subtree, itself included
    Position end{};
    std::string_view text{};
  };
  // Object members are stored as a key node (Kind::String) followed by the value's subtree.
  std::vector<Node> nodes_;
  // The text, kept so that strings without escapes can point into it; held by pointer so that
  // moving the document never moves the bytes.
  std::unique_ptr<std::string> source_;
  std::deque<std::string> strings_;  // strings that needed unescaping, and keys of from_json
};

class NodeRef::ElementIterator {
 public:
  ElementIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  NodeRef operator*() const { return NodeRef(doc_, index_); }
  ElementIterator& operator++() {
    index_ = NodeRef(doc_, index_).next_sibling();
    return *this;
  }
  bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

 private:
  const Document* doc_;
  std::uint32_t index_;
};

struct NodeRef::Elements {
  ElementIterator first, last;
  ElementIterator begin() const { return first; }
  ElementIterator end() const { return last; }
};

class NodeRef::MemberIterator {
 public:
  MemberIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  record::Member operator*() const;
  MemberIterator& operator++() {
    index_ = NodeRef(doc_, index_ + 1).next_sibling();
    return *this;
  }
  bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

 private:
  const Document* doc_;
  std::uint32_t index_;  // the key node
};

struct NodeRef::Members {
  MemberIterator first, last;
  MemberIterator begin() const { return first; }
  MemberIterator end() const { return last; }
};

inline Kind NodeRef::kind() const { return doc_->nodes_[index_].kind; }
inline Position NodeRef::end() const { return doc_->nodes_[index_].end; }
inline bool NodeRef::boolean() const { return doc_->nodes_[index_].boolean; }
inline std::string_view NodeRef::text() const { return doc_->nodes_[index_].text; }
inline std::uint32_t NodeRef::size() const { return doc_->nodes_[index_].count; }
inline std::uint32_t NodeRef::next_sibling() const { return index_ + doc_->nodes_[index_].subtree; }

inline NodeRef::Elements NodeRef::elements() const {
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, next_sibling())};
}

inline NodeRef::Members NodeRef::members() const {
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, next_sibling())};
}

inline Member NodeRef::MemberIterator::operator*() const {
  const auto& key = doc_->nodes_[index_];
  return {key.text, key.end, NodeRef(doc_, index_ + 1)};
}

}  // namespace record
