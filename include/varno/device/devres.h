/*
 * Managed resources: allocations and claims tied to a device, released
 * newest first when its driver is unbound or the device is released.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct device;

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

#ifdef __cplusplus
extern "C" {
#endif
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* The data of the newest resource with that release function (and accepted by match), or null. */
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* What driver unbinding runs: every managed resource, newest first. */
int devres_release_all(struct device *dev);
#ifdef __cplusplus
}
#endif
