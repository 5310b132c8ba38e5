/*
 * A tracepoint's object, for headers too low in the include order for
 * <varno/tracepoint.h> that test a tracepoint's key themselves (the
 * register accessors).
 */
#pragma once
#include <varno/jump_label.h>

struct tracepoint_func {
	void *func;
	void *data;
	int prio;
};

struct tracepoint {
	const char *name;
	struct static_key key;
	void (*regfunc)(void);
	void (*unregfunc)(void);
	struct tracepoint_func *funcs;
};
