/*
 * Defines one settings object at namespace scope, alive until the program exits.
 */
#include "search/search_settings.h"

search_settings_record search_settings;
