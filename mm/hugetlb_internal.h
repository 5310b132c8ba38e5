/*
 * What the huge-page sources share among themselves and nobody else needs.
 */
#pragma once
#include <varno/hugetlb.h>

/* One attribute of a pool's control directory: nid is -1 for the global one. */
struct hugetlb_attribute {
	const char *name;
	unsigned short mode;
	ssize_t (*show)(struct hstate *h, int nid, char *buf);
	ssize_t (*store)(struct hstate *h, int nid, const char *buf, size_t len);
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct hugetlb_attribute hstate_attrs[];
extern const struct hugetlb_attribute per_node_hstate_attrs[];

/* The allocation mask of a pool's pages. */
gfp_t htlb_alloc_mask(struct hstate *h);
/* Creates the control directories of every pool (called once by hugetlb_init). */
void hugetlb_sysfs_init(void);
ssize_t nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid, const char *buf,
				  size_t len);
ssize_t nr_hugepages_show(struct hstate *h, int nid, char *buf);
ssize_t nr_hugepages_store(struct hstate *h, int nid, const char *buf, size_t len);
ssize_t nr_hugepages_mempolicy_store(struct hstate *h, int nid, const char *buf, size_t len);
ssize_t nr_overcommit_hugepages_show(struct hstate *h, int nid, char *buf);
ssize_t nr_overcommit_hugepages_store(struct hstate *h, int nid, const char *buf, size_t len);
ssize_t free_hugepages_show(struct hstate *h, int nid, char *buf);
ssize_t resv_hugepages_show(struct hstate *h, int nid, char *buf);
ssize_t surplus_hugepages_show(struct hstate *h, int nid, char *buf);
/* The value step of the vm sysctls "nr_hugepages", "nr_hugepages_mempolicy", "nr_overcommit_hugepages". */
int hugetlb_sysctl_handler_common(bool obey_mempolicy, int write, unsigned long *value);
int hugetlb_overcommit_handler_common(int write, unsigned long *value);
#ifdef __cplusplus
}
#endif
