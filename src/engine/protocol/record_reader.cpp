/*
 * Walks JSON through one shared cursor and hands each value to a callback, which must consume
 * exactly that value before the walk goes on. read_record accepts either bracket and matches
 * values to the caller's field table, by key or by place; read_list and read_map accept one
 * bracket and leave the contents to the callback. The first failure ends the walk and is returned.
 */
#include "engine/protocol/record_reader.hpp"

namespace velmora {

std::string sequence_expectation(std::string_view record, std::size_t fields) {
  std::string s = "struct ";
  s += record;
  s += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
  return s;
}

namespace {

Result<void> read_object_form(JsonReader& r, std::string_view record, std::vector<RecordField>& fields) {
  std::vector<bool> given(fields.size(), false);
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    // fields.size() stands for an unknown key.
    std::size_t found = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        found = i;
        break;
      }
    }
    // Tested before the colon and value are read, so a repeat is reported at the key. Unknown keys
    // are not tracked and may repeat.
    if (found < fields.size() && given[found]) return r.error(duplicate_field_text(key));
    auto colon = r.object_colon();
    if (!colon) return colon;
    if (found == fields.size()) {
      auto skipped = r.skip_value();
      if (!skipped) return skipped;
      continue;
    }
    auto value = fields[found].read(r);
    if (!value) return value;
    given[found] = true;
  }
  // Runs in table order, so with several keys missing the first one in the table is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !given[i]) return r.error(missing_field_text(fields[i].key));
  }
  return {};
}

Result<void> read_sequence_form(JsonReader& r, std::string_view record, std::vector<RecordField>& fields) {
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element(first);
    if (!more) return Err{more.error()};
    if (!*more) {
      // The length reported is the place of the first field that must be present, which can exceed
      // the number of elements read: given one of three, with only the second free to be left off,
      // it is 2.
      for (std::size_t k = i; k < fields.size(); ++k) {
        if (!fields[k].may_leave_off) {
          return r.error(invalid_length_text(k, sequence_expectation(record, fields.size())));
        }
      }
      return {};
    }
    auto value = fields[i].read(r);
    if (!value) return value;
  }
  // The closing bracket is still unread; end_seq in read_record deals with it and with surplus
  // elements.
  return {};
}

// Opens the array or object (`open` is '[' or '{') at the reader's position
// (white space first); `expected` names it in the type error.
Result<void> open_container(JsonReader& r, int open, std::string_view expected) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != open) return r.invalid_type(expected);
  // On success the caller owes the matching eat and leave for the closing bracket.
  auto depth = r.enter();
  if (!depth) return depth;
  r.eat();
  return {};
}

}  // namespace

Result<void> read_record(JsonReader& r, std::string_view record, std::vector<RecordField>& fields) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != '{' && c != '[') return r.invalid_type("struct " + std::string(record));
  auto depth = r.enter();
  if (!depth) return depth;
  r.eat();
  auto body = c == '{' ? read_object_form(r, record, fields) : read_sequence_form(r, record, fields);
  // Undoes enter even when the body failed; the body's error is returned before the closing
  // bracket is looked at.
  r.leave();
  if (!body) return body;
  return c == '{' ? r.end_map() : r.end_seq();
}

Result<void> read_list(JsonReader& r, const std::function<Result<void>(JsonReader&)>& element) {
  auto opened = open_container(r, '[', "a sequence");
  if (!opened) return opened;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return Err{more.error()};
    if (!*more) break;
    auto e = element(r);
    if (!e) return e;
  }
  // next_element stopped in front of the closing bracket, so it is consumed here.
  r.eat();
  r.leave();
  return {};
}

// One of the reader's three object walks (records here, a request's members
// in request_text, a command's fields in command_text). Their loops look
// alike but each keeps what it reads differently; one walk with a callback
// would put an indirect call on every key of the request road.
Result<void> read_map(JsonReader& r, const std::function<Result<void>(const std::string&, JsonReader&)>& member) {
  auto opened = open_container(r, '{', "a map");
  if (!opened) return opened;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    auto colon = r.object_colon();
    if (!colon) return colon;
    // Repeated keys reach the callback each time, which decides whether the first or last counts.
    auto m = member(key, r);
    if (!m) return m;
  }
  r.eat();
  r.leave();
  return {};
}

Result<void> read_whole_text(std::string_view text, const std::function<Result<void>(JsonReader&)>& body) {
  JsonReader r(text);
  auto b = body(r);
  if (!b) return b;
  return r.end();
}

}  // namespace velmora
