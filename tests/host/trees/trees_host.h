/* Shared by the tree tests: captured warnings (warn_capture.cpp). */
#pragma once

extern int trees_warnings;
extern char trees_last_warning[256];
extern const char *trees_last_warn_file;
extern int trees_last_warn_line;
