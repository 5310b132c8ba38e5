/*
 * Memory block devices: /sys/devices/system/memory/memoryN, one per run of
 * sections brought on and off line as a unit, with files that show and
 * change its state; the root offers the block size, automatic on-lining of
 * hot-added memory and page retirement. Also the two notifier chains on
 * which memory hotplug announces its events.
 */
#include <varno/memory.h>
#include <varno/hwpoison.h>
#include <varno/memory_hotplug.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/node.h>
#include <varno/notifier.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/sparse_walk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/numa.h>

static DEFINE_MUTEX(mem_sysfs_mutex);

static int sections_per_block;

static BLOCKING_NOTIFIER_HEAD(memory_chain);
static ATOMIC_NOTIFIER_HEAD(memory_isolate_chain);

static int memory_subsys_online(struct device *dev);
static int memory_subsys_offline(struct device *dev);

struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
	.online = memory_subsys_online,
	.offline = memory_subsys_offline,
};

static inline unsigned long base_memory_block_id(unsigned long section_nr)
{
	return section_nr / (unsigned long)sections_per_block;
}

static struct memory_block *to_memory_block(struct device *dev)
{
	return container_of(dev, struct memory_block, dev);
}

static unsigned long mem_section_nr(struct mem_section *section)
{
	for (unsigned long root = 0; root < NR_SECTION_ROOTS; root++) {
		struct mem_section *base = mem_section[root];

		if (base && section >= base && section < base + SECTIONS_PER_ROOT)
			return root * SECTIONS_PER_ROOT + (unsigned long)(section - base);
	}
	return NR_MEM_SECTIONS;
}

/* ---- notifier chains ---- */

extern "C" int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}
EXPORT_SYMBOL(register_memory_notifier);

extern "C" void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}
EXPORT_SYMBOL(unregister_memory_notifier);

extern "C" int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}

extern "C" int register_memory_isolate_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&memory_isolate_chain, nb);
}
EXPORT_SYMBOL(register_memory_isolate_notifier);

extern "C" void unregister_memory_isolate_notifier(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&memory_isolate_chain, nb);
}
EXPORT_SYMBOL(unregister_memory_isolate_notifier);

extern "C" int memory_isolate_notify(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&memory_isolate_chain, val, v);
}

/* ---- block files ---- */

static ssize_t phys_index_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);

	return sprintf(buf, "%08lx\n", base_memory_block_id(mem->start_section_nr));
}
static DEVICE_ATTR_RO(phys_index);

static ssize_t removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret = 1;

	for (unsigned long i = 0; i < (unsigned long)sections_per_block; i++) {
		if (!present_section_nr(mem->start_section_nr + i))
			continue;
		unsigned long pfn = section_nr_to_pfn(mem->start_section_nr + i);
		ret &= is_mem_section_removable(pfn, PAGES_PER_SECTION);
	}
	return sprintf(buf, "%d\n", ret);
}
static DEVICE_ATTR_RO(removable);

static ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);

	switch (mem->state) {
	case MEM_BLOCK_ONLINE:
		return sprintf(buf, "online\n");
	case MEM_BLOCK_OFFLINE:
		return sprintf(buf, "offline\n");
	case MEM_BLOCK_GOING_OFFLINE:
		return sprintf(buf, "going-offline\n");
	default:
		WARN_ON(1);
		return sprintf(buf, "ERROR-UNKNOWN-%ld\n", (long)mem->state);
	}
}

/* Every page of the block must have a descriptor and still be reserved (never on line). */
static bool pages_correctly_reserved(unsigned long start_pfn)
{
	unsigned long pfn = start_pfn;

	for (int i = 0; i < sections_per_block; i++) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (WARN_ON_ONCE(!pfn_valid(pfn)))
			return false;
		for (int j = 0; j < (int)PAGES_PER_SECTION; j++, pfn++) {
			if (PageReserved(pfn_to_page(pfn)))
				continue;
			pr_warn("section number %ld page number %d not reserved, was it already online?\n",
				(long)section_nr, j);
			return false;
		}
	}
	return true;
}

static int memory_block_action(unsigned long start_section_nr, unsigned long action,
			       int online_type)
{
	unsigned long start_pfn = section_nr_to_pfn(start_section_nr);
	unsigned long nr_pages = PAGES_PER_SECTION * (unsigned long)sections_per_block;

	switch (action) {
	case MEM_ONLINE:
		if (!pages_correctly_reserved(start_pfn))
			return -EBUSY;
		return online_pages(start_pfn, nr_pages, online_type);
	case MEM_OFFLINE:
		return offline_pages(start_pfn, nr_pages);
	default:
		WARN(1, "%s(%ld, %ld) unknown action: %ld\n", "memory_block_action",
		     (long)start_section_nr, (long)action, (long)action);
		return -EINVAL;
	}
}

static int memory_block_change_state(struct memory_block *mem, unsigned long to_state,
				     unsigned long from_state_req)
{
	int ret;

	if (mem->state != from_state_req)
		return -EINVAL;
	if (to_state == MEM_BLOCK_OFFLINE)
		mem->state = MEM_BLOCK_GOING_OFFLINE;
	ret = memory_block_action(mem->start_section_nr, to_state, mem->online_type);
	mem->state = ret ? from_state_req : to_state;
	return ret;
}

static int memory_subsys_online(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret;

	if (mem->state == MEM_BLOCK_ONLINE)
		return 0;
	/* Through the generic "online" file: keep the zone the memory would get. */
	if (mem->online_type < 0)
		mem->online_type = MMOP_ONLINE_KEEP;
	ret = memory_block_change_state(mem, MEM_BLOCK_ONLINE, MEM_BLOCK_OFFLINE);
	mem->online_type = MMOP_OFFLINE;
	return ret;
}

static int memory_subsys_offline(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);

	if (mem->state == MEM_BLOCK_OFFLINE)
		return 0;
	/* A block with a section missing can't be off-lined as a unit. */
	if (mem->section_count != sections_per_block)
		return -EINVAL;
	return memory_block_change_state(mem, MEM_BLOCK_OFFLINE, MEM_BLOCK_ONLINE);
}

/* buf equals word, a trailing newline aside. */
static bool word_is(const char *buf, size_t count, const char *word)
{
	size_t len = strlen(word);

	if (count && buf[count - 1] == '\n')
		count--;
	return count == len && !strncmp(buf, word, len);
}

static ssize_t state_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t count)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret, online_type;

	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;

	if (word_is(buf, count, "online_kernel"))
		online_type = MMOP_ONLINE_KERNEL;
	else if (word_is(buf, count, "online_movable"))
		online_type = MMOP_ONLINE_MOVABLE;
	else if (word_is(buf, count, "online"))
		online_type = MMOP_ONLINE_KEEP;
	else if (word_is(buf, count, "offline"))
		online_type = MMOP_OFFLINE;
	else {
		unlock_device_hotplug();
		return -EINVAL;
	}

	mem_hotplug_begin();
	if (online_type == MMOP_OFFLINE) {
		ret = device_offline(&mem->dev);
	} else {
		mem->online_type = online_type;
		ret = device_online(&mem->dev);
	}
	mem_hotplug_done();
	unlock_device_hotplug();

	if (ret < 0)
		return ret;
	if (ret)
		return -EINVAL;
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(state);

static ssize_t phys_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", to_memory_block(dev)->phys_device);
}
static DEVICE_ATTR_RO(phys_device);

/* Whether [start_pfn, end_pfn) lies in one zone; the first and last valid pfn plus one out. */
static bool block_in_one_zone(unsigned long start_pfn, unsigned long end_pfn,
			      unsigned long *valid_start, unsigned long *valid_end)
{
	struct zone *zone = nullptr;
	unsigned long first = 0, last = 0;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct zone *z = page_zone(pfn_to_page(pfn));
		if (zone && z != zone)
			return false;
		if (!zone)
			first = pfn;
		zone = z;
		last = pfn + 1;
	}
	if (!zone)
		return false;
	*valid_start = first;
	*valid_end = last;
	return true;
}

static ssize_t valid_zones_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	unsigned long start_pfn = section_nr_to_pfn(mem->start_section_nr);
	unsigned long nr_pages = PAGES_PER_SECTION * (unsigned long)sections_per_block;
	unsigned long valid_start, valid_end, valid_pages;
	int zone_shift = 0;

	if (!block_in_one_zone(start_pfn, start_pfn + nr_pages, &valid_start, &valid_end))
		return sprintf(buf, "none\n");

	struct zone *zone = page_zone(pfn_to_page(valid_start));
	valid_pages = valid_end - valid_start;
	int n = sprintf(buf, "%s", zone->name);

	if (zone_can_shift(valid_start, valid_pages, ZONE_NORMAL, &zone_shift))
		n += sprintf(buf + n, " %s", (zone + zone_shift)->name);
	if (zone_can_shift(valid_start, valid_pages, ZONE_MOVABLE, &zone_shift))
		n += sprintf(buf + n, " %s", (zone + zone_shift)->name);
	n += sprintf(buf + n, "\n");
	return n;
}
static DEVICE_ATTR_RO(valid_zones);

static struct attribute *memory_memblk_attrs[] = {
	&dev_attr_phys_index.attr,
	&dev_attr_state.attr,
	&dev_attr_phys_device.attr,
	&dev_attr_removable.attr,
	&dev_attr_valid_zones.attr,
	nullptr,
};

static const struct attribute_group memory_memblk_attr_group = {
	.attrs = memory_memblk_attrs,
};

static const struct attribute_group *memory_memblk_attr_groups[] = {
	&memory_memblk_attr_group,
	nullptr,
};

/* ---- root files ---- */

static ssize_t block_size_bytes_show(struct device *dev, struct device_attribute *attr,
				     char *buf)
{
	return sprintf(buf, "%lx\n", get_memory_block_size());
}
static DEVICE_ATTR_RO(block_size_bytes);

static ssize_t auto_online_blocks_show(struct device *dev, struct device_attribute *attr,
				       char *buf)
{
	return sprintf(buf, "%s\n", memhp_auto_online ? "online" : "offline");
}

static ssize_t auto_online_blocks_store(struct device *dev, struct device_attribute *attr,
					const char *buf, size_t count)
{
	if (word_is(buf, count, "online"))
		memhp_auto_online = true;
	else if (word_is(buf, count, "offline"))
		memhp_auto_online = false;
	else
		return -EINVAL;
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(auto_online_blocks);

/* A physical address in decimal, "0x" hexadecimal or "0" octal, as a page frame. */
static int parse_page_address(const char *buf, unsigned long *pfn)
{
	unsigned long long pa;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (kstrtoull(buf, 0, &pa) < 0)
		return -EINVAL;
	*pfn = (unsigned long)(pa >> PAGE_SHIFT);
	return 0;
}

static ssize_t soft_offline_page_store(struct device *dev, struct device_attribute *attr,
				       const char *buf, size_t count)
{
	unsigned long pfn;
	int ret = parse_page_address(buf, &pfn);

	if (ret)
		return ret;
	if (!pfn_valid(pfn))
		return -ENXIO;
	ret = soft_offline_page(pfn_to_page(pfn), 0);
	return ret == 0 ? (ssize_t)count : ret;
}
static DEVICE_ATTR_WO(soft_offline_page);

static ssize_t hard_offline_page_store(struct device *dev, struct device_attribute *attr,
				       const char *buf, size_t count)
{
	unsigned long pfn;
	int ret = parse_page_address(buf, &pfn);

	if (ret)
		return ret;
	ret = memory_failure(pfn, 0, 0);
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_WO(hard_offline_page);

/*
 * Adds one block of memory at the physical address written (it must be
 * block aligned): how memory that no firmware announces is made known.
 */
static ssize_t probe_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t count)
{
	const u64 block_bytes = (u64)MIN_MEMORY_BLOCK_SIZE * (u64)sections_per_block;
	unsigned long long phys_addr;
	int ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	ret = kstrtoull(buf, 0, &phys_addr);
	if (ret)
		return ret;
	if (phys_addr & (block_bytes - 1))
		return -EINVAL;
	/*
	 * Memory hotplug's writer section relies on the device-hotplug lock to
	 * keep a second writer out, as the "state" file and the device core's
	 * "online" file do.
	 */
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = add_memory(memory_add_physaddr_to_nid(phys_addr), phys_addr, block_bytes);
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_WO(probe);

static struct attribute *memory_root_attrs[] = {
	&dev_attr_block_size_bytes.attr,
	&dev_attr_probe.attr,
	&dev_attr_auto_online_blocks.attr,
	&dev_attr_soft_offline_page.attr,
	&dev_attr_hard_offline_page.attr,
	nullptr,
};

static const struct attribute_group memory_root_attr_group = {
	.attrs = memory_root_attrs,
};

static const struct attribute_group *memory_root_attr_groups[] = {
	&memory_root_attr_group,
	nullptr,
};

/* ---- blocks ---- */

extern "C" unsigned long get_memory_block_size(void)
{
	unsigned long block_sz = memory_block_size_bytes();

	if (WARN_ON_ONCE((block_sz & (block_sz - 1)) || block_sz < MIN_MEMORY_BLOCK_SIZE))
		block_sz = MIN_MEMORY_BLOCK_SIZE;
	return block_sz;
}

extern "C" int arch_get_memory_phys_device(unsigned long start_pfn)
{
	return 0;
}

extern "C" bool is_memblock_offlined(struct memory_block *mem)
{
	return mem->state == MEM_BLOCK_OFFLINE;
}

static bool is_zone_device_section_nr(unsigned long section_nr)
{
	unsigned long pfn = section_nr_to_pfn(section_nr);

	return pfn_valid(pfn) && is_zone_device_page(pfn_to_page(pfn));
}

extern "C" bool is_zone_device_section(struct mem_section *ms)
{
	return is_zone_device_section_nr(mem_section_nr(ms));
}

static struct memory_block *find_block_by_nr(unsigned long section_nr, struct memory_block *hint)
{
	unsigned long block_id = base_memory_block_id(section_nr);
	struct device *hintdev = hint ? &hint->dev : nullptr;
	struct device *dev = subsys_find_device_by_id(&memory_subsys, (unsigned int)block_id,
						      hintdev);

	if (hint)
		put_device(&hint->dev);
	return dev ? to_memory_block(dev) : nullptr;
}

extern "C" struct memory_block *find_memory_block_hinted(struct mem_section *section,
							 struct memory_block *hint)
{
	return find_block_by_nr(mem_section_nr(section), hint);
}

extern "C" struct memory_block *find_memory_block(struct mem_section *section)
{
	return find_memory_block_hinted(section, nullptr);
}

static void memory_block_release(struct device *dev)
{
	kfree(to_memory_block(dev));
}

static int init_memory_block(struct memory_block **memory, unsigned long section_nr,
			     unsigned long state)
{
	auto *mem = static_cast<struct memory_block *>(kzalloc(sizeof(struct memory_block), GFP_KERNEL));
	int ret;

	if (!mem)
		return -ENOMEM;
	mem->start_section_nr = base_memory_block_id(section_nr) * (unsigned long)sections_per_block;
	mem->end_section_nr = mem->start_section_nr + (unsigned long)sections_per_block - 1;
	mem->state = state;
	mem->online_type = MMOP_OFFLINE;
	mem->phys_device = arch_get_memory_phys_device(section_nr_to_pfn(mem->start_section_nr));

	mem->dev.bus = &memory_subsys;
	mem->dev.id = (u32)base_memory_block_id(mem->start_section_nr);
	mem->dev.release = memory_block_release;
	mem->dev.groups = memory_memblk_attr_groups;
	mem->dev.offline = state == MEM_BLOCK_OFFLINE;

	ret = device_register(&mem->dev);
	if (ret) {
		put_device(&mem->dev);
		return ret;
	}
	*memory = mem;
	return 0;
}

/* A boot block: on line, counting its present sections. */
static int add_memory_block(unsigned long base_section_nr)
{
	struct memory_block *mem;
	int section_count = 0;
	unsigned long section_nr = 0;

	for (unsigned long i = base_section_nr;
	     i < base_section_nr + (unsigned long)sections_per_block && i < NR_MEM_SECTIONS; i++) {
		if (!present_section_nr(i))
			continue;
		if (section_count == 0)
			section_nr = i;
		section_count++;
	}
	if (section_count == 0)
		return 0;
	int ret = init_memory_block(&mem, section_nr, MEM_BLOCK_ONLINE);
	if (ret)
		return ret;
	mem->section_count = section_count;
	return 0;
}

extern "C" int register_new_memory(int nid, struct mem_section *section)
{
	unsigned long section_nr = mem_section_nr(section);
	struct memory_block *mem;
	int ret = 0;

	if (is_zone_device_section_nr(section_nr))
		return 0;

	MutexGuard guard(mem_sysfs_mutex);
	mem = find_block_by_nr(section_nr, nullptr);
	if (mem) {
		mem->section_count++;
		put_device(&mem->dev);
	} else {
		ret = init_memory_block(&mem, section_nr, MEM_BLOCK_OFFLINE);
		if (ret)
			return ret;
		mem->section_count++;
	}
	if (mem->section_count == sections_per_block)
		ret = register_mem_sect_under_node(mem, nid);
	return ret;
}

extern "C" int unregister_memory_section(struct mem_section *section)
{
	unsigned long section_nr = mem_section_nr(section);
	struct memory_block *mem;

	if (WARN_ON_ONCE(!present_section(section)))
		return -EINVAL;
	if (is_zone_device_section_nr(section_nr))
		return 0;

	MutexGuard guard(mem_sysfs_mutex);
	mem = find_block_by_nr(section_nr, nullptr);
	if (mem) {
		unregister_mem_sect_under_nodes(mem, section_nr);
		mem->section_count--;
		if (mem->section_count == 0) {
			put_device(&mem->dev);
			device_unregister(&mem->dev);
		} else {
			put_device(&mem->dev);
		}
	}
	return 0;
}

extern "C" int __init memory_dev_init(void)
{
	int ret, err = 0;
	unsigned long block_sz;

	ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
	if (ret)
		goto out;

	block_sz = get_memory_block_size();
	sections_per_block = (int)(block_sz / MIN_MEMORY_BLOCK_SIZE);

	{
		MutexGuard guard(mem_sysfs_mutex);
		/* Only blocks holding a present section are made. */
		for (unsigned long nr = next_present_section_nr(0); nr < NR_MEM_SECTIONS;) {
			unsigned long base = nr - nr % (unsigned long)sections_per_block;

			err = add_memory_block(base);
			if (!ret)
				ret = err;
			nr = next_present_section_nr(base + (unsigned long)sections_per_block);
		}
	}
out:
	if (ret)
		pr_err("%s() failed: %d\n", "memory_dev_init", ret);
	return ret;
}

/* ---- what the in-kernel tests drive ---- */

extern "C" int memory_sections_per_block(void)
{
	return sections_per_block;
}
