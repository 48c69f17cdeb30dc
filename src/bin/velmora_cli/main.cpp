// velmora_cli: the engine's command-line client.
#include "bin/velmora_cli/run.hpp"

#if __has_include("bin/velmora_cli/client_api.hpp")
#include "bin/velmora_cli/client_api.hpp"
#define VELMORA_CLI_HAS_GRAMMAR 1
#endif

#include <iostream>

int main(int argc, char** argv) {
  velmora::cli::ClientHooks hooks;
#ifdef VELMORA_CLI_HAS_GRAMMAR
  hooks = velmora::cli::grammar_hooks();
#else
  hooks.parse_cli = [](int, char**) -> std::variant<velmora::cli::ParsedCli, velmora::cli::CliExit> {
    return velmora::cli::CliExit{2, "Error: this build has no command grammar\n", false};
  };
#endif
  return velmora::cli::client_main(argc, argv, hooks);
}
