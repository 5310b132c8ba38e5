/*
 * Module references.
 *
 * STAND-IN until the module loader lands: everything is built in, so an
 * owner is always null (THIS_MODULE) and a reference on it always succeeds,
 * as it does for built-in code once modules exist.
 */
#pragma once
#include <varno/types.h>

struct module;

#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)0)
#endif

static inline bool try_module_get(struct module *mod)
{
	return mod == nullptr;
}

static inline void module_put(struct module *mod) {}

/* Lists the loaded modules in a report (nothing while every part is built in). */
#ifdef __cplusplus
extern "C"
#endif
void print_modules(void);
