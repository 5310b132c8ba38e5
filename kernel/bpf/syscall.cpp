/*
 * Maps and programs as kernel objects, and the bpf system call that makes
 * and uses them.
 *
 * Both kinds of object live behind anonymous-inode descriptors ("bpf-map",
 * "bpf-prog") and are charged, in pages, to the creating user's
 * locked-memory count. A map keeps two counts: every reference, and the
 * references user space can reach; the second reaching zero empties a
 * program array, which breaks the cycles programs and arrays can form.
 */
#include <varno/migrate_disable.h>
#include <varno/anon_inodes.h>
#include <varno/bpf.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

// Above zero while an update or delete command is inside map code on this processor.
DEFINE_PER_CPU(int, bpf_prog_active);

// When nonzero, the whole system call is refused to callers without CAP_SYS_ADMIN.
int sysctl_unprivileged_bpf_disabled;

namespace {

// Both lists are added to and searched without a lock; the stack map, for one, registers from an
// initcall.
LIST_HEAD(bpf_map_types);
LIST_HEAD(bpf_prog_types);

constexpr size_t BPF_ATTR_SIZE = sizeof(union bpf_attr);
// The tail checks are worked out from this layout, which user space shares. For map creation
// map_flags ends at byte 20, so bytes 20 to 47 have to be zero.
static_assert(BPF_ATTR_SIZE == 48);
static_assert(offsetof(union bpf_attr, map_flags) == 16);
static_assert(offsetof(union bpf_attr, flags) == 24);
static_assert(offsetof(union bpf_attr, kern_version) == 40);
static_assert(offsetof(union bpf_attr, bpf_fd) == 8);

/* The kernel version a probe program must have been built for. */
constexpr u32 BPF_KERNEL_VERSION_CODE = (4 << 16) | (9 << 8) | 82;

/* Every byte from the command's last field to the end of the block must be zero. */
bool attr_tail_nonzero(const union bpf_attr *attr, size_t first)
{
	const u8 *p = reinterpret_cast<const u8 *>(attr);

	for (size_t i = first; i < BPF_ATTR_SIZE; i++)
		if (p[i])
			return true;
	return false;
}

// True means the block must be refused; the commands answer it with -EINVAL.
#define CHECK_ATTR(attr, first) attr_tail_nonzero(attr, first)

unsigned long memlock_limit_pages(void)
{
	// The limit is set in bytes and compared in pages: 64 KiB with 4 KiB pages gives 16.
	return task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

int bpf_charge_memlock(struct user_struct *user, u32 pages)
{
	unsigned long memlock_limit = memlock_limit_pages();

	// Added first and tested afterwards, so two charges at once cannot both pass on the same old
	// count. With a limit of 16 and 10 pages held, a charge of 8 reads 18, is taken back to 10 and
	// fails.
	atomic_long_add(pages, &user->locked_vm);
	if ((unsigned long)atomic_long_read(&user->locked_vm) > memlock_limit) {
		atomic_long_add(-(long)pages, &user->locked_vm);
		return -EPERM;
	}
	return 0;
}

void bpf_uncharge_memlock(struct user_struct *user, u32 pages)
{
	atomic_long_add(-(long)pages, &user->locked_vm);
}

int bpf_map_charge_memlock(struct bpf_map *map)
{
	// The reference is kept in map->user, so the pages go back to the user who was charged,
	// whoever drops the map last.
	struct user_struct *user = get_uid(current_user());
	int ret = bpf_charge_memlock(user, map->pages);

	if (ret) {
		free_uid(user);
		return ret;
	}
	map->user = user;
	return 0;
}

void bpf_map_uncharge_memlock(struct bpf_map *map)
{
	struct user_struct *user = map->user;

	// The count has to be lowered before free_uid, which may release the user structure.
	bpf_uncharge_memlock(user, map->pages);
	free_uid(user);
}

// Runs from a work queue because map_free may sleep, as the stack map's does in synchronize_rcu,
// while the last bpf_map_put can come from an RCU callback by way of free_used_maps. Uncharging
// goes first, since map_free releases the memory that holds map->user and map->pages.
void bpf_map_free_deferred(struct work_struct *work)
{
	struct bpf_map *map = container_of(work, struct bpf_map, work);

	bpf_map_uncharge_memlock(map);
	map->ops->map_free(map);
}

int bpf_map_release(struct inode *, struct file *filp)
{
	auto *map = static_cast<struct bpf_map *>(filp->private_data);

	// The type's own hook runs while the descriptor's two references still hold the map.
	if (map->ops->map_release)
		map->ops->map_release(map, filp);
	bpf_map_put_with_uref(map);
	return 0;
}

void bpf_map_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const auto *map = static_cast<const struct bpf_map *>(filp->private_data);

	seq_printf(m, "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n",
		   map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags);
}

// The address of this table also marks a file as a map: __bpf_map_get compares f_op with it before
// it treats private_data as one.
constinit const struct file_operations bpf_map_fops = {
	.release = bpf_map_release,
	.show_fdinfo = bpf_map_show_fdinfo,
};

int bpf_prog_release(struct inode *, struct file *filp)
{
	bpf_prog_put(static_cast<struct bpf_prog *>(filp->private_data));
	return 0;
}

constinit const struct file_operations bpf_prog_fops = {
	.release = bpf_prog_release,
};

const struct bpf_map_ops *find_map_type(u32 type)
{
	struct bpf_map_type_list *tl;

	list_for_each_entry(tl, &bpf_map_types, list_node)
		if (tl->type == type)
			return tl->ops;
	return nullptr;
}

int map_create(union bpf_attr *attr)
{
	const struct bpf_map_ops *ops;
	struct bpf_map *map;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, map_flags) + sizeof(attr->map_flags)))
		return -EINVAL;
	ops = find_map_type(attr->map_type);
	if (!ops)
		return -EINVAL;
	map = ops->map_alloc(attr);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	map->ops = ops;
	map->map_type = static_cast<enum bpf_map_type>(attr->map_type);
	// One reference of each kind, both for the descriptor made below; bpf_map_release drops the
	// two together.
	atomic_set(&map->refcnt, 1);
	atomic_set(&map->usercnt, 1);

	err = bpf_map_charge_memlock(map);
	if (err)
		goto free_map_nouncharge;
	// Must be the last step: once the descriptor is installed, another thread can close it and the
	// map may be gone, so nothing here touches the map after success.
	err = bpf_map_new_fd(map);
	if (err < 0)
		goto free_map;
	return err;
// No descriptor refers to the map on these paths, so it is freed directly and not through its
// counts.
free_map:
	bpf_map_uncharge_memlock(map);
free_map_nouncharge:
	map->ops->map_free(map);
	return err;
}

/* What user space exchanges for one element: one slot per possible processor for the per-CPU kinds. */
u32 bpf_map_value_size(const struct bpf_map *map)
{
	// Each slot is rounded up to 8 bytes: a value_size of 12 with 4 possible processors makes 16 *
	// 4 = 64 bytes.
	if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		return ALIGN((u32)map->value_size, 8U) * num_possible_cpus();
	return map->value_size;
}

void __user *u64_to_ptr(u64 val)
{
	return reinterpret_cast<void __user *>((unsigned long)val);
}

/*
 * The start every element command shares: the map behind attr->map_fd, held for
 * the command, and a kernel copy of the user's key; then, for the commands that
 * pass one, a buffer for the value or the next key. Leaving scope frees the
 * buffer and the key and drops the descriptor, in that order, on every path.
 */
struct map_elem_cmd {
	struct fd f = {};
	struct bpf_map *map = nullptr;
	void *key = nullptr;
	void *buf = nullptr;

	map_elem_cmd() = default;
	// A copy would free the buffers and drop the descriptor a second time.
	map_elem_cmd(const map_elem_cmd &) = delete;
	map_elem_cmd &operator=(const map_elem_cmd &) = delete;

	~map_elem_cmd()
	{
		kfree(buf);
		kfree(key);
		/* A descriptor that was no map has already been let go of. */
		if (map)
			fdput(f);
	}

	/* The descriptor's error first, then -ENOMEM, then -EFAULT for a key that cannot be read. */
	int get(const union bpf_attr *attr)
	{
		struct bpf_map *m;

		f = fdget(attr->map_fd);
		m = __bpf_map_get(f);
		if (IS_ERR(m))
			return (int)PTR_ERR(m);
		// Set only after success, because the destructor takes a non-null map to mean that f still
		// has to be dropped.
		map = m;
		key = kmalloc(map->key_size, GFP_USER);
		if (!key)
			return -ENOMEM;
		if (copy_from_user(key, u64_to_ptr(attr->key), map->key_size) != 0)
			return -EFAULT;
		return 0;
	}

	int alloc_buf(size_t size, gfp_t gfp)
	{
		// To be called at most once per command, since the destructor frees only the last pointer
		// stored here.
		buf = kmalloc(size, gfp);
		return buf ? 0 : -ENOMEM;
	}
};

int map_lookup_elem(union bpf_attr *attr)
{
	void __user *uvalue = u64_to_ptr(attr->value);
	map_elem_cmd cmd;
	struct bpf_map *map;
	void *ptr;
	u32 value_size;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, value) + sizeof(attr->value)))
		return -EINVAL;
	err = cmd.get(attr);
	if (err)
		return err;
	map = cmd.map;
	value_size = bpf_map_value_size(map);
	err = cmd.alloc_buf(value_size, GFP_USER | __GFP_NOWARN);
	if (err)
		return err;

	if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH) {
		err = bpf_percpu_hash_copy(map, cmd.key, cmd.buf);
	} else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
		err = bpf_percpu_array_copy(map, cmd.key, cmd.buf);
	} else if (map->map_type == BPF_MAP_TYPE_STACK_TRACE) {
		rcu_read_lock();
		err = bpf_stackmap_copy(map, cmd.key, cmd.buf);
		rcu_read_unlock();
	} else {
		// The value is copied to the kernel buffer inside the read section, as the element may go
		// away once the section ends. The copy to user space can fault and sleep, so it waits
		// until after the unlock.
		rcu_read_lock();
		ptr = map->ops->map_lookup_elem(map, cmd.key);
		if (ptr)
			memcpy(cmd.buf, ptr, value_size);
		rcu_read_unlock();
		err = ptr ? 0 : -ENOENT;
	}
	if (err)
		return err;

	if (copy_to_user(uvalue, cmd.buf, value_size) != 0)
		return -EFAULT;
	return 0;
}

int map_update_elem(union bpf_attr *attr)
{
	void __user *uvalue = u64_to_ptr(attr->value);
	map_elem_cmd cmd;
	struct bpf_map *map;
	void *key, *value;
	u32 value_size;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, flags) + sizeof(attr->flags)))
		return -EINVAL;
	err = cmd.get(attr);
	if (err)
		return err;
	map = cmd.map;
	value_size = bpf_map_value_size(map);
	err = cmd.alloc_buf(value_size, GFP_USER | __GFP_NOWARN);
	if (err)
		return err;
	key = cmd.key;
	value = cmd.buf;
	// Done before the section below is entered, because reading user memory may fault and sleep.
	if (copy_from_user(value, uvalue, value_size) != 0)
		return -EFAULT;

	/*
	 * No tracing program may run map code on this processor meanwhile. The
	 * map's allocations take locks that sleep on this kernel: the section
	 * keeps to this processor without holding preemption off.
	 */
	migrate_disable();
	this_cpu_inc(bpf_prog_active);
	if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH) {
		err = bpf_percpu_hash_update(map, key, value, attr->flags);
	} else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
		err = bpf_percpu_array_update(map, key, value, attr->flags);
	} else if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY || map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY ||
		   map->map_type == BPF_MAP_TYPE_CGROUP_ARRAY) {
		rcu_read_lock();
		err = bpf_fd_array_map_update_elem(map, cmd.f.file, key, value, attr->flags);
		rcu_read_unlock();
	} else {
		rcu_read_lock();
		err = map->ops->map_update_elem(map, key, value, attr->flags);
		rcu_read_unlock();
	}
	// Undone in reverse order: the count has to go down on the processor where it went up, and
	// only until migrate_enable is the task sure to be there.
	this_cpu_dec(bpf_prog_active);
	migrate_enable();
	return err;
}

int map_delete_elem(union bpf_attr *attr)
{
	map_elem_cmd cmd;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, key) + sizeof(attr->key)))
		return -EINVAL;
	err = cmd.get(attr);
	if (err)
		return err;

	// The same bracket as in map_update_elem, for the same reason.
	migrate_disable();
	this_cpu_inc(bpf_prog_active);
	rcu_read_lock();
	err = cmd.map->ops->map_delete_elem(cmd.map, cmd.key);
	rcu_read_unlock();
	this_cpu_dec(bpf_prog_active);
	migrate_enable();
	return err;
}

int map_get_next_key(union bpf_attr *attr)
{
	void __user *unext_key = u64_to_ptr(attr->next_key);
	map_elem_cmd cmd;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, next_key) + sizeof(attr->next_key)))
		return -EINVAL;
	err = cmd.get(attr);
	if (err)
		return err;
	err = cmd.alloc_buf(cmd.map->key_size, GFP_USER);
	if (err)
		return err;

	// The next key goes to the kernel buffer under RCU and to user space only after the section
	// ends. An error from the type, such as the stack map's -EINVAL, leaves the user's buffer
	// untouched.
	rcu_read_lock();
	err = cmd.map->ops->map_get_next_key(cmd.map, cmd.key, cmd.buf);
	rcu_read_unlock();
	if (err)
		return err;
	if (copy_to_user(unext_key, cmd.buf, cmd.map->key_size) != 0)
		return -EFAULT;
	return 0;
}

int bpf_prog_charge_memlock(struct bpf_prog *prog)
{
	struct user_struct *user = get_uid(current_user());
	int ret = bpf_charge_memlock(user, prog->pages);

	if (ret) {
		free_uid(user);
		return ret;
	}
	prog->aux->user = user;
	prog->aux->charged_pages = prog->pages;
	return 0;
}

/*
 * What was charged, not the pages the program has now: the verifier's
 * rewrites and constant blinding grow it afterwards, and giving back more
 * than was taken would drive locked_vm below zero, which the unsigned
 * limit check then reads as far over every limit.
 */
void bpf_prog_uncharge_memlock(struct bpf_prog *prog)
{
	struct user_struct *user = prog->aux->user;

	bpf_uncharge_memlock(user, prog->aux->charged_pages);
	free_uid(user);
}

void free_used_maps(struct bpf_prog_aux *aux)
{
	// A program's hold on its maps is dropped from refcnt alone and leaves usercnt as it is. A
	// last put only schedules the freeing, so this can run from an RCU callback.
	for (u32 i = 0; i < aux->used_map_cnt; i++)
		bpf_map_put(aux->used_maps[i]);
	kfree(aux->used_maps);
}

// Runs a grace period after the last reference went. The order matters: the maps are found through
// aux, and uncharging reads the user and page count from it, so bpf_prog_free comes last.
void __bpf_prog_put_rcu(struct callback_head *rcu)
{
	struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);

	free_used_maps(aux);
	bpf_prog_uncharge_memlock(aux->prog);
	bpf_prog_free(aux->prog);
}

int find_prog_type(enum bpf_prog_type type, struct bpf_prog *prog)
{
	struct bpf_prog_type_list *tl;

	list_for_each_entry(tl, &bpf_prog_types, list_node) {
		if (tl->type == type) {
			prog->aux->ops = tl->ops;
			prog->type = type;
			return 0;
		}
	}
	return -EINVAL;
}

struct bpf_prog *____bpf_prog_get(struct fd f)
{
	if (!f.file)
		return static_cast<struct bpf_prog *>(ERR_PTR(-EBADF));
	if (f.file->f_op != &bpf_prog_fops) {
		// Dropped here, so a caller that receives an error pointer must not drop f again.
		fdput(f);
		return static_cast<struct bpf_prog *>(ERR_PTR(-EINVAL));
	}
	return static_cast<struct bpf_prog *>(f.file->private_data);
}

struct bpf_prog *__bpf_prog_get(u32 ufd, const enum bpf_prog_type *type)
{
	struct fd f = fdget(ufd);
	struct bpf_prog *prog = ____bpf_prog_get(f);

	if (IS_ERR(prog))
		return prog;
	// A null type accepts a program of any kind.
	if (type && prog->type != *type) {
		prog = static_cast<struct bpf_prog *>(ERR_PTR(-EINVAL));
		goto out;
	}
	// The new reference is taken while the descriptor still keeps the program alive; after the
	// fdput below the caller depends on it alone. At the reference limit this yields -EBUSY as an
	// error pointer, which is passed on.
	prog = bpf_prog_inc(prog);
out:
	fdput(f);
	return prog;
}

constexpr size_t BPF_OBJ_NAME_LEN = 128;

int bpf_prog_load(union bpf_attr *attr)
{
	enum bpf_prog_type type = static_cast<enum bpf_prog_type>(attr->prog_type);
	char license[BPF_OBJ_NAME_LEN];
	struct bpf_prog *prog;
	int err;

	if (CHECK_ATTR(attr, offsetof(union bpf_attr, kern_version) + sizeof(attr->kern_version)))
		return -EINVAL;
	/* The text is copied as asked but means nothing to this system. */
	if (strncpy_from_user(license, static_cast<const char __user *>(u64_to_ptr(attr->license)),
			      sizeof(license) - 1) < 0)
		return -EFAULT;
	license[sizeof(license) - 1] = 0;

	// Checked before the count sizes the allocation below.
	if (attr->insn_cnt >= BPF_MAX_INSNS)
		return -EINVAL;
	if (type == BPF_PROG_TYPE_KPROBE && attr->kern_version != BPF_KERNEL_VERSION_CODE)
		return -EINVAL;
	// Socket filters are the one kind a caller without CAP_SYS_ADMIN may load, provided the sysctl
	// tested on entry lets the call through.
	if (type != BPF_PROG_TYPE_SOCKET_FILTER && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	prog = bpf_prog_alloc(bpf_prog_size(attr->insn_cnt), GFP_USER);
	if (!prog)
		return -ENOMEM;
	// From here on the failure labels fall through in reverse order of the steps: maps, then
	// charge, then the program itself. A failed charge enters at the last label, having nothing to
	// give back.
	err = bpf_prog_charge_memlock(prog);
	if (err)
		goto free_prog_nouncharge;

	prog->len = attr->insn_cnt;
	err = -EFAULT;
	if (copy_from_user(prog->insns, u64_to_ptr(attr->insns), (size_t)prog->len * sizeof(struct bpf_insn)) != 0)
		goto free_prog;

	prog->orig_prog = nullptr;
	prog->jited = 0;
	// This one reference is for the descriptor made at the end; the failure paths free the program
	// directly without consulting the count.
	atomic_set(&prog->aux->refcnt, 1);

	err = find_prog_type(type, prog);
	if (err < 0)
		goto free_prog;

	// Passed by address because the verifier's rewrites can move the program to a new allocation;
	// the labels below then free whatever prog points to by that time.
	err = bpf_check(&prog, attr);
	if (err < 0)
		goto free_used_maps;

	// May also hand back a different program, and reports failure through err, so prog stays
	// usable for the cleanup.
	prog = bpf_prog_select_runtime(prog, &err);
	if (err < 0)
		goto free_used_maps;

	// As with maps, the descriptor comes last: once it is installed, a close elsewhere can release
	// the program.
	err = bpf_prog_new_fd(prog);
	if (err < 0)
		goto free_used_maps;
	return err;

free_used_maps:
	free_used_maps(prog->aux);
free_prog:
	bpf_prog_uncharge_memlock(prog);
free_prog_nouncharge:
	bpf_prog_free(prog);
	return err;
}

int bpf_obj_pin(const union bpf_attr *attr)
{
	if (CHECK_ATTR(attr, offsetof(union bpf_attr, bpf_fd) + sizeof(attr->bpf_fd)))
		return -EINVAL;
	return bpf_obj_pin_user(attr->bpf_fd, static_cast<const char __user *>(u64_to_ptr(attr->pathname)));
}

int bpf_obj_get(const union bpf_attr *attr)
{
	// bpf_fd lies before the tail that is checked, so it needs a test of its own.
	if (CHECK_ATTR(attr, offsetof(union bpf_attr, bpf_fd) + sizeof(attr->bpf_fd)) || attr->bpf_fd != 0)
		return -EINVAL;
	return bpf_obj_get_user(static_cast<const char __user *>(u64_to_ptr(attr->pathname)));
}

} // namespace

void bpf_register_map_type(struct bpf_map_type_list *tl)
{
	list_add(&tl->list_node, &bpf_map_types);
}

void bpf_register_prog_type(struct bpf_prog_type_list *tl)
{
	list_add(&tl->list_node, &bpf_prog_types);
}

int bpf_map_precharge_memlock(u32 pages)
{
	// Nothing is added to locked_vm here: a map type uses this to refuse early, before a large
	// allocation, and the real charge can still fail afterwards.
	struct user_struct *user = get_uid(current_user());
	unsigned long cur = (unsigned long)atomic_long_read(&user->locked_vm);

	free_uid(user);
	if (cur + pages > memlock_limit_pages())
		return -EPERM;
	return 0;
}

void *bpf_map_area_alloc(size_t size)
{
	/* A small area is tried in the slab first, without pressing the allocator. */
	const gfp_t flags = __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO;
	void *area;

	// Up to eight pages, 32 KiB with 4 KiB pages, are tried in the slab; a larger area, or one the
	// slab could not supply, comes from vzalloc. The memory is zeroed either way.
	if (size <= (PAGE_SIZE << 3)) {
		area = kmalloc(size, GFP_USER | flags);
		if (area)
			return area;
	}
	return vzalloc(size);
}

void bpf_map_area_free(void *area)
{
	// kvfree tells slab memory from vmalloc memory by the address, so callers need not remember
	// which one they got.
	kvfree(area);
}

struct bpf_map *bpf_map_inc(struct bpf_map *map, bool uref)
{
	// Counted first and tested afterwards, so callers racing at the limit cannot slip past it
	// together. The caller must already be protected by a reference, since the undo does not check
	// for zero. A refused call leaves usercnt alone.
	if (atomic_inc_return(&map->refcnt) > BPF_MAX_REFCNT) {
		atomic_dec(&map->refcnt);
		return static_cast<struct bpf_map *>(ERR_PTR(-EBUSY));
	}
	if (uref)
		atomic_inc(&map->usercnt);
	return map;
}

void bpf_map_put(struct bpf_map *map)
{
	if (atomic_dec_and_test(&map->refcnt)) {
		// The work item is part of the map itself, so scheduling the freeing needs no allocation
		// that could fail.
		INIT_WORK(&map->work, bpf_map_free_deferred);
		schedule_work(&map->work);
	}
}

void bpf_map_put_uref(struct bpf_map *map)
{
	/* Programs and the arrays holding them may reference each other: user space letting go breaks that. */
	if (atomic_dec_and_test(&map->usercnt) && map->map_type == BPF_MAP_TYPE_PROG_ARRAY)
		bpf_fd_array_map_clear(map);
}

void bpf_map_put_with_uref(struct bpf_map *map)
{
	// The user count goes first: emptying a program array needs the map, which the reference
	// dropped next still holds.
	bpf_map_put_uref(map);
	bpf_map_put(map);
}

int bpf_map_new_fd(struct bpf_map *map)
{
	// The descriptor takes over references the caller already holds and adds none; after a
	// negative result they are still the caller's to drop.
	return anon_inode_getfd("bpf-map", &bpf_map_fops, map, O_RDWR | O_CLOEXEC);
}

struct bpf_map *__bpf_map_get(struct fd f)
{
	if (!f.file)
		return static_cast<struct bpf_map *>(ERR_PTR(-EBADF));
	if (f.file->f_op != &bpf_map_fops) {
		// Dropped here on a mismatch, so callers use fdput only after success; map_elem_cmd relies
		// on this.
		fdput(f);
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	}
	return static_cast<struct bpf_map *>(f.file->private_data);
}

struct bpf_map *bpf_map_get_with_uref(u32 ufd)
{
	struct fd f = fdget(ufd);
	struct bpf_map *map = __bpf_map_get(f);

	if (IS_ERR(map))
		return map;
	// Both counts are raised before the descriptor is let go, so the map cannot vanish in between;
	// an -EBUSY error pointer goes to the caller as it is.
	map = bpf_map_inc(map, true);
	fdput(f);
	return map;
}

struct bpf_prog *bpf_prog_add(struct bpf_prog *prog, int i)
{
	// The sum after adding is what is tested, and a refusal takes back all i references, so the
	// caller gets either the whole batch or none.
	if (atomic_add_return(i, &prog->aux->refcnt) > BPF_MAX_REFCNT) {
		atomic_sub(i, &prog->aux->refcnt);
		return static_cast<struct bpf_prog *>(ERR_PTR(-EBUSY));
	}
	return prog;
}
EXPORT_SYMBOL_GPL(bpf_prog_add);

struct bpf_prog *bpf_prog_inc(struct bpf_prog *prog)
{
	return bpf_prog_add(prog, 1);
}
EXPORT_SYMBOL_GPL(bpf_prog_inc);

void bpf_prog_put(struct bpf_prog *prog)
{
	// Programs may still be running this one under RCU, so the freeing waits for a grace period.
	if (atomic_dec_and_test(&prog->aux->refcnt))
		call_rcu(&prog->aux->rcu, __bpf_prog_put_rcu);
}
EXPORT_SYMBOL_GPL(bpf_prog_put);

int bpf_prog_new_fd(struct bpf_prog *prog)
{
	return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

struct bpf_prog *bpf_prog_get(u32 ufd)
{
	return __bpf_prog_get(ufd, nullptr);
}

struct bpf_prog *bpf_prog_get_type(u32 ufd, enum bpf_prog_type type)
{
	return __bpf_prog_get(ufd, &type);
}
EXPORT_SYMBOL_GPL(bpf_prog_get_type);

SYSCALL_DEFINE3(bpf, int, cmd, union bpf_attr __user *, uattr, unsigned int, size)
{
	union bpf_attr attr = {};
	int err;

	if (!capable(CAP_SYS_ADMIN) && sysctl_unprivileged_bpf_disabled)
		return -EPERM;
	if (!access_ok(VERIFY_READ, uattr, 1))
		return -EFAULT;
	// Also bounds the byte-by-byte loop below.
	if (size > PAGE_SIZE)
		return -E2BIG;

	/* A newer caller's larger block is fine while what this system does not know is zero. */
	if (size > sizeof(attr)) {
		// With a size of 56, bytes 48 to 55 are read one at a time, and a nonzero one gives
		// -E2BIG: the caller is asking for something that would otherwise be silently ignored.
		const unsigned char __user *addr = reinterpret_cast<const unsigned char __user *>(uattr) + sizeof(attr);
		const unsigned char __user *end = reinterpret_cast<const unsigned char __user *>(uattr) + size;

		for (; addr < end; addr++) {
			unsigned char val;

			err = get_user(val, addr);
			if (err)
				return err;
			if (val)
				return -E2BIG;
		}
		// Keeps the copy below within attr.
		size = sizeof(attr);
	}
	// The commands work from this kernel copy, so changes user space makes to the block afterwards
	// do not affect fields already checked.
	if (copy_from_user(&attr, uattr, size) != 0)
		return -EFAULT;

	// Map creation and program loading return a new descriptor on success, while the element
	// commands return zero; failures are negative error codes.
	switch ((unsigned int)cmd) {
	case BPF_MAP_CREATE:
		err = map_create(&attr);
		break;
	case BPF_MAP_LOOKUP_ELEM:
		err = map_lookup_elem(&attr);
		break;
	case BPF_MAP_UPDATE_ELEM:
		err = map_update_elem(&attr);
		break;
	case BPF_MAP_DELETE_ELEM:
		err = map_delete_elem(&attr);
		break;
	case BPF_MAP_GET_NEXT_KEY:
		err = map_get_next_key(&attr);
		break;
	case BPF_PROG_LOAD:
		err = bpf_prog_load(&attr);
		break;
	case BPF_OBJ_PIN:
		err = bpf_obj_pin(&attr);
		break;
	case BPF_OBJ_GET:
		err = bpf_obj_get(&attr);
		break;
	default:
		err = -EINVAL;
		break;
	}
	return err;
}
