#include "driver/options.h"
const struct option option_table[] = {{nullptr, 0, nullptr, 0}};
const char short_options[] = "";
int handle_option(int, const char*, const char*) { return 0; }
int settings_read(int, char**) { return -1; }
int config_file_read(FILE*, const char*) { return -1; }
int command_line_read(int, char**) { return -1; }
void print_help() {}
