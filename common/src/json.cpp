/*
 * Parses JSON under limits on depth and member names, and writes it back without throwing on
 * invalid UTF-8. parse_bounded feeds the text to nlohmann's SAX parser through a CountingIterator,
 * and the events drive a BoundedBuilder that assembles the document. Iterator and builder share
 * one byte counter, so a refusal made by the builder can name its position. A handler that returns
 * false stops the parse, and the recorded Fault and offset then become the error text.
 */
#include "common/json.hpp"

#include <iterator>
#include <set>
#include <vector>

namespace tw {
namespace {

// Iterator over the input that remembers how far the parser has read, so that refusals raised from
// the SAX handler (depth, duplicate names) can name a byte offset like syntax errors do.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // The counter lives outside the iterator because the parser works on copies; whichever copy
    // advances updates the same total.
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

enum class Fault { none, syntax, trailing, depth, duplicate_key };

// Builds the document itself (rather than through nlohmann's DOM parser) so that depth and member
// names are checked before anything deeper is allocated.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedBuilder(JsonLimits limits, const std::size_t* consumed) : limits_(limits), consumed_(consumed) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // Inside a dropped container names are neither stored nor checked for duplicates.
    if (dropped_ > 0) return true;
    Level& level = levels_.back();
    if (limits_.reject_duplicate_keys && !level.names.insert(k).second) {
      return refuse(Fault::duplicate_key);
    }
    // Without the general check, just the listed names of the outermost object must be unique; one
    // open level means the key belongs to the root.
    if (!limits_.reject_duplicate_keys && levels_.size() == 1 && is_unique_root_member(k) &&
        !level.names.insert(k).second) {
      return refuse(Fault::duplicate_key);
    }
    // A repeated name, when allowed, keeps its first position and takes the last value.
    target_ = &(*level.node)[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (fault_ == Fault::none) {
      // An error after the root value was completed means extra text: in "1 2" the 1 sets done_,
      // so the 2 is reported as trailing rather than as a syntax error.
      fault_ = done_ ? Fault::trailing : Fault::syntax;
      offset_ = position;
    }
    return false;
  }

  Fault fault() const { return fault_; }
  std::size_t offset() const { return offset_; }
  J take() { return std::move(root_); }

 private:
  struct Level {
    // Stays valid while the level is open, since the parent container is not changed until this
    // one closes.
    J* node;
    std::set<string_t> names;
  };

  bool is_unique_root_member(const string_t& k) const {
    for (std::string_view name : limits_.unique_root_members)
      if (name == k) return true;
    return false;
  }

  // Finds where the next value goes: the root, a new last element of the open array, or the member
  // that key() selected just before.
  J* slot() {
    if (levels_.empty()) return &root_;
    J* node = levels_.back().node;
    if (node->is_array()) {
      node->push_back(J());
      return &node->back();
    }
    return target_;
  }

  bool put(J&& v) {
    if (dropped_ > 0) return true;
    J* s = slot();
    *s = std::move(v);
    if (levels_.empty()) done_ = true;
    return true;
  }

  bool open(J&& container) {
    // Dropped containers count too. With max_depth 3, three open containers make 3 >= 3, so a
    // fourth is refused before it is allocated.
    if (levels_.size() + dropped_ >= limits_.max_depth) return refuse(Fault::depth);
    if (dropped_ > 0 || levels_.size() >= limits_.keep_depth) {
      // The outermost dropped container leaves a null in its place; those nested in it are merely
      // counted. With keep_depth 2, [[[[]]]] becomes [[null]].
      if (dropped_++ == 0) *slot() = J(nullptr);
      return true;
    }
    J* s = slot();
    *s = std::move(container);
    levels_.push_back(Level{s, {}});
    return true;
  }

  bool close() {
    if (dropped_ > 0) {
      // Applies when the root itself was dropped (keep_depth 0): no level was ever pushed, so the
      // document ends when the count returns to zero.
      if (--dropped_ == 0 && levels_.empty()) done_ = true;
      return true;
    }
    levels_.pop_back();
    if (levels_.empty()) done_ = true;
    return true;
  }

  bool refuse(Fault f) {
    fault_ = f;
    // The bytes read so far, which puts the offset just past the token that caused the refusal.
    offset_ = consumed_ != nullptr ? *consumed_ : 0;
    return false;
  }

  JsonLimits limits_;
  const std::size_t* consumed_;
  J root_;
  J* target_ = nullptr;
  std::vector<Level> levels_;
  std::size_t dropped_ = 0;  // containers open below the kept depth
  bool done_ = false;
  Fault fault_ = Fault::none;
  std::size_t offset_ = 0;
};

std::string fault_text(Fault f, std::size_t offset, const JsonLimits& limits) {
  const std::string at = "第 " + std::to_string(offset) + " 字节处";
  switch (f) {
    case Fault::trailing:
      return "JSON 解析失败：" + at + "在值之后还有多余内容";
    case Fault::depth:
      return "JSON 解析失败：" + at + "嵌套超过 " + std::to_string(limits.max_depth) + " 层";
    case Fault::duplicate_key:
      return "JSON 解析失败：" + at + "对象成员名重复";
    case Fault::syntax:
    case Fault::none:
      break;
  }
  return "JSON 解析失败：" + at + "语法错误";
}

template <class J>
Result<J> parse_bounded(std::string_view text, JsonLimits limits) {
  std::size_t consumed = 0;
  BoundedBuilder<J> builder(limits, &consumed);
  bool ok = false;
  try {
    CountingIterator first(text.data(), text.data(), &consumed);
    // The end marker gets no counter, as it is compared against and does not measure progress.
    CountingIterator last(text.data() + text.size(), text.data(), nullptr);
    ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return fail("JSON 解析失败：内存不足");
  } catch (const std::exception&) {
    // nlohmann's messages quote the input, so only the offset we know is reported.
    return fail(fault_text(Fault::syntax, consumed, limits));
  }
  if (!ok || builder.fault() != Fault::none) {
    // A parse that fails without a recorded fault is reported as a syntax error.
    const Fault f = builder.fault() == Fault::none ? Fault::syntax : builder.fault();
    return fail(fault_text(f, builder.offset(), limits));
  }
  return builder.take();
}

template <class J>
std::string dump_safely(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation failure is left once invalid UTF-8 is replaced.
    return "null";
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonLimits limits) { return parse_bounded<Json>(text, limits); }

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonLimits limits) {
  return parse_bounded<OrderedJson>(text, limits);
}

std::string dump_json(const Json& value, int indent) { return dump_safely(value, indent); }
std::string dump_json(const OrderedJson& value, int indent) { return dump_safely(value, indent); }

void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Printable ASCII other than the quote and backslash needs no escaping, so such text is copied
    // between quotes without building a Json value. Anything else, including valid non-ASCII text,
    // goes through dump below.
    plain = plain && u >= 0x20 && u < 0x80 && ch != '"' && ch != '\\';
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A member whose value is null gives a non-null pointer to that null; nullptr means the name is
// absent or the value is not an object. The pointer refers into object and must not outlive it.
const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace tw
