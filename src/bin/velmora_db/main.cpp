/*
 * Hands the command line to search_main, whose result becomes the exit status.
 */
#include "bin/velmora_db/search.hpp"

int main(int argc, char** argv) { return velmora::db::search_main(argc, argv); }
