/*
 * Reads the text as a record with one required field, a map, and fills the result as the cursor
 * moves; a failure at any point returns the error and drops what was read.
 */
#include "engine/protocol/object_file.hpp"

#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"

namespace velmora {

Result<ObjectFile> parse_object_file(std::string_view text) {
  ObjectFile file;
  auto whole = read_whole_text(text, [&](JsonReader& r) {
    std::vector<RecordField> fields = {
        {"options", true, false,
         [&](JsonReader& j) {
           return read_map(j, [&](const std::string& name, JsonReader& m) -> Result<void> {
             auto path = json_string(m);
             if (!path) return Err{path.error()};
             // A name given twice keeps its last path, since read_map lets keys repeat.
             file.options.insert_or_assign(name, std::move(*path));
             return {};
           });
         }},
    };
    return read_record(r, "ObjectFile", fields);
  });
  if (!whole) return Err{whole.error()};
  return file;
}

}  // namespace velmora
