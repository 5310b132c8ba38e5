/*
 * Huge-page pool control and reports: the attributes of the per-pool and
 * per-node "hugepages" directories, the vm sysctls and the huge-page lines
 * of the memory reports.
 *
 * The attributes are kept as a table of (name, mode, show, store) over a
 * pool and a node (-1 for the global directory).
 * FIXME: the directories themselves (/sys/kernel/mm/hugepages/hugepages-*
 * and the node ones) and the /proc/sys/vm entries wait for kobjects, sysfs
 * and the sysctl tables; the functions here are what they will call.
 */
#include <varno/hugetlb.h>
#include "hugetlb_internal.h"
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <asm/cpufeature.h>

int sysctl_hugetlb_shm_group;

namespace {

bool hugetlb_supported(void) { return boot_cpu_has(X86_FEATURE_PSE); }

/* Decimal with an optional leading '+', as the count files take it. */
int parse_count(const char *buf, size_t len, unsigned long *count)
{
	char tmp[32];

	if (len >= sizeof(tmp))
		return -EINVAL;
	memcpy(tmp, buf, len);
	tmp[len] = '\0';
	return kstrtoul(tmp, 10, count);
}

ssize_t show_ulong(char *buf, unsigned long v)
{
	return sprintf(buf, "%lu\n", v);
}

} // namespace

/*
 * Sets the persistent size of a pool: for a node directory only that node
 * changes; with obey_mempolicy the writer's memory policy picks the nodes.
 */
ssize_t nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid, const char *buf,
				  size_t len)
{
	unsigned long count;
	nodemask_t nodes_allowed;
	int err = parse_count(buf, len, &count);

	if (err)
		return err;
	if (nid == NUMA_NO_NODE) {
		/*
		 * FIXME: with obey_mempolicy the nodes of the writer's memory
		 * policy; until policies exist every node with memory.
		 */
		(void)obey_mempolicy;
		nodes_allowed = node_states[N_MEMORY];
	} else {
		count += h->nr_huge_pages - h->nr_huge_pages_node[nid];
		nodes_clear(nodes_allowed);
		node_set(nid, nodes_allowed);
	}
	h->max_huge_pages = set_max_huge_pages(h, count, &nodes_allowed);
	/* Short of the target is still success: reading shows what was reached. */
	return (ssize_t)len;
}

ssize_t nr_hugepages_show(struct hstate *h, int nid, char *buf)
{
	return show_ulong(buf, nid == NUMA_NO_NODE ? h->nr_huge_pages : h->nr_huge_pages_node[nid]);
}

ssize_t nr_hugepages_store(struct hstate *h, int nid, const char *buf, size_t len)
{
	return nr_hugepages_store_common(false, h, nid, buf, len);
}

ssize_t nr_hugepages_mempolicy_store(struct hstate *h, int nid, const char *buf, size_t len)
{
	return nr_hugepages_store_common(true, h, nid, buf, len);
}

ssize_t nr_overcommit_hugepages_show(struct hstate *h, int nid, char *buf)
{
	return show_ulong(buf, h->nr_overcommit_huge_pages);
}

ssize_t nr_overcommit_hugepages_store(struct hstate *h, int nid, const char *buf, size_t len)
{
	unsigned long input;

	if (hstate_is_gigantic(h))
		return -EINVAL;
	int err = parse_count(buf, len, &input);
	if (err)
		return err;
	spin_lock(&hugetlb_lock);
	h->nr_overcommit_huge_pages = input;
	spin_unlock(&hugetlb_lock);
	return (ssize_t)len;
}

ssize_t free_hugepages_show(struct hstate *h, int nid, char *buf)
{
	return show_ulong(buf, nid == NUMA_NO_NODE ? h->free_huge_pages : h->free_huge_pages_node[nid]);
}

ssize_t resv_hugepages_show(struct hstate *h, int nid, char *buf)
{
	return show_ulong(buf, h->resv_huge_pages);
}

ssize_t surplus_hugepages_show(struct hstate *h, int nid, char *buf)
{
	return show_ulong(buf, nid == NUMA_NO_NODE ? h->surplus_huge_pages
						   : h->surplus_huge_pages_node[nid]);
}

/* The global directory's attributes, then a node directory's; each list ends with an empty entry. */
constinit const struct hugetlb_attribute hstate_attrs[] = {
	{ "nr_hugepages", 0644, nr_hugepages_show, nr_hugepages_store },
	{ "nr_overcommit_hugepages", 0644, nr_overcommit_hugepages_show, nr_overcommit_hugepages_store },
	{ "free_hugepages", 0444, free_hugepages_show, nullptr },
	{ "resv_hugepages", 0444, resv_hugepages_show, nullptr },
	{ "surplus_hugepages", 0444, surplus_hugepages_show, nullptr },
	{ "nr_hugepages_mempolicy", 0644, nr_hugepages_show, nr_hugepages_mempolicy_store },
	{ nullptr, 0, nullptr, nullptr },
};

constinit const struct hugetlb_attribute per_node_hstate_attrs[] = {
	{ "nr_hugepages", 0644, nr_hugepages_show, nr_hugepages_store },
	{ "free_hugepages", 0444, free_hugepages_show, nullptr },
	{ "surplus_hugepages", 0444, surplus_hugepages_show, nullptr },
	{ nullptr, 0, nullptr, nullptr },
};

void hugetlb_sysfs_init(void)
{
	/* FIXME: the "hugepages" directories and their attribute groups, once sysfs exists. */
}

/* ---- vm sysctls, on the default pool ---- */

int hugetlb_sysctl_handler_common(bool obey_mempolicy, int write, unsigned long *value)
{
	struct hstate *h = default_hstate();

	if (!hugetlb_supported())
		return -EOPNOTSUPP;
	if (!write) {
		*value = h->max_huge_pages;
		return 0;
	}
	/* FIXME: with obey_mempolicy, the writer's policy nodes (see nr_hugepages_store_common). */
	(void)obey_mempolicy;
	h->max_huge_pages = set_max_huge_pages(h, *value, &node_states[N_MEMORY]);
	return 0;
}

int hugetlb_overcommit_handler_common(int write, unsigned long *value)
{
	struct hstate *h = default_hstate();

	if (!hugetlb_supported())
		return -EOPNOTSUPP;
	if (write && hstate_is_gigantic(h))
		return -EINVAL;
	if (!write) {
		*value = h->nr_overcommit_huge_pages;
		return 0;
	}
	spin_lock(&hugetlb_lock);
	h->nr_overcommit_huge_pages = *value;
	spin_unlock(&hugetlb_lock);
	return 0;
}

/* ---- Reports ---- */

void hugetlb_report_meminfo(struct seq_file *m)
{
	struct hstate *h = default_hstate();

	if (!hugetlb_supported() || !hugetlb_max_hstate)
		return;
	seq_printf(m,
		   "HugePages_Total:   %5lu\n"
		   "HugePages_Free:    %5lu\n"
		   "HugePages_Rsvd:    %5lu\n"
		   "HugePages_Surp:    %5lu\n"
		   "Hugepagesize:   %8lu kB\n",
		   h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
		   1UL << (huge_page_order(h) + PAGE_SHIFT - 10));
}

int hugetlb_report_node_meminfo(int nid, char *buf)
{
	struct hstate *h = default_hstate();

	if (!hugetlb_supported() || !hugetlb_max_hstate)
		return 0;
	return sprintf(buf,
		       "Node %d HugePages_Total: %5u\n"
		       "Node %d HugePages_Free:  %5u\n"
		       "Node %d HugePages_Surp:  %5u\n",
		       nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
		       h->surplus_huge_pages_node[nid]);
}

void hugetlb_show_meminfo(void)
{
	struct hstate *h;
	int nid;

	if (!hugetlb_supported())
		return;
	for_each_node_state(nid, N_MEMORY)
		for_each_hstate(h)
			pr_info("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n",
				nid, h->nr_huge_pages_node[nid], h->free_huge_pages_node[nid],
				h->surplus_huge_pages_node[nid], 1UL << (huge_page_order(h) + PAGE_SHIFT - 10));
}

void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm)
{
	seq_printf(m, "HugetlbPages:\t%8lu kB\n",
		   (unsigned long)atomic_long_read(&mm->hugetlb_usage) << (PAGE_SHIFT - 10));
}

unsigned long hugetlb_total_pages(void)
{
	struct hstate *h;
	unsigned long nr_total_pages = 0;

	for_each_hstate(h)
		nr_total_pages += h->nr_huge_pages * pages_per_huge_page(h);
	return nr_total_pages;
}
