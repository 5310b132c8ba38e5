/*
 * Device core dumps: a driver whose device failed hands over a dump of its
 * state; user space reads it from /sys/class/devcoredump/devcdN/data and
 * writes to the file to discard it. drivers/base/devcoredump.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct device;
struct module;
struct scatterlist;

extern "C" {
/*
 * The dump is the driver's no longer: read through read, freed through free
 * exactly once (at once when refused).
 */
void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
				   size_t datalen),
		   void (*free)(void *data));
/* A dump in one vmalloc area. */
void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp);
/* A dump in a chained table of single pages. */
void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp);
}
