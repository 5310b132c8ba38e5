/* Scanners of a raw command line (arch/x86/lib/cmdline.cpp). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
#ifdef __cplusplus
}
#endif
