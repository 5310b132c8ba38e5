/*
 * NUMA node devices: /sys/devices/system/node/nodeN with the node's
 * processors, memory statistics, NUMA hit counters and distances, and links
 * to the processor and memory-block devices that belong to it (each linking
 * back). The bus's root shows which nodes are possible, online, have memory
 * and have processors.
 */
#include <varno/node.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/page_services.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/sprintf.h>
#include <varno/topology.h>
#include <varno/compaction.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>

// Publishes NUMA nodes as devices on a bus of their own and ties processors and memory blocks to
// them by pairs of sysfs links. register_node_type sets up the bus and the memory notifier;
// register_one_node allocates a node, registers it and links what already belongs to it. These
// paths share the node_devices array, where a filled slot tells the link routines that there is a
// device to link to. Memory coming or going reaches the huge-page hooks through a work item inside
// the node, so that item must be initialised before registration and finished before the node is
// freed.
struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

// Indexed by node id. A slot is filled by register_one_node just before the device is registered,
// and goes back to null when registration fails or the node is unregistered.
struct node *node_devices[MAX_NUMNODES];

// Both hooks stay null until register_hugetlbfs_with_node supplies them, so they are tested before
// each call.
static node_registration_func_t __hugetlb_register_node;
static node_registration_func_t __hugetlb_unregister_node;

static struct node *to_node(struct device *dev)
{
	return container_of(dev, struct node, dev);
}

/* ---- node files ---- */

static ssize_t node_read_cpumap(struct device *dev, bool list, char *buf)
{
	const struct cpumask *mask = cpumask_of_node((int)dev->id);

	// Processors 0 to 3 and 8 come out as 0-3,8 in the list form and as the hexadecimal bits 10f,
	// with leading zeros to the mask's width, in the other.
	return list ? sprintf(buf, "%*pbl\n", cpumask_pr_args(mask))
		    : sprintf(buf, "%*pb\n", cpumask_pr_args(mask));
}

static ssize_t cpumap_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return node_read_cpumap(dev, false, buf);
}
static DEVICE_ATTR_RO(cpumap);

static ssize_t cpulist_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return node_read_cpumap(dev, true, buf);
}
static DEVICE_ATTR_RO(cpulist);

// Pages to kB. With 4096-byte pages PAGE_SHIFT is 12, so 5 pages give 5 << 2 = 20. The argument
// must be a page count; a counter already in kB must not go through it.
#define K(x) ((x) << (PAGE_SHIFT - 10))

// Builds the text in three stretches, with n carrying the length so far. Counters kept per node
// come from node_page_state, those kept per zone are summed by sum_zone_node_page_state. The two
// enums number their items separately, so an item must go to the function of its own kind.
static ssize_t meminfo_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = (int)dev->id;
	struct pglist_data *pgdat = NODE_DATA(nid);
	struct sysinfo i;
	int n;

	si_meminfo_node(&i, nid);
	// MemUsed is total less free, so page cache counts as used. Active and Inactive are the sums
	// of the anon and file lists printed below them. Each line takes a node id and a value, so the
	// arguments must stay in step with the format.
	n = sprintf(buf,
		    "Node %d MemTotal:       %8lu kB\n"
		    "Node %d MemFree:        %8lu kB\n"
		    "Node %d MemUsed:        %8lu kB\n"
		    "Node %d Active:         %8lu kB\n"
		    "Node %d Inactive:       %8lu kB\n"
		    "Node %d Active(anon):   %8lu kB\n"
		    "Node %d Inactive(anon): %8lu kB\n"
		    "Node %d Active(file):   %8lu kB\n"
		    "Node %d Inactive(file): %8lu kB\n"
		    "Node %d Unevictable:    %8lu kB\n"
		    "Node %d Mlocked:        %8lu kB\n",
		    nid, K(i.totalram), nid, K(i.freeram), nid, K(i.totalram - i.freeram), nid,
		    K(node_page_state(pgdat, NR_ACTIVE_ANON) + node_page_state(pgdat, NR_ACTIVE_FILE)),
		    nid,
		    K(node_page_state(pgdat, NR_INACTIVE_ANON) +
		      node_page_state(pgdat, NR_INACTIVE_FILE)),
		    nid, K(node_page_state(pgdat, NR_ACTIVE_ANON)), nid,
		    K(node_page_state(pgdat, NR_INACTIVE_ANON)), nid,
		    K(node_page_state(pgdat, NR_ACTIVE_FILE)), nid,
		    K(node_page_state(pgdat, NR_INACTIVE_FILE)), nid,
		    K(node_page_state(pgdat, NR_UNEVICTABLE)), nid,
		    K(sum_zone_node_page_state(nid, NR_MLOCK)));

	// KernelStack is the one value here without K(): its counter is in kB already, and shifting it
	// would show four times the amount with 4096-byte pages. Slab is the sum of the two lines
	// after it.
	n += sprintf(buf + n,
		     "Node %d Dirty:          %8lu kB\n"
		     "Node %d Writeback:      %8lu kB\n"
		     "Node %d FilePages:      %8lu kB\n"
		     "Node %d Mapped:         %8lu kB\n"
		     "Node %d AnonPages:      %8lu kB\n"
		     "Node %d Shmem:          %8lu kB\n"
		     "Node %d KernelStack:    %8lu kB\n"
		     "Node %d PageTables:     %8lu kB\n"
		     "Node %d NFS_Unstable:   %8lu kB\n"
		     "Node %d Bounce:         %8lu kB\n"
		     "Node %d WritebackTmp:   %8lu kB\n"
		     "Node %d Slab:           %8lu kB\n"
		     "Node %d SReclaimable:   %8lu kB\n"
		     "Node %d SUnreclaim:     %8lu kB\n",
		     nid, K(node_page_state(pgdat, NR_FILE_DIRTY)), nid,
		     K(node_page_state(pgdat, NR_WRITEBACK)), nid,
		     K(node_page_state(pgdat, NR_FILE_PAGES)), nid,
		     K(node_page_state(pgdat, NR_FILE_MAPPED)), nid,
		     K(node_page_state(pgdat, NR_ANON_MAPPED)), nid,
		     K(node_page_state(pgdat, NR_SHMEM)), nid,
		     sum_zone_node_page_state(nid, NR_KERNEL_STACK_KB), nid,
		     K(sum_zone_node_page_state(nid, NR_PAGETABLE)), nid,
		     K(node_page_state(pgdat, NR_UNSTABLE_NFS)), nid,
		     K(sum_zone_node_page_state(nid, NR_BOUNCE)), nid,
		     K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), nid,
		     K(sum_zone_node_page_state(nid, NR_SLAB_RECLAIMABLE) +
		       sum_zone_node_page_state(nid, NR_SLAB_UNRECLAIMABLE)),
		     nid, K(sum_zone_node_page_state(nid, NR_SLAB_RECLAIMABLE)), nid,
		     K(sum_zone_node_page_state(nid, NR_SLAB_UNRECLAIMABLE)));
	// The huge-page lines go behind the rest, and their length must be added or the reader would
	// not get them.
	n += hugetlb_report_node_meminfo(nid, buf + n);
	return n;
}
static DEVICE_ATTR_RO(meminfo);

static ssize_t numastat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = (int)dev->id;

	// These are event counts, not amounts of memory, so nothing is scaled to kB.
	return sprintf(buf,
		       "numa_hit %lu\nnuma_miss %lu\nnuma_foreign %lu\ninterleave_hit %lu\n"
		       "local_node %lu\nother_node %lu\n",
		       sum_zone_node_page_state(nid, NUMA_HIT),
		       sum_zone_node_page_state(nid, NUMA_MISS),
		       sum_zone_node_page_state(nid, NUMA_FOREIGN),
		       sum_zone_node_page_state(nid, NUMA_INTERLEAVE_HIT),
		       sum_zone_node_page_state(nid, NUMA_LOCAL),
		       sum_zone_node_page_state(nid, NUMA_OTHER));
}
static DEVICE_ATTR_RO(numastat);

static ssize_t vmstat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = (int)dev->id;
	struct pglist_data *pgdat = NODE_DATA(nid);
	int n = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		n += sprintf(buf + n, "%s %lu\n", vmstat_text[i],
			     sum_zone_node_page_state(nid, (enum zone_stat_item)i));
	// vmstat_text holds the zone names first and the node names right behind them, so node item 0
	// is named by entry NR_VM_ZONE_STAT_ITEMS. The table must follow the order of both enums, or
	// values appear under the wrong names.
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		n += sprintf(buf + n, "%s %lu\n", vmstat_text[i + NR_VM_ZONE_STAT_ITEMS],
			     node_page_state(pgdat, (enum node_stat_item)i));
	return n;
}
static DEVICE_ATTR_RO(vmstat);

// One line of distances from this node to the online nodes in id order, itself included. Offline
// nodes leave no placeholder: with nodes 0 and 2 online, the second number belongs to node 2.
static ssize_t distance_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = (int)dev->id;
	int len = 0;
	int i;

	/* The blank goes before every node but node 0, wherever it stands. */
	for_each_online_node(i)
		len += sprintf(buf + len, "%s%d", i ? " " : "", node_distance(nid, i));
	len += sprintf(buf + len, "\n");
	return len;
}
static DEVICE_ATTR_RO(distance);

static struct attribute *node_dev_attrs[] = {
	&dev_attr_cpumap.attr,
	&dev_attr_cpulist.attr,
	&dev_attr_meminfo.attr,
	&dev_attr_numastat.attr,
	&dev_attr_distance.attr,
	&dev_attr_vmstat.attr,
	nullptr,
};

static const struct attribute_group node_dev_group = {
	.attrs = node_dev_attrs,
};

static const struct attribute_group *node_dev_groups[] = {
	&node_dev_group,
	nullptr,
};

/* ---- huge-page hooks ---- */

static void hugetlb_register_node(struct node *node)
{
	// A node without memory is passed over here. If it gets memory later, node_memory_callback
	// queues the work that makes this call.
	if (__hugetlb_register_node && node_state((int)node->dev.id, N_MEMORY))
		__hugetlb_register_node(node);
}

static void hugetlb_unregister_node(struct node *node)
{
	// Memory is not checked on this side, so the hook can be given a node that was never handed to
	// the register hook.
	if (__hugetlb_unregister_node)
		__hugetlb_unregister_node(node);
}

// Serves both directions of a memory change. N_MEMORY is read when the work runs, not when it was
// queued, so an online followed quickly by an offline may run once and act on the final state.
static void node_hugetlb_work(struct work_struct *work)
{
	struct node *node = container_of(work, struct node, node_work);

	if (__hugetlb_register_node && node_state((int)node->dev.id, N_MEMORY))
		__hugetlb_register_node(node);
	else if (__hugetlb_unregister_node)
		__hugetlb_unregister_node(node);
}

// Stores the hooks and does no more: nodes registered before this call are not revisited here.
extern "C" void register_hugetlbfs_with_node(node_registration_func_t doregister,
					     node_registration_func_t unregister)
{
	__hugetlb_register_node = doregister;
	__hugetlb_unregister_node = unregister;
}

// Leaves the change to the node's work instead of calling the hooks from within the notifier
// chain. Other actions are ignored, and the result is the same for all of them, so this callback
// never vetoes a memory change.
static int node_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	auto *mnb = static_cast<struct memory_notify *>(arg);
	int nid = mnb->status_change_nid;

	switch (action) {
	case MEM_ONLINE:
	case MEM_OFFLINE:
		// NUMA_NO_NODE is negative and has to be sifted out before it is used as an index. A node
		// that has no device yet has a null slot; register_node makes the hook call for it later.
		if (nid != NUMA_NO_NODE && node_devices[nid])
			schedule_work(&node_devices[nid]->node_work);
		break;
	}
	return NOTIFIER_RESULT_OK;
}

/* ---- node registration ---- */

static void node_device_release(struct device *dev)
{
	struct node *node = to_node(dev);

	// The work item is part of the node, so freeing the node while the item is queued or running
	// would leave the workqueue with freed memory.
	flush_work(&node->node_work);
	kfree(node);
}

// Fills in the device and registers it. On failure the node has already been given up when this
// returns, so the caller must not touch it again.
static int register_node(struct node *node, int num)
{
	int error;

	node->dev.id = (u32)num;
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	// Set before registration, so the files are there by the time user space hears of the device.
	node->dev.groups = node_dev_groups;
	error = device_register(&node->dev);
	if (error) {
		// device_register initialises the reference count even when it fails. The node therefore
		// goes through put_device, which ends in node_device_release, and not through a direct
		// kfree.
		put_device(&node->dev);
		return error;
	}
	// The hooks come after the device exists; unregister_node calls their counterparts before the
	// device goes.
	hugetlb_register_node(node);
	compaction_register_node(node);
	return 0;
}

// Undoes register_node. The last reference may fall here and free the node, so the caller must not
// use the pointer afterwards.
extern "C" void unregister_node(struct node *node)
{
	/*
	 * The memory notifier's work may still be queued or running. Run
	 * after the pool directories go, it would make them again under the
	 * device being released (and record them for the next node of the
	 * id), and the device's release would then flush the work from
	 * inside it. The work takes none of the memory hotplug locks the
	 * callers hold, and nothing queues it again: a node goes only when
	 * none of its memory is left to come on line or go.
	 */
	cancel_work_sync(&node->node_work);
	hugetlb_unregister_node(node);
	compaction_unregister_node(node);
	device_unregister(&node->dev);
}

// The node id of the page at pfn, or -1 when the pfn is not valid or its descriptor is not ready.
// The scans below skip a page with a negative result.
extern "C" int get_nid_for_pfn(unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return -1;
	struct page *page = pfn_to_page(pfn);
	/* A descriptor not initialised yet has an empty list link. */
	if (!page->lru.next && !page->lru.prev)
		return -1;
	return page_to_nid(page);
}

/*
 * An online node with a device. A processor without a node comes here as
 * NUMA_NO_NODE turned unsigned; it must not index the masks or the array.
 */
static bool node_registered(unsigned int nid)
{
	// The range test must come first, as it guards the two lookups after it. As unsigned, -1 is
	// 4294967295 and fails it.
	return nid < MAX_NUMNODES && node_online((int)nid) && node_devices[nid];
}

// Makes a pair of links, node to processor and processor to node, each named after its target. A
// node or processor without a device is not an error: nothing is linked and 0 is returned.
extern "C" int register_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	struct device *obj;
	int ret;

	if (!node_registered(nid))
		return 0;
	obj = get_cpu_device(cpu);
	if (!obj)
		return 0;
	ret = sysfs_create_link(&node_devices[nid]->dev.kobj, &obj->kobj,
				kobject_name(&obj->kobj));
	if (ret)
		return ret;
	return sysfs_create_link(&obj->kobj, &node_devices[nid]->dev.kobj,
				 kobject_name(&node_devices[nid]->dev.kobj));
}

// Removes the pair made by register_cpu_under_node. It must run while the node is still online and
// has its device; otherwise it returns 0 and leaves the links alone.
extern "C" int unregister_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	struct device *obj;

	if (!node_registered(nid))
		return 0;
	obj = get_cpu_device(cpu);
	if (!obj)
		return 0;
	sysfs_remove_link(&node_devices[nid]->dev.kobj, kobject_name(&obj->kobj));
	sysfs_remove_link(&obj->kobj, kobject_name(&node_devices[nid]->dev.kobj));
	return 0;
}

// Links a memory block to node nid if at least one of its pages belongs there. The scan ends at
// the first such page. A block shared by two nodes gets its second pair of links from the call for
// the other node.
extern "C" int register_mem_sect_under_node(struct memory_block *mem_blk, int nid)
{
	unsigned long pfn, sect_start_pfn, sect_end_pfn;
	int ret;

	if (!mem_blk)
		return -EFAULT;
	if (!node_registered((unsigned int)nid))
		return 0;

	sect_start_pfn = section_nr_to_pfn(mem_blk->start_section_nr);
	// The end is inclusive. With 32768 pages per section and a block of sections 4 to 5, the scan
	// covers pages 131072 to 196607.
	sect_end_pfn = section_nr_to_pfn(mem_blk->end_section_nr) + PAGES_PER_SECTION - 1;
	for (pfn = sect_start_pfn; pfn <= sect_end_pfn; pfn++) {
		if (!pfn_present(pfn)) {
			// Skips a section that is not present: pfn is set to its last page and the loop's
			// increment moves to the next section. With 32768 pages per section, 131072 becomes
			// 163839 and the scan goes on at 163840.
			pfn = ((pfn + PAGES_PER_SECTION) & PAGE_SECTION_MASK) - 1;
			continue;
		}
		int page_nid = get_nid_for_pfn(pfn);
		// Nodes can be mixed within a block, so a foreign page is stepped over and does not end
		// the scan.
		if (page_nid < 0 || page_nid != nid)
			continue;
		ret = sysfs_create_link_nowarn(&node_devices[nid]->dev.kobj, &mem_blk->dev.kobj,
					       kobject_name(&mem_blk->dev.kobj));
		// A link that exists already counts as success, so the call can be repeated for the same
		// block.
		if (ret && ret != -EEXIST)
			return ret;
		ret = sysfs_create_link_nowarn(&mem_blk->dev.kobj, &node_devices[nid]->dev.kobj,
					       kobject_name(&node_devices[nid]->dev.kobj));
		return ret == -EEXIST ? 0 : ret;
	}
	return 0;
}

// Removes the links between a block and the nodes that have pages in section phys_index. It cannot
// stop at the first match as the register side does, because several nodes may share the section.
extern "C" int unregister_mem_sect_under_nodes(struct memory_block *mem_blk,
					       unsigned long phys_index)
{
	nodemask_t unlinked_nodes;
	unsigned long pfn, sect_start_pfn, sect_end_pfn;

	if (!mem_blk)
		return -EFAULT;
	nodes_clear(unlinked_nodes);
	sect_start_pfn = section_nr_to_pfn(phys_index);
	sect_end_pfn = sect_start_pfn + PAGES_PER_SECTION - 1;
	for (pfn = sect_start_pfn; pfn <= sect_end_pfn; pfn++) {
		int nid = get_nid_for_pfn(pfn);

		if (nid < 0 || !node_online(nid) || !node_devices[nid])
			continue;
		// The mask remembers the nodes already dealt with, so the many further pages of a node do
		// not try to remove its links again.
		if (node_isset(nid, unlinked_nodes))
			continue;
		node_set(nid, unlinked_nodes);
		sysfs_remove_link(&node_devices[nid]->dev.kobj, kobject_name(&mem_blk->dev.kobj));
		sysfs_remove_link(&mem_blk->dev.kobj, kobject_name(&node_devices[nid]->dev.kobj));
	}
	return 0;
}

// Walks the node's span a section at a time. A failure does not end the walk: later blocks still
// get their links, and the first error is returned.
static int link_mem_sections(int nid)
{
	unsigned long start_pfn = NODE_DATA(nid)->node_start_pfn;
	unsigned long end_pfn = start_pfn + NODE_DATA(nid)->node_spanned_pages;
	struct memory_block *mem_blk = nullptr;
	int err = 0;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (!present_section_nr(section_nr))
			continue;
		// A block can hold several sections. Those inside the block just handled need no second
		// lookup.
		if (mem_blk && section_nr >= mem_blk->start_section_nr &&
		    section_nr <= mem_blk->end_section_nr)
			continue;
		mem_blk = find_memory_block_hinted(__nr_to_section(section_nr), mem_blk);
		// A failed lookup leaves mem_blk null, which comes back from here as -EFAULT.
		int ret = register_mem_sect_under_node(mem_blk, nid);
		if (!err)
			err = ret;
	}
	// The block found last is still referenced after the loop, and that reference is dropped here.
	if (mem_blk)
		put_device(&mem_blk->dev);
	return err;
}

extern "C" int register_one_node(int nid)
{
	int error = 0;
	unsigned int cpu;

	if (!node_online(nid))
		return 0;

	auto *node = static_cast<struct node *>(kzalloc(sizeof(struct node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	// Must precede register_node: if registration fails, the release routine flushes this work
	// item.
	INIT_WORK(&node->node_work, node_hugetlb_work);
	node_devices[nid] = node;
	if (register_node(node, nid)) {
		/* The device is gone with its reference; the slot must not point at it. */
		node_devices[nid] = nullptr;
		return 0;
	}

	// Processors and memory that were known before the node had a device could not be linked then,
	// because node_registered refused them. They are caught up here.
	for_each_present_cpu(cpu)
		if (cpu_to_node(cpu) == nid)
			register_cpu_under_node(cpu, (unsigned int)nid);

	error = link_mem_sections(nid);
	return error;
}

// The slot is cleared after the teardown, so a second call does nothing and the id can be
// registered again.
extern "C" void unregister_one_node(int nid)
{
	if (!node_devices[nid])
		return;
	unregister_node(node_devices[nid]);
	node_devices[nid] = nullptr;
}

/* ---- root files ---- */

struct node_attr {
	struct device_attribute attr;
	// Index into node_states; it tells show_node_state which mask to print.
	enum node_states state;
};

static ssize_t show_node_state(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The attribute sits inside the node_attr, so one show routine can serve the four files by
	// reading the state stored beside it.
	struct node_attr *na = container_of(attr, struct node_attr, attr);

	return sprintf(buf, "%*pbl\n", nodemask_pr_args(&node_states[na->state]));
}

#define NODE_STATE_ATTR(name, state) { __ATTR(name, 0444, show_node_state, nullptr), state }

// node_state_attrs picks entries by state constant, so each entry must stand at the index equal to
// its state's value.
static struct node_attr node_state_attr[] = {
	NODE_STATE_ATTR(possible, N_POSSIBLE),
	NODE_STATE_ATTR(online, N_ONLINE),
	NODE_STATE_ATTR(has_normal_memory, N_NORMAL_MEMORY),
	NODE_STATE_ATTR(has_cpu, N_CPU),
};

static struct attribute *node_state_attrs[] = {
	&node_state_attr[N_POSSIBLE].attr.attr,
	&node_state_attr[N_ONLINE].attr.attr,
	&node_state_attr[N_NORMAL_MEMORY].attr.attr,
	&node_state_attr[N_CPU].attr.attr,
	nullptr,
};

static const struct attribute_group memory_root_attr_group = {
	.attrs = node_state_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&memory_root_attr_group,
	nullptr,
};

static struct notifier_block node_memory_callback_nb = {
	.notifier_call = node_memory_callback,
	.priority = NODE_CALLBACK_PRI,
};

static int __init register_node_type(void)
{
	int ret = subsys_system_register(&node_subsys, cpu_root_attr_groups);

	// The notifier is hooked up only once the bus is registered.
	if (!ret)
		register_memory_notifier(&node_memory_callback_nb);
	return ret;
}
postcore_initcall(register_node_type);
