/*
 * The "amd_iommu" PMU: the IOMMU's counter banks as system-wide counting
 * events, reached through the IOMMU driver's counter access.
 */
#pragma once
#include <varno/perf_event.h>
#include <varno/spinlock.h>

struct device;
struct device_attribute;

#ifdef __cplusplus
extern "C" {
#endif
struct perf_amd_iommu {
	struct pmu pmu;
	u8 max_banks;
	u8 max_counters;
	u64 cntr_assign_mask; /* bit bank * 4 + counter: allocated */
	raw_spinlock_t lock;
	const struct attribute_group *attr_groups[4];
};

extern struct perf_amd_iommu __perf_iommu;

int perf_iommu_event_init(struct perf_event *event);
int perf_iommu_add(struct perf_event *event, int flags);
void perf_iommu_del(struct perf_event *event, int flags);
void perf_iommu_start(struct perf_event *event, int flags);
void perf_iommu_stop(struct perf_event *event, int flags);
void perf_iommu_read(struct perf_event *event);
ssize_t _iommu_event_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t _iommu_cpumask_show(struct device *dev, struct device_attribute *attr, char *buf);
int amd_iommu_pc_init(void);
#ifdef __cplusplus
}
#endif
