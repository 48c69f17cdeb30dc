#pragma once
// The engine's list of loaded banks: loading, reloading and unloading single
// archives or every .vbank file below a directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/loading/bank_archive.hpp"

namespace velmora {

// The engine's loaded banks, in load order, under one reader-writer lock.
using BankList = RwCell<std::vector<Bank>>;

Result<Unit> load_bank(BankList& banks, const std::string& path, bool announce, const BankLogFn& log = {});
Result<std::uint32_t> reload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
Result<std::size_t> unload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});

struct BankDirLoadResult {
  std::vector<std::string> failures;
  std::size_t loaded = 0;
  std::size_t found = 0;
};
Result<BankDirLoadResult> load_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log = {});
Result<std::size_t> reload_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log = {});

// Appends the .vbank files found below dir, depth first in directory order;
// a directory met twice (through links) is searched once.
Result<Unit> find_bank_files(const std::string& dir, std::vector<std::string>& out);
bool same_bank_path(const std::string& a, const std::string& b);
std::size_t remove_loaded_bank(BankList& banks, const std::string& path);

// True when path names an existing directory (links followed).
bool is_existing_directory(const std::string& path);

}  // namespace velmora
