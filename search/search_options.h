// The search's share of the options: its handler and its help lines.
#pragma once

// Handles the search's codes; returns 0 without effect for any other code.
int search_handle_option(int code, const char* argument, const char* source);
void search_print_help();
