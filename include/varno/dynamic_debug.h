/*
 * Dynamic debug: every debug message site owns a descriptor, and queries
 * switch the descriptors on and off at run time. A disabled site costs one
 * test of its flags word.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct device;
struct net_device;
struct file_operations;

struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int flags : 8;
} __attribute__((aligned(8)));

#define _DPRINTK_FLAGS_NONE     0
#define _DPRINTK_FLAGS_PRINT    (1 << 0) /* 'p' */
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1) /* 'm' */
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2) /* 'f' */
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3) /* 'l' */
#define _DPRINTK_FLAGS_INCL_TID (1 << 4) /* 't' */
#define _DPRINTK_FLAGS_DEFAULT  _DPRINTK_FLAGS_NONE

#ifdef __cplusplus
extern "C" {
#endif
extern struct _ddebug __start___verbose[], __stop___verbose[];

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *modname);
int ddebug_remove_module(const char *modname);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);
int ddebug_exec_queries(char *query, const char *modname);

__printf(2, 3) void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);
__printf(3, 4) void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
				      const char *fmt, ...);
__printf(3, 4) void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
					 const char *fmt, ...);

/* The debugfs file "control": the site listing on read, queries on write. */
extern const struct file_operations ddebug_proc_fops;
#ifdef __cplusplus
}
#endif

/* Each source file is its own "module" until modules exist. */
#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                               \
	static struct _ddebug name                                             \
		__attribute__((used, section("__verbose"), aligned(8))) = {    \
		KBUILD_MODNAME, __func__, __FILE__, (fmt), __LINE__,           \
		_DPRINTK_FLAGS_DEFAULT }

#define dynamic_dev_dbg(dev, fmt, ...)                                         \
	do {                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);             \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))      \
			__dynamic_dev_dbg(&__ddebug_site, dev, fmt,            \
					  ##__VA_ARGS__);                      \
	} while (0)

#define dynamic_netdev_dbg(dev, fmt, ...)                                      \
	do {                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);             \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))      \
			__dynamic_netdev_dbg(&__ddebug_site, dev, fmt,         \
					     ##__VA_ARGS__);                   \
	} while (0)

#define dynamic_pr_debug(fmt, ...)                                             \
	do {                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, pr_fmt(fmt));     \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))      \
			__dynamic_pr_debug(&__ddebug_site, pr_fmt(fmt),        \
					   ##__VA_ARGS__);                     \
	} while (0)
