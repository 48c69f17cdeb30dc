#pragma once
// The bank subsystem as a whole: the archive reader, the list of loaded
// banks and the replies of the bank actions. Code that needs one part only
// includes that part's header.
#include "engine/loading/bank_archive.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/bank_replies.hpp"
