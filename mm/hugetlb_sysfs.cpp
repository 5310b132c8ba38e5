/*
 * Huge-page pool control and reports: the per-pool and per-node
 * "hugepages" directories (/sys/kernel/mm/hugepages/hugepages-<size>kB and
 * /sys/devices/system/node/node<N>/hugepages/...), the vm sysctls and the
 * huge-page lines of the memory reports.
 *
 * The attributes are kept as a table of (name, mode, show, store) over a
 * pool and a node (-1 for the global directory); the sysfs files dispatch
 * to it after finding which pool and node their directory stands for.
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
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/sysctl.h>
#include <varno/node.h>
#include <varno/mempolicy.h>
#include <varno/init.h>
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
		if (!(obey_mempolicy && init_nodemask_of_mempolicy(&nodes_allowed)))
			nodes_allowed = node_states[N_MEMORY];
	} else {
		/*
		 * The other nodes' pages stay: they are added to the target, read
		 * together under the lock, and a count that would wrap means as
		 * many as the node can take.
		 */
		unsigned long others;

		spin_lock(&hugetlb_lock);
		others = h->nr_huge_pages - h->nr_huge_pages_node[nid];
		spin_unlock(&hugetlb_lock);
		count = count > ULONG_MAX - others ? ULONG_MAX : count + others;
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

namespace {

/* A sysfs file of a pool directory and the table row it stands for. */
struct hstate_kobj_attr {
	struct kobj_attribute ka;
	const struct hugetlb_attribute *ha;
};

constexpr int NR_HSTATE_ATTRS = 6;
constexpr int NR_NODE_HSTATE_ATTRS = 3;

struct hstate_kobj_attr hstate_kattrs[NR_HSTATE_ATTRS];
struct attribute *hstate_attr_list[NR_HSTATE_ATTRS + 1];
struct hstate_kobj_attr per_node_hstate_kattrs[NR_NODE_HSTATE_ATTRS];
struct attribute *per_node_hstate_attr_list[NR_NODE_HSTATE_ATTRS + 1];

const struct attribute_group hstate_attr_group = { .attrs = hstate_attr_list };
const struct attribute_group per_node_hstate_attr_group = { .attrs = per_node_hstate_attr_list };

struct kobject *hugepages_kobj;
struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

/* A node's "hugepages" directory and its pool directories. */
struct node_hstate {
	struct kobject *hugepages_kobj;
	struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];
};
struct node_hstate node_hstates[MAX_NUMNODES];

/* The pool a directory stands for, with its node (-1 for the global one). */
struct hstate *kobj_to_hstate(struct kobject *kobj, int *nidp)
{
	for (int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj) {
			*nidp = NUMA_NO_NODE;
			return &hstates[i];
		}
	for (int nid = 0; nid < nr_node_ids; nid++)
		for (int i = 0; i < HUGE_MAX_HSTATE; i++)
			if (node_hstates[nid].hstate_kobjs[i] == kobj) {
				*nidp = nid;
				return &hstates[i];
			}
	BUG();
	return nullptr;
}

ssize_t hstate_attr_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);

	return container_of(attr, struct hstate_kobj_attr, ka)->ha->show(h, nid, buf);
}

ssize_t hstate_attr_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			  size_t count)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);

	return container_of(attr, struct hstate_kobj_attr, ka)->ha->store(h, nid, buf, count);
}

/* Turns a table of rows into sysfs files and the group's null-ended list. */
void fill_attrs(const struct hugetlb_attribute *rows, struct hstate_kobj_attr *kattrs,
		struct attribute **list, int n)
{
	for (int i = 0; i < n; i++) {
		BUG_ON(!rows[i].name);
		kattrs[i].ha = &rows[i];
		kattrs[i].ka.attr.name = rows[i].name;
		kattrs[i].ka.attr.mode = rows[i].mode;
		kattrs[i].ka.show = hstate_attr_show;
		kattrs[i].ka.store = rows[i].store ? hstate_attr_store : nullptr;
		list[i] = &kattrs[i].ka.attr;
	}
	BUG_ON(rows[n].name);
	list[n] = nullptr;
}

int hugetlb_sysfs_add_hstate(struct hstate *h, struct kobject *parent, struct kobject **kobjs,
			     const struct attribute_group *group)
{
	int hi = hstate_index(h);

	kobjs[hi] = kobject_create_and_add(h->name, parent);
	if (!kobjs[hi])
		return -ENOMEM;
	int retval = sysfs_create_group(kobjs[hi], group);
	if (retval) {
		kobject_put(kobjs[hi]);
		kobjs[hi] = nullptr;
	}
	return retval;
}

void hugetlb_unregister_node(struct node *node)
{
	struct node_hstate *nhs = &node_hstates[node->dev.id];
	struct hstate *h;

	if (!nhs->hugepages_kobj)
		return;
	for_each_hstate(h) {
		int idx = hstate_index(h);
		if (nhs->hstate_kobjs[idx]) {
			kobject_put(nhs->hstate_kobjs[idx]);
			nhs->hstate_kobjs[idx] = nullptr;
		}
	}
	kobject_put(nhs->hugepages_kobj);
	nhs->hugepages_kobj = nullptr;
}

void hugetlb_register_node(struct node *node)
{
	struct node_hstate *nhs = &node_hstates[node->dev.id];
	struct hstate *h;

	if (nhs->hugepages_kobj)
		return;
	nhs->hugepages_kobj = kobject_create_and_add("hugepages", &node->dev.kobj);
	if (!nhs->hugepages_kobj)
		return;
	for_each_hstate(h) {
		if (hugetlb_sysfs_add_hstate(h, nhs->hugepages_kobj, nhs->hstate_kobjs,
					     &per_node_hstate_attr_group)) {
			pr_err("Hugetlb: Unable to add hstate %s for node %d\n", h->name, (int)node->dev.id);
			hugetlb_unregister_node(node);
			break;
		}
	}
}

/* Node devices made before the pools get their directories now, later ones when they appear. */
void hugetlb_register_all_nodes(void)
{
	int nid;

	for_each_node_state(nid, N_MEMORY) {
		if (node_devices[nid])
			hugetlb_register_node(node_devices[nid]);
	}
	register_hugetlbfs_with_node(hugetlb_register_node, hugetlb_unregister_node);
}

} // namespace

void hugetlb_sysfs_init(void)
{
	struct hstate *h;

	fill_attrs(hstate_attrs, hstate_kattrs, hstate_attr_list, NR_HSTATE_ATTRS);
	fill_attrs(per_node_hstate_attrs, per_node_hstate_kattrs, per_node_hstate_attr_list,
		   NR_NODE_HSTATE_ATTRS);
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (hugepages_kobj)
		for_each_hstate(h)
			if (hugetlb_sysfs_add_hstate(h, hugepages_kobj, hstate_kobjs, &hstate_attr_group))
				pr_err("Hugetlb: Unable to add hstate %s\n", h->name);
	hugetlb_register_all_nodes();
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
	nodemask_t nodes_allowed;
	if (!(obey_mempolicy && init_nodemask_of_mempolicy(&nodes_allowed)))
		nodes_allowed = node_states[N_MEMORY];
	h->max_huge_pages = set_max_huge_pages(h, *value, &nodes_allowed);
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
	SpinLock guard(hugetlb_lock);
	h->nr_overcommit_huge_pages = *value;
	return 0;
}

namespace {

/* Runs the unsigned-long handler on a copy of the value the step reads, then lets the step write it. */
int hugetlb_ulong_sysctl(int (*step)(bool, int, unsigned long *), bool obey_mempolicy,
			 struct ctl_table *table, int write, void __user *buffer, size_t *length,
			 loff_t *ppos)
{
	unsigned long tmp;
	int ret = step(obey_mempolicy, 0, &tmp);
	if (ret)
		return ret;
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret || !write)
		return ret;
	return step(obey_mempolicy, 1, &tmp);
}

int overcommit_step(bool, int write, unsigned long *value)
{
	return hugetlb_overcommit_handler_common(write, value);
}

int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			   loff_t *ppos)
{
	return hugetlb_ulong_sysctl(hugetlb_sysctl_handler_common, false, table, write, buffer,
				    length, ppos);
}

int hugetlb_mempolicy_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
				     size_t *length, loff_t *ppos)
{
	return hugetlb_ulong_sysctl(hugetlb_sysctl_handler_common, true, table, write, buffer,
				    length, ppos);
}

int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos)
{
	return hugetlb_ulong_sysctl(overcommit_step, false, table, write, buffer, length, ppos);
}

/* The pool rows of /proc/sys/vm; the two plain integers sit in the core table. */
struct ctl_table hugetlb_vm_table[] = {
	{ .procname = "nr_hugepages", .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = hugetlb_sysctl_handler },
	{ .procname = "nr_hugepages_mempolicy", .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = hugetlb_mempolicy_sysctl_handler },
	{ .procname = "nr_overcommit_hugepages", .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = hugetlb_overcommit_handler },
	{},
};

int __init hugetlb_sysctl_init(void)
{
	register_sysctl("vm", hugetlb_vm_table);
	return 0;
}
late_initcall(hugetlb_sysctl_init);

} // namespace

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
