#pragma once
// One run of the lookup tool: read the key file, scan it, print the result.
#include <string>

#include "bin/velmora_db/args.hpp"
#include "engine/core/result.hpp"

namespace velmora::db {

// The whole file as text, required to be valid UTF-8. The error text is the
// message to print (without its line feed): "File '{}' not found." when the
// file or a directory on its path does not exist, else
// "Failed to read '{}': {}".
velmora::Result<std::string> read_text_file(const std::string& path);

struct RunOutput {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The run for parsed arguments, with what it prints.
RunOutput run_search(const Args& args);

// The program: parses argv, runs, prints, and gives the exit status.
int search_main(int argc, char** argv);

}  // namespace velmora::db
