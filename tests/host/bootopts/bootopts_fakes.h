/*
 * Control of the start-up state the option code fills (globals.cpp). Plain
 * C types only: included by the kernel-side doubles and by the tests.
 */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
/* init's arrays, init=/rdinit=, the overflow record, the blacklist and the log level as at boot. */
void fake_reset_init_state(void);
/* The blacklisted initcall names, head first, comma separated; returns the length. */
size_t fake_blacklist(char *out, size_t size);
int fake_console_loglevel(void);
void fake_set_console_loglevel(int level);
#ifdef __cplusplus
}
#endif
