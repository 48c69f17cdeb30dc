/*
 * Turns manifest text into entries: parse_gain_manifest gives the whole text to a list reader that
 * takes read_gain_manifest_entry as its element reader. A failure comes back as an error in place
 * of a list, so entries read before it are dropped.
 */
#include "engine/protocol/gain_manifest_entry.hpp"

#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"

namespace velmora {

Result<GainManifestEntry> read_gain_manifest_entry(JsonReader& r) {
  GainManifestEntry e;
  // The setters hold `e` by reference, so the table must not outlive it. Row order is also the
  // order of the five-element array form.
  std::vector<RecordField> fields = {
      {"file", true, false, [&](JsonReader& j) { return into(e.file, json_string(j)); }},
      {"gain_db", true, false, [&](JsonReader& j) { return into(e.gain_db, json_opt_f32(j)); }},
      {"peak_db", true, false, [&](JsonReader& j) { return into(e.peak_db, json_opt_f32(j)); }},
      {"rms_db", true, false, [&](JsonReader& j) { return into(e.rms_db, json_opt_f32(j)); }},
      {"lufs", false, false, [&](JsonReader& j) { return into(e.lufs, json_opt_f32(j)); }},
  };
  auto rec = read_record(r, "GainManifestEntry", fields);
  if (!rec) return Err{rec.error()};
  return e;
}

Result<std::vector<GainManifestEntry>> parse_gain_manifest(std::string_view text) {
  std::vector<GainManifestEntry> entries;
  auto whole = read_whole_text(
      text, [&](JsonReader& r) { return into(entries, read_list_of<GainManifestEntry>(r, read_gain_manifest_entry)); });
  if (!whole) return Err{whole.error()};
  return entries;
}

}  // namespace velmora
