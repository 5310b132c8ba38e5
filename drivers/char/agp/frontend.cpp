/*
 * /dev/agpgart: one program at a time is the controller; it acquires the
 * bridge, sets its mode, allocates memory blocks and binds them into the
 * aperture, maps the whole aperture, and lets other processes (clients)
 * map the ranges it reserved for them. Every entry point holds agp_mutex.
 */
#include "agp.h"
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/miscdevice.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/pat.h>
#include <asm/pgtable_types.h>

namespace {

/* agp_file_private::access_flags */
constexpr int AGP_FF_ALLOW_CLIENT = 0;
constexpr int AGP_FF_ALLOW_CONTROLLER = 1;
constexpr int AGP_FF_IS_CLIENT = 2;
constexpr int AGP_FF_IS_CONTROLLER = 3;
constexpr int AGP_FF_IS_VALID = 4;

/* Commands, type letter 'A', with their native and 32-bit numbers. */
constexpr unsigned int AGPIOC_INFO = 0x80084100;
constexpr unsigned int AGPIOC_INFO32 = 0x80044100;
constexpr unsigned int AGPIOC_ACQUIRE = 0x4101;
constexpr unsigned int AGPIOC_RELEASE = 0x4102;
constexpr unsigned int AGPIOC_SETUP = 0x40084103;
constexpr unsigned int AGPIOC_SETUP32 = 0x40044103;
constexpr unsigned int AGPIOC_RESERVE = 0x40084104;
constexpr unsigned int AGPIOC_RESERVE32 = 0x40044104;
constexpr unsigned int AGPIOC_PROTECT = 0x40084105;
constexpr unsigned int AGPIOC_PROTECT32 = 0x40044105;
constexpr unsigned int AGPIOC_ALLOCATE = 0xc0084106;
constexpr unsigned int AGPIOC_ALLOCATE32 = 0xc0044106;
constexpr unsigned int AGPIOC_DEALLOCATE = 0x40044107;
constexpr unsigned int AGPIOC_BIND = 0x40084108;
constexpr unsigned int AGPIOC_BIND32 = 0x40044108;
constexpr unsigned int AGPIOC_UNBIND = 0x40084109;
constexpr unsigned int AGPIOC_UNBIND32 = 0x40044109;

/* The records user programs pass, native layout. */
struct agp_info {
	struct agp_version version;
	u32 bridge_id;
	u32 agp_mode;
	unsigned long aper_base;
	size_t aper_size;
	size_t pg_total;
	size_t pg_system;
	size_t pg_used;
};
static_assert(sizeof(struct agp_info) == 56);

struct agp_setup {
	u32 agp_mode;
};

struct agp_segment {
	off_t pg_start;
	size_t pg_count;
	int prot;
};
static_assert(sizeof(struct agp_segment) == 24);

struct agp_region {
	pid_t pid;
	size_t seg_count;
	struct agp_segment __user *seg_list;
};
static_assert(sizeof(struct agp_region) == 24);

struct agp_allocate {
	int key;
	size_t pg_count;
	u32 type;
	u32 physical;
};
static_assert(sizeof(struct agp_allocate) == 24);

struct agp_bind {
	int key;
	off_t pg_start;
};
static_assert(sizeof(struct agp_bind) == 16);

struct agp_unbind {
	int key;
	u32 priority;
};

/* The 32-bit layout. */
struct agp_info32 {
	struct agp_version version;
	u32 bridge_id;
	u32 agp_mode;
	s32 aper_base;
	u32 aper_size;
	u32 pg_total;
	u32 pg_system;
	u32 pg_used;
};
static_assert(sizeof(struct agp_info32) == 32);

struct agp_segment32 {
	s32 pg_start;
	u32 pg_count;
	int prot;
};

struct agp_region32 {
	s32 pid;
	u32 seg_count;
	u32 seg_list;
};

struct agp_allocate32 {
	s32 key;
	u32 pg_count;
	u32 type;
	u32 physical;
};

struct agp_bind32 {
	s32 key;
	s32 pg_start;
};

struct agp_segment_priv {
	off_t pg_start;
	size_t pg_count;
	pgprot_t prot;
};

struct agp_client {
	struct agp_client *next;
	struct agp_client *prev;
	pid_t pid;
	int num_segments;
	struct agp_segment_priv **segments;
};

struct agp_controller {
	struct agp_controller *next;
	struct agp_controller *prev;
	pid_t pid;
	int num_clients;
	struct agp_memory *pool;
	struct agp_client *clients;
};

struct agp_file_private {
	struct agp_file_private *next;
	struct agp_file_private *prev;
	pid_t my_pid;
	unsigned long access_flags;
};

struct agp_front_data {
	struct mutex agp_mutex;
	struct agp_controller *current_controller;
	struct agp_controller *controllers;
	struct agp_file_private *file_priv_list;
	bool used_by_controller;
	bool backend_acquired;
};

struct agp_front_data agp_fe;

/* Doubly linked lists that insert at the head. */
template <typename T>
void list_push(T **head, T *item)
{
	item->prev = nullptr;
	item->next = *head;
	if (*head)
		(*head)->prev = item;
	*head = item;
}

template <typename T>
void list_unlink(T **head, T *item)
{
	if (item->prev)
		item->prev->next = item->next;
	else
		*head = item->next;
	if (item->next)
		item->next->prev = item->prev;
	item->next = item->prev = nullptr;
}

struct agp_file_private *agp_find_private(pid_t pid)
{
	for (struct agp_file_private *curr = agp_fe.file_priv_list; curr; curr = curr->next)
		if (curr->my_pid == pid)
			return curr;
	return nullptr;
}

struct agp_client *find_client_in(struct agp_controller *ctrl, pid_t pid)
{
	for (struct agp_client *c = ctrl ? ctrl->clients : nullptr; c; c = c->next)
		if (c->pid == pid)
			return c;
	return nullptr;
}

struct agp_client *agp_find_client_by_pid(pid_t id)
{
	return find_client_in(agp_fe.current_controller, id);
}

struct agp_controller *agp_find_controller_by_pid(pid_t id)
{
	for (struct agp_controller *c = agp_fe.controllers; c; c = c->next)
		if (c->pid == id)
			return c;
	return nullptr;
}

struct agp_memory *agp_find_mem_by_key(int key)
{
	if (!agp_fe.current_controller)
		return nullptr;
	for (struct agp_memory *m = agp_fe.current_controller->pool; m; m = m->next)
		if (m->key == key)
			return m;
	return nullptr;
}

void agp_free_segments(struct agp_client *client)
{
	if (client->segments) {
		kfree(*client->segments);
		kfree(client->segments);
		client->segments = nullptr;
	}
	client->num_segments = 0;
}

void set_valid_client(pid_t pid, bool valid)
{
	struct agp_file_private *priv = agp_find_private(pid);
	if (!priv)
		return;
	if (valid) {
		set_bit(AGP_FF_IS_VALID, &priv->access_flags);
		set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
	} else {
		clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
		clear_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
	}
}

int agp_remove_client(pid_t id)
{
	for (struct agp_controller *ctrl = agp_fe.controllers; ctrl; ctrl = ctrl->next) {
		struct agp_client *client = find_client_in(ctrl, id);
		if (!client)
			continue;
		list_unlink(&ctrl->clients, client);
		ctrl->num_clients--;
		agp_free_segments(client);
		kfree(client);
		return 0;
	}
	return -EINVAL;
}

struct agp_client *agp_create_client(pid_t id)
{
	auto *client = static_cast<struct agp_client *>(kzalloc(sizeof(struct agp_client), GFP_KERNEL));
	if (!client)
		return nullptr;
	client->pid = id;
	list_push(&agp_fe.current_controller->clients, client);
	agp_fe.current_controller->num_clients++;
	return client;
}

pgprot_t agp_convert_mmap_flags(int prot)
{
	unsigned long vm_flags = VM_SHARED;
	if (prot & 1)
		vm_flags |= VM_READ;
	if (prot & 2)
		vm_flags |= VM_WRITE;
	if (prot & 4)
		vm_flags |= VM_EXEC;
	return vm_get_page_prot(vm_flags);
}

/* Takes over seg, the region's user segments copied in, and frees it. */
int agp_create_segment(struct agp_client *client, struct agp_segment *seg, size_t count)
{
	auto *segs = static_cast<struct agp_segment_priv *>(kcalloc(count, sizeof(struct agp_segment_priv), GFP_KERNEL));
	if (!segs) {
		kfree(seg);
		return -ENOMEM;
	}
	for (size_t i = 0; i < count; i++) {
		segs[i].pg_start = seg[i].pg_start;
		segs[i].pg_count = seg[i].pg_count;
		segs[i].prot = agp_convert_mmap_flags(seg[i].prot);
	}
	kfree(seg);
	auto **holder = static_cast<struct agp_segment_priv **>(kzalloc(sizeof(struct agp_segment_priv *), GFP_KERNEL));
	if (!holder) {
		kfree(segs);
		return -ENOMEM;
	}
	*holder = segs;
	agp_free_segments(client);
	client->segments = holder;
	client->num_segments = static_cast<int>(count);
	return 0;
}

void agp_controller_make_current(struct agp_controller *controller)
{
	for (struct agp_client *c = controller->clients; c; c = c->next)
		set_valid_client(c->pid, true);
	agp_fe.current_controller = controller;
}

void agp_controller_release_current(struct agp_controller *controller, struct agp_file_private *controller_priv)
{
	clear_bit(AGP_FF_IS_VALID, &controller_priv->access_flags);
	for (struct agp_client *c = controller->clients; c; c = c->next) {
		struct agp_file_private *priv = agp_find_private(c->pid);
		if (priv)
			clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
	}
	agp_fe.current_controller = nullptr;
	agp_fe.used_by_controller = false;
	agp_backend_release(agp_bridge);
}

void agp_remove_all_memory(struct agp_controller *controller)
{
	struct agp_memory *mem = controller->pool;
	while (mem) {
		struct agp_memory *next = mem->next;
		agp_free_memory(mem);
		mem = next;
	}
	controller->pool = nullptr;
}

void agp_remove_all_clients(struct agp_controller *controller)
{
	struct agp_client *client = controller->clients;
	while (client) {
		struct agp_client *next = client->next;
		agp_free_segments(client);
		struct agp_file_private *priv = agp_find_private(client->pid);
		if (priv) {
			clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
			clear_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
		}
		kfree(client);
		client = next;
	}
	controller->clients = nullptr;
}

void agp_remove_controller(struct agp_controller *controller, struct agp_file_private *priv)
{
	list_unlink(&agp_fe.controllers, controller);
	agp_remove_all_memory(controller);
	agp_remove_all_clients(controller);
	if (agp_fe.current_controller == controller) {
		agp_fe.current_controller = nullptr;
		agp_fe.backend_acquired = false;
		agp_backend_release(agp_bridge);
	}
	kfree(controller);
}

struct agp_memory *agp_allocate_memory_wrap(size_t pg_count, u32 type)
{
	struct agp_memory *memory = agp_allocate_memory(agp_bridge, pg_count, type);
	if (!memory)
		return nullptr;
	list_push(&agp_fe.current_controller->pool, memory);
	return memory;
}

void agp_free_memory_wrap(struct agp_memory *memory)
{
	list_unlink(&agp_fe.current_controller->pool, memory);
	agp_free_memory(memory);
}

/* ---- the commands ---- */

int agpioc_acquire_wrap(struct agp_file_private *priv)
{
	if (!test_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags))
		return -EPERM;
	if (agp_fe.current_controller)
		return -EBUSY;
	if (!agp_bridge)
		return -ENODEV;
	if (atomic_read(&agp_bridge->agp_in_use))
		return -EBUSY;
	atomic_inc(&agp_bridge->agp_in_use);
	agp_fe.backend_acquired = true;
	struct agp_controller *controller = agp_find_controller_by_pid(priv->my_pid);
	if (!controller) {
		controller = static_cast<struct agp_controller *>(kzalloc(sizeof(*controller), GFP_KERNEL));
		if (!controller) {
			agp_fe.backend_acquired = false;
			agp_backend_release(agp_bridge);
			return -ENOMEM;
		}
		controller->pid = priv->my_pid;
		list_push(&agp_fe.controllers, controller);
	}
	agp_controller_make_current(controller);
	set_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags);
	set_bit(AGP_FF_IS_VALID, &priv->access_flags);
	return 0;
}

int agpioc_release_wrap(struct agp_file_private *priv)
{
	agp_controller_release_current(agp_fe.current_controller, priv);
	return 0;
}

int agpioc_setup_wrap(void __user *arg)
{
	struct agp_setup mode;
	if (copy_from_user(&mode, arg, sizeof(mode)))
		return -EFAULT;
	agp_enable(agp_bridge, mode.agp_mode);
	return 0;
}

/* The region's segments are in kernel memory (seg, count of them); the file of pid becomes a client. */
int agpioc_reserve_common(pid_t pid, struct agp_segment *seg, size_t count)
{
	struct agp_client *client = agp_find_client_by_pid(pid);
	if (!client) {
		client = agp_create_client(pid);
		if (!client) {
			kfree(seg);
			return -ENOMEM;
		}
		set_valid_client(pid, true);
	}
	return agp_create_segment(client, seg, count);
}

int agpioc_reserve_empty(pid_t pid)
{
	/* No segments: the client goes. */
	set_valid_client(pid, true);
	if (agp_find_client_by_pid(pid))
		return agp_remove_client(pid);
	return 0;
}

int agpioc_reserve_wrap(void __user *arg)
{
	struct agp_region reserve;
	if (copy_from_user(&reserve, arg, sizeof(reserve)))
		return -EFAULT;
	if (static_cast<unsigned int>(reserve.seg_count) >= 178956970u) /* ~0U / sizeof(struct agp_segment) */
		return -EFAULT;
	if (reserve.seg_count == 0)
		return agpioc_reserve_empty(reserve.pid);
	if (reserve.seg_count >= 16384)
		return -EINVAL;
	size_t bytes = sizeof(struct agp_segment) * reserve.seg_count;
	auto *segment = static_cast<struct agp_segment *>(kmalloc(bytes, GFP_KERNEL));
	if (!segment)
		return -ENOMEM;
	if (copy_from_user(segment, reserve.seg_list, bytes)) {
		kfree(segment);
		return -EFAULT;
	}
	return agpioc_reserve_common(reserve.pid, segment, reserve.seg_count);
}

int agpioc_reserve32(void __user *arg)
{
	struct agp_region32 reserve;
	if (copy_from_user(&reserve, arg, sizeof(reserve)))
		return -EFAULT;
	if (reserve.seg_count >= 357913941u) /* ~0U / sizeof(struct agp_segment32) */
		return -EFAULT;
	if (reserve.seg_count == 0)
		return agpioc_reserve_empty(reserve.pid);
	if (reserve.seg_count >= 16384)
		return -EINVAL;
	auto *seg32 = static_cast<struct agp_segment32 *>(kmalloc(sizeof(struct agp_segment32) * reserve.seg_count,
								    GFP_KERNEL));
	if (!seg32)
		return -ENOMEM;
	if (copy_from_user(seg32, reinterpret_cast<void __user *>(static_cast<unsigned long>(reserve.seg_list)),
			   sizeof(struct agp_segment32) * reserve.seg_count)) {
		kfree(seg32);
		return -EFAULT;
	}
	auto *seg = static_cast<struct agp_segment *>(kmalloc(sizeof(struct agp_segment) * reserve.seg_count, GFP_KERNEL));
	if (!seg) {
		kfree(seg32);
		return -ENOMEM;
	}
	for (u32 i = 0; i < reserve.seg_count; i++) {
		seg[i].pg_start = seg32[i].pg_start;
		seg[i].pg_count = seg32[i].pg_count;
		seg[i].prot = seg32[i].prot;
	}
	kfree(seg32);
	return agpioc_reserve_common(reserve.pid, seg, reserve.seg_count);
}

int agpioc_allocate_wrap(void __user *arg)
{
	struct agp_allocate alloc;
	if (copy_from_user(&alloc, arg, sizeof(alloc)))
		return -EFAULT;
	if (alloc.type >= AGP_USER_TYPES)
		return -EINVAL;
	struct agp_memory *memory = agp_allocate_memory_wrap(alloc.pg_count, alloc.type);
	if (!memory)
		return -ENOMEM;
	alloc.key = memory->key;
	alloc.physical = memory->physical;
	if (copy_to_user(arg, &alloc, sizeof(alloc))) {
		agp_free_memory_wrap(memory);
		return -EFAULT;
	}
	return 0;
}

int agpioc_allocate32(void __user *arg)
{
	struct agp_allocate32 alloc;
	if (copy_from_user(&alloc, arg, sizeof(alloc)))
		return -EFAULT;
	/*
	 * User types are for in-kernel owners that fill the pages: a program
	 * would get a page array of its size, uncounted against the memory
	 * limit, and nothing it can bind.
	 */
	if (alloc.type >= AGP_USER_TYPES)
		return -EINVAL;
	struct agp_memory *memory = agp_allocate_memory_wrap(alloc.pg_count, alloc.type);
	if (!memory)
		return -ENOMEM;
	alloc.key = memory->key;
	alloc.physical = memory->physical;
	if (copy_to_user(arg, &alloc, sizeof(alloc))) {
		agp_free_memory_wrap(memory);
		return -EFAULT;
	}
	return 0;
}

int agpioc_deallocate_wrap(int key)
{
	struct agp_memory *memory = agp_find_mem_by_key(key);
	if (!memory)
		return -EINVAL;
	agp_free_memory_wrap(memory);
	return 0;
}

int agpioc_bind_common(int key, off_t pg_start)
{
	struct agp_memory *memory = agp_find_mem_by_key(key);
	if (!memory)
		return -EINVAL;
	return agp_bind_memory(memory, pg_start);
}

int agpioc_unbind_common(int key)
{
	struct agp_memory *memory = agp_find_mem_by_key(key);
	if (!memory)
		return -EINVAL;
	return agp_unbind_memory(memory);
}

int agpioc_info_common(struct agp_info *userinfo)
{
	struct agp_kern_info kerninfo;
	agp_copy_info(agp_bridge, &kerninfo);
	memset(userinfo, 0, sizeof(*userinfo));
	userinfo->version.major = kerninfo.version.major;
	userinfo->version.minor = kerninfo.version.minor;
	if (kerninfo.device)
		userinfo->bridge_id = static_cast<u32>(kerninfo.device->vendor) | static_cast<u32>(kerninfo.device->device) << 16;
	userinfo->agp_mode = static_cast<u32>(kerninfo.mode);
	userinfo->aper_base = kerninfo.aper_base;
	userinfo->aper_size = kerninfo.aper_size;
	userinfo->pg_total = userinfo->pg_system = static_cast<size_t>(kerninfo.max_memory);
	userinfo->pg_used = static_cast<size_t>(kerninfo.current_memory);
	return 0;
}

/* The checks every command but acquire passes first; 0 to go on. */
int controller_checks(struct agp_file_private *priv)
{
	if (!agp_fe.current_controller)
		return -EINVAL;
	if (!agp_fe.backend_acquired)
		return -EBUSY;
	if (!test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags))
		return -EPERM;
	if (agp_fe.current_controller->pid != priv->my_pid)
		return -EBUSY;
	return 0;
}

long agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	MutexGuard guard(agp_fe.agp_mutex);
	if (cmd == AGPIOC_ACQUIRE)
		return agpioc_acquire_wrap(priv);
	int ret = controller_checks(priv);
	if (ret)
		return ret;
	switch (cmd) {
	case AGPIOC_INFO: {
		struct agp_info info;
		agpioc_info_common(&info);
		return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case AGPIOC_RELEASE:
		return agpioc_release_wrap(priv);
	case AGPIOC_SETUP:
		return agpioc_setup_wrap(uarg);
	case AGPIOC_RESERVE:
		return agpioc_reserve_wrap(uarg);
	case AGPIOC_PROTECT:
		return -EINVAL;
	case AGPIOC_ALLOCATE:
		return agpioc_allocate_wrap(uarg);
	case AGPIOC_DEALLOCATE:
		return agpioc_deallocate_wrap(static_cast<int>(arg));
	case AGPIOC_BIND: {
		struct agp_bind bind;
		if (copy_from_user(&bind, uarg, sizeof(bind)))
			return -EFAULT;
		return agpioc_bind_common(bind.key, bind.pg_start);
	}
	case AGPIOC_UNBIND: {
		struct agp_unbind unbind;
		if (copy_from_user(&unbind, uarg, sizeof(unbind)))
			return -EFAULT;
		return agpioc_unbind_common(unbind.key);
	}
	}
	return -ENOTTY;
}

long agp_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	MutexGuard guard(agp_fe.agp_mutex);
	if (cmd == AGPIOC_ACQUIRE)
		return agpioc_acquire_wrap(priv);
	int ret = controller_checks(priv);
	if (ret)
		return ret;
	switch (cmd) {
	case AGPIOC_INFO32: {
		struct agp_info info;
		agpioc_info_common(&info);
		struct agp_info32 info32 = {};
		info32.version = info.version;
		info32.bridge_id = info.bridge_id;
		info32.agp_mode = info.agp_mode;
		info32.aper_base = static_cast<s32>(info.aper_base);
		info32.aper_size = static_cast<u32>(info.aper_size);
		info32.pg_total = static_cast<u32>(info.pg_total);
		info32.pg_system = static_cast<u32>(info.pg_system);
		info32.pg_used = static_cast<u32>(info.pg_used);
		return copy_to_user(uarg, &info32, sizeof(info32)) ? -EFAULT : 0;
	}
	case AGPIOC_RELEASE:
		return agpioc_release_wrap(priv);
	case AGPIOC_SETUP32:
		return agpioc_setup_wrap(uarg);
	case AGPIOC_RESERVE32:
		return agpioc_reserve32(uarg);
	case AGPIOC_PROTECT32:
		return -EINVAL;
	case AGPIOC_ALLOCATE32:
		return agpioc_allocate32(uarg);
	case AGPIOC_DEALLOCATE:
		return agpioc_deallocate_wrap(static_cast<int>(arg));
	case AGPIOC_BIND32: {
		struct agp_bind32 bind;
		if (copy_from_user(&bind, uarg, sizeof(bind)))
			return -EFAULT;
		return agpioc_bind_common(bind.key, bind.pg_start);
	}
	case AGPIOC_UNBIND32: {
		struct agp_unbind unbind;
		if (copy_from_user(&unbind, uarg, sizeof(unbind)))
			return -EFAULT;
		return agpioc_unbind_common(unbind.key);
	}
	}
	return -ENOTTY;
}

int agp_map_aperture(struct vm_area_struct *vma, unsigned long offset, unsigned long size,
		     const struct agp_kern_info &kerninfo)
{
	if (kerninfo.vm_ops) {
		vma->vm_ops = kerninfo.vm_ops;
		return 0;
	}
	vma->vm_page_prot = pgprot_writecombine(vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, (kerninfo.aper_base + offset) >> PAGE_SHIFT, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

bool agp_find_seg_in_client(const struct agp_client *client, unsigned long offset, unsigned long size,
			    pgprot_t page_prot)
{
	if (!client->segments)
		return false;
	const struct agp_segment_priv *seg = *client->segments;
	off_t pg_start = static_cast<off_t>(offset / PAGE_SIZE);
	size_t pg_count = size / PAGE_SIZE;
	for (int i = 0; i < client->num_segments; i++)
		if (seg[i].pg_start == pg_start && seg[i].pg_count == pg_count &&
		    pgprot_val(seg[i].prot) == pgprot_val(page_prot))
			return true;
	return false;
}

int agp_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	MutexGuard guard(agp_fe.agp_mutex);
	if (!agp_fe.backend_acquired || !test_bit(AGP_FF_IS_VALID, &priv->access_flags))
		return -EPERM;
	struct agp_kern_info kerninfo;
	agp_copy_info(agp_bridge, &kerninfo);
	unsigned long size = vma->vm_end - vma->vm_start;
	unsigned long current_size = kerninfo.aper_size * 0x100000;
	unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;

	if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags)) {
		if (size + offset > current_size || size + offset < size)
			return -EINVAL;
		struct agp_client *client = agp_find_client_by_pid(task_pid_nr(current));
		if (!client)
			return -EPERM;
		if (!agp_find_seg_in_client(client, offset, size, vma->vm_page_prot))
			return -EINVAL;
		return agp_map_aperture(vma, offset, size, kerninfo);
	}
	if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
		/*
		 * AGP_FF_IS_VALID is cleared only on the file that released or closed: a
		 * second controller file of the same process may still hold it
		 * after its process stopped being the controller.
		 */
		if (!agp_fe.current_controller || agp_fe.current_controller->pid != priv->my_pid)
			return -EPERM;
		if (size != current_size)
			return -EINVAL;
		return agp_map_aperture(vma, 0, size, kerninfo);
	}
	return -EPERM;
}

int agp_open(struct inode *inode, struct file *file)
{
	if (MINOR(inode->i_rdev) != AGPGART_MINOR)
		return -ENXIO;
	MutexGuard guard(agp_fe.agp_mutex);
	auto *priv = static_cast<struct agp_file_private *>(kzalloc(sizeof(struct agp_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	set_bit(AGP_FF_ALLOW_CLIENT, &priv->access_flags);
	priv->my_pid = task_pid_nr(current);
	if (capable(CAP_SYS_RAWIO))
		set_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags);
	if (agp_find_client_by_pid(priv->my_pid)) {
		set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
		set_bit(AGP_FF_IS_VALID, &priv->access_flags);
	}
	list_push(&agp_fe.file_priv_list, priv);
	file->private_data = priv;
	return 0;
}

int agp_release(struct inode *, struct file *file)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	MutexGuard guard(agp_fe.agp_mutex);
	if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
		struct agp_controller *controller = agp_find_controller_by_pid(priv->my_pid);
		if (controller) {
			if (controller == agp_fe.current_controller)
				agp_controller_release_current(controller, priv);
			agp_remove_controller(controller, priv);
		}
	}
	if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags))
		agp_remove_client(priv->my_pid);
	list_unlink(&agp_fe.file_priv_list, priv);
	kfree(priv);
	file->private_data = nullptr;
	return 0;
}

constinit const struct file_operations agp_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.unlocked_ioctl = agp_ioctl,
	.compat_ioctl = agp_compat_ioctl,
	.mmap = agp_mmap,
	.open = agp_open,
	.release = agp_release,
};

struct miscdevice agp_miscdev = {
	.minor = AGPGART_MINOR,
	.name = "agpgart",
	.fops = &agp_fops,
};

} // namespace

extern "C" {

int agp_frontend_initialize(void)
{
	memset(&agp_fe, 0, sizeof(agp_fe));
	mutex_init(&agp_fe.agp_mutex);
	if (misc_register(&agp_miscdev)) {
		pr_err("agpgart: unable to get minor: %d\n", AGPGART_MINOR);
		return -EIO;
	}
	return 0;
}

void agp_frontend_cleanup(void)
{
	misc_deregister(&agp_miscdev);
}

} // extern "C"
