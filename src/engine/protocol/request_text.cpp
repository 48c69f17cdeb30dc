#include "engine/protocol/request_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

namespace {

// The companions range rewriting adds are texts, so reading one never fails
// and its place among the members read does not matter.
constexpr bool is_text_field(CommandField f) {
  return kCommandFieldKinds[static_cast<std::size_t>(f)] == CommandFieldKind::text;
}
static_assert(is_text_field(CommandField::pan_expr) && is_text_field(CommandField::pitch_expr) &&
                  is_text_field(CommandField::volume_expr) && is_text_field(CommandField::fadein_expr) &&
                  is_text_field(CommandField::repeat_delay_expr),
              "range companions are text fields");

// One member of the request object as the text gave it.
struct Member {
  std::string key;
  std::uint64_t prefix = 0;  // the key's first 8 bytes, big-endian, zero-padded: sorts as the key does
  std::size_t field = kNoCommandField;
  std::string text;      // the value, when it is a string
  nlohmann::json value;  // the value, when it is anything else
  bool is_text = false;
};

// The members in document order; the first few live on the stack, made
// only as they are needed.
class Members {
 public:
  Members() = default;
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() {
    for (std::size_t i = 0; i < std::min(size_, kInline); ++i) at(i).~Member();
  }
  Member& add() {
    ++size_;
    if (size_ <= kInline) return *new (&inline_[(size_ - 1) * sizeof(Member)]) Member;
    return spill_.emplace_back();
  }
  Member& operator[](std::size_t i) { return i < kInline ? at(i) : spill_[i - kInline]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 12;
  Member& at(std::size_t i) { return *std::launder(reinterpret_cast<Member*>(&inline_[i * sizeof(Member)])); }
  alignas(Member) unsigned char inline_[kInline * sizeof(Member)];
  std::vector<Member> spill_;
  std::size_t size_ = 0;
};

// A text value put straight into a text field; false for any other kind,
// which then reads it through the value readers.
inline bool put_text(std::string& member, std::string& s) {
  member = std::move(s);
  return true;
}
inline bool put_text(std::optional<std::string>& member, std::string& s) {
  member = std::move(s);
  return true;
}
template <class M>
bool put_text(M&, std::string&) {
  return false;
}

bool store_text(Command& c, std::size_t field, std::string& s) {
  switch (field) {
#define VELMORA_X(key, kind) \
  case static_cast<std::size_t>(CommandField::key): return put_text(c.key, s);
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
    default: return false;
  }
}

// Reads the members of the object just behind its '{', the closing '}' and
// whatever follows, with the value road's syntax errors.
Result<void> read_members(JsonReader& r, Members& members) {
  auto depth = r.enter();
  if (!depth) return depth;
  r.eat();
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    auto colon = r.object_colon();
    if (!colon) return colon;
    Member& m = members.add();
    m.key.swap(key);
    for (std::size_t i = 0; i < 8; ++i) {
      m.prefix = (m.prefix << 8) | (i < m.key.size() ? static_cast<unsigned char>(m.key[i]) : 0u);
    }
    m.field = command_field_from_key(m.key);
    if (r.skip_ws() == '"') {
      r.eat();
      auto s = r.parse_string(m.text);
      if (!s) return s;
      m.is_text = true;
    } else {
      auto v = r.parse_value();
      if (!v) return Err{v.error()};
      m.value = std::move(*v);
    }
  }
  r.eat();  // '}'
  r.leave();
  return r.end();
}

}  // namespace

Result<Command> command_from_request_value_road(std::string_view text, RangeRng& rng) {
  auto value = parse_json(text);
  if (!value) return Err{value.error()};
  return command_from_value(expand_range_values(std::move(*value), std::nullopt, rng).value);
}

namespace {

// The object request whose '{' is next in `r`, into `c`.
Result<void> fill_from_object(JsonReader& r, RangeRng& rng, Command& c) {
  Members members;
  if (auto read = read_members(r, members); !read) return read;

  // Ascending key order; of equal keys the last given stands last and wins.
  const std::size_t n = members.size();
  std::array<std::uint16_t, 16> small_order;
  std::vector<std::uint16_t> big_order;
  std::uint16_t* order = small_order.data();
  if (n > small_order.size()) {
    big_order.resize(n);
    order = big_order.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint16_t>(i);
  // Keys that differ in their first 8 bytes are ordered by them; a tie (a
  // zero byte of padding meeting one of the key) goes to the whole key.
  std::sort(order, order + n, [&](std::uint16_t a, std::uint16_t b) {
    const Member& x = members[a];
    const Member& y = members[b];
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const int k = x.key.compare(y.key);
    return k != 0 ? k < 0 : a < b;
  });

  std::optional<std::string> failure;  // the first field that failed
  bool have_action = false;
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<std::pair<std::string, std::string>> companions;  // added, in the order they were
  auto present = [&](std::string_view key) {
    for (std::size_t i = 0; i < n; ++i) {
      if (members[i].key == key) return true;
    }
    for (const auto& added : companions) {
      if (added.first == key) return true;
    }
    return false;
  };

  for (std::size_t k = 0; k < n; ++k) {
    Member& m = members[order[k]];
    if (k + 1 < n) {
      const Member& next = members[order[k + 1]];
      if (next.prefix == m.prefix && next.key == m.key) continue;
    }
    // Rewriting runs for every member, even after a failure, so the
    // generator is left as the value road leaves it.
    std::optional<nlohmann::json> rewritten;
    extra.clear();
    if (m.is_text) {
      rewritten = rewrite_member_text(m.text, m.key, m.field, rng, extra);
    } else if (m.value.is_structured()) {
      auto expanded = expand_range_values(std::move(m.value), std::string_view(m.key), rng);
      m.value = std::move(expanded.value);
      for (auto& e : expanded.extra) extra.push_back(std::move(e));
    }
    for (auto& e : extra) {
      if (!present(e.first)) companions.push_back(std::move(e));
    }

    const std::size_t field = m.field;
    if (field == kNoCommandField || failure) continue;
    Result<void> read;
    if (rewritten) {
      read = command_field_from_value(c, field, std::move(*rewritten));
    } else if (m.is_text) {
      if (!store_text(c, field, m.text)) read = command_field_from_value(c, field, nlohmann::json(std::move(m.text)));
    } else {
      read = command_field_from_value(c, field, std::move(m.value));
    }
    if (!read) {
      failure = read.error();
    } else if (field == 0) {
      have_action = true;
    }
  }
  if (failure) return err(std::move(*failure));
  for (auto& [key, value] : companions) {
    const std::size_t field = command_field_from_key(key);
    if (field == kNoCommandField) continue;
    auto read = command_field_from_value(c, field, nlohmann::json(std::move(value)));
    if (!read) return Err{read.error()};
  }
  if (!have_action) return err(missing_field_text("action"));
  return {};
}

// One return of one named result, so the large record is built in place.
Result<Command> command_from_object(JsonReader& r, RangeRng& rng) {
  Result<Command> out{std::in_place};
  if (auto filled = fill_from_object(r, rng, out.value()); !filled) out = Err{filled.error()};
  return out;
}

}  // namespace

Result<Command> command_from_request_text(std::string_view text, RangeRng& rng) {
  JsonReader r(text);
  if (r.skip_ws() != '{') return command_from_request_value_road(text, rng);
  return command_from_object(r, rng);
}

Result<Command> command_from_request_text(std::string_view text) {
  return command_from_request_text(text, thread_range_rng());
}

}  // namespace velmora
