/*
 * Declares the functions that carry out a bank action on the shared list and describe its outcome
 * as text, so a failure reaches the caller inside the string, not as a Result.
 */
#pragma once
// The reply texts of the bank actions.
#include <string>

#include "engine/loading/bank_list.hpp"

namespace velmora {

std::string cmd_list_banks(const BankList& banks);
std::string cmd_dump_bank_paths(const BankList& banks, const std::string& path);
std::string reply_load_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
std::string reply_reload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
std::string reply_unload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});

}  // namespace velmora
