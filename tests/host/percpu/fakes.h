#pragma once
#include <string>
#include <vector>

/* Format strings of the warnings reported so far (warn_slowpath_fmt). */
std::vector<std::string> fake_warnings();
void fake_warnings_clear();
