#include "search/search_options.h"
int search_handle_option(int, const char*, const char*) { return 0; }
void search_print_help() {}
