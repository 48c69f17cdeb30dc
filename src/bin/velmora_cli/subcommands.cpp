/*
 * Turns the compile-time subcommand table into run-time grammar and back into typed commands. On
 * the way in, one template instance per table index builds each grammar entry; on the way out, the
 * matched name picks an index, and a function table leads to the instance that knows the record
 * type.
 */
#include "bin/velmora_cli/subcommands.hpp"

#include <utility>

namespace velmora::cli {

namespace {

// "scene_start|scene_stop" gives two strings, and an empty list gives none.
std::vector<std::string> split_aliases(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto bar = list.find('|');
    out.emplace_back(list.substr(0, bar));
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  return out;
}

template <std::size_t I>
CommandDef build_entry() {
  using R = std::variant_alternative_t<I, ClientCommand::Variant>;
  const SubcommandInfo& info = kSubcommands[I];
  CommandDef entry = define_args<R>(CommandDef::named(std::string(info.name)));
  entry.about = std::string(info.about);
  entry.aliases = split_aliases(info.aliases);
  return entry;
}

// The comma fold runs left to right, so entries keep the table order.
template <std::size_t... I>
void append_entries(CommandDef& cmd, std::index_sequence<I...>) {
  (cmd.subcommands.push_back(build_entry<I>()), ...);
}

using ExtractFn = std::variant<ClientCommand, RawError> (*)(ParseResult&);

template <std::size_t I>
std::variant<ClientCommand, RawError> extract_entry(ParseResult& sub) {
  using R = std::variant_alternative_t<I, ClientCommand::Variant>;
  auto rec = extract_args<R>(sub);
  if (auto* e = std::get_if<RawError>(&rec)) return std::move(*e);
  // Built by index and not by type, because several subcommands share a record: PlayArgs alone
  // would not tell play from loop.
  return ClientCommand{ClientCommand::Variant(std::in_place_index<I>, std::move(std::get<0>(rec)))};
}

template <std::size_t... I>
constexpr std::array<ExtractFn, sizeof...(I)> make_extractors(std::index_sequence<I...>) {
  return {&extract_entry<I>...};
}

// Lets an index known only at run time reach a template that needs it at compile time.
constexpr auto kExtractors = make_extractors(std::make_index_sequence<kSubcommandCount>{});

}  // namespace

CommandDef define_subcommands(CommandDef cmd) {
  cmd.subcommands.reserve(cmd.subcommands.size() + kSubcommandCount);
  append_entries(cmd, std::make_index_sequence<kSubcommandCount>{});
  cmd.allow_hyphen_values = true;
  cmd.allow_negative_numbers = true;
  return cmd;
}

std::variant<ClientCommand, RawError> extract_client_command(ParseResult& result) {
  auto sub = result.take_sub();
  if (!sub) return RawError{ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  // Only primary names are compared, so the parse result must carry the primary name even when an
  // alias was typed.
  for (std::size_t i = 0; i < kSubcommandCount; ++i)
    if (kSubcommands[i].name == sub->name) return kExtractors[i](*sub);
  return RawError{ParseErrorKind::InvalidSubcommand, "the subcommand '" + sub->name + "' wasn't recognized"};
}

nlohmann::json describe_client_command(const ClientCommand& command) {
  nlohmann::json args = std::visit([](const auto& record) { return describe_args(record); }, command.value);
  return nlohmann::json{{"subcommand", std::string(subcommand_name(command.sub()))}, {"args", std::move(args)}};
}

}  // namespace velmora::cli
