/*
 * The module loader's tracepoints: a module loaded (before its init) and
 * freed, references taken and dropped (with the caller's address), and
 * modules requested by name.
 */
#pragma once
#include <varno/tracepoint.h>

struct module;

DECLARE_TRACE(module_load, TP_PROTO(struct module *mod), TP_ARGS(mod))
DECLARE_TRACE(module_free, TP_PROTO(struct module *mod), TP_ARGS(mod))
DECLARE_TRACE(module_get, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip))
DECLARE_TRACE(module_put, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip))
DECLARE_TRACE(module_request, TP_PROTO(char *name, bool wait, unsigned long ip), TP_ARGS(name, wait, ip))
