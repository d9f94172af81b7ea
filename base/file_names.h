// The fixed names of the files a run keeps in its directory, for the run
// and for the tools that look into a run's directory.
#pragma once

inline constexpr const char* config_file_name = "cvconfig.txt";
inline constexpr const char* checkpoint_file_name = "cvcheckpoint.txt";
// The new checkpoint is written here first and renamed over the old one
// only once it is safely on disk.
inline constexpr const char* checkpoint_temp_file_name = "cvcheckpoint.txt.tmp";
// Held locked (flock) for the whole run; removed by the run at its end.
inline constexpr const char* checkpoint_lock_file_name = "cvcheckpoint.txt.lock";
// Where factor lines go when no -f names a file.
inline constexpr const char* default_factors_file_name = "cvfactors.txt";
