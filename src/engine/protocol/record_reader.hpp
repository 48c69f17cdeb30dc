#pragma once
// The shared rules of the engine's JSON record readers, over JSON text: a
// record is a JSON object (keys matched exactly, unknown keys skipped with
// their whole value, a known key twice is "duplicate field `{}`", the first
// missing required key is "missing field `{}`") or a JSON array (fields by
// position; a missing element of a field that may not be left off is
// "invalid length {}, expected struct X with N elements"; after the last
// field the array must close). Any other value is
// "invalid type: {}, expected struct X".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

struct RecordField {
  std::string_view key;
  bool required = false;                          // object form: must be given
  bool may_leave_off = false;                     // sequence form: may be missing at the end
  std::function<Result<void>(JsonReader&)> read;  // reads the value at the cursor
};

// Moves a successful result into `out` (a record's member, usually); a
// failure is passed on and `out` is left as it was.
template <class T, class R>
Result<void> into(T& out, R&& result) {
  if (!result) return Err{result.error()};
  out = std::move(*result);
  return {};
}

// "struct {name} with {n} element(s)".
std::string sequence_expectation(std::string_view record, std::size_t fields);

// Reads one record at the reader's position (white space first).
Result<void> read_record(JsonReader& r, std::string_view record, std::vector<RecordField>& fields);

// Reads a JSON array at the cursor, calling `element` for each element.
Result<void> read_list(JsonReader& r, const std::function<Result<void>(JsonReader&)>& element);

// Reads a JSON array at the cursor whose elements are each read by `one`.
template <class T>
Result<std::vector<T>> read_list_of(JsonReader& r, Result<T> (*one)(JsonReader&)) {
  std::vector<T> out;
  auto list = read_list(r, [&](JsonReader& j) -> Result<void> {
    auto e = one(j);
    if (!e) return Err{e.error()};
    out.push_back(std::move(*e));
    return {};
  });
  if (!list) return Err{list.error()};
  return out;
}

// Reads a JSON object at the cursor, calling `member` with each key (the
// cursor then stands at its value); anything else fails with "a map".
Result<void> read_map(JsonReader& r, const std::function<Result<void>(const std::string&, JsonReader&)>& member);

// A whole text holding one value read by `body`; only white space may follow.
Result<void> read_whole_text(std::string_view text, const std::function<Result<void>(JsonReader&)>& body);

}  // namespace velmora
