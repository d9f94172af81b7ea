/*
 * Assigns freshly constructed records over the driver's and the search's settings.
 */
#include "driver/settings.h"

run_settings_record run_settings;

void settings_reset() {
  run_settings = run_settings_record{};
  search_settings = search_settings_record{};
}
