/*
 * Kernel-side environment of the bytecode-machine tests: maps behind a
 * small table of fake descriptors (a descriptor of another kind beside
 * them), the capability answer the test chooses, and a program type whose
 * context is 84 bytes of 32-bit words with the map helpers, as the
 * socket-filter type offers them.
 */
#include <varno/bpf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/once.h>
#include <varno/percpu.h>
#include <varno/prandom.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {
bool bpf_test_capable = true;
volatile unsigned long jiffies;
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(struct task_struct *, current_task);
}
DEFINE_PER_CPU(int, bpf_prog_active);

namespace {

constinit const struct file_operations fake_map_fops = {};
constinit const struct file_operations fake_other_fops = {};
constexpr int NR_FAKE_FDS = 80;
struct file fake_files[NR_FAKE_FDS];

} // namespace

extern "C" {

bool capable(int)
{
	return bpf_test_capable;
}

unsigned long __fdget(unsigned int fd)
{
	if (fd >= NR_FAKE_FDS || !fake_files[fd].f_op)
		return 0;
	return (unsigned long)&fake_files[fd];
}

void fput(struct file *) {}

/* Puts map behind descriptor fd (or a file of another kind for a null map). */
void bpf_test_install_fd(unsigned int fd, struct bpf_map *map)
{
	fake_files[fd].f_op = map ? &fake_map_fops : &fake_other_fops;
	fake_files[fd].private_data = map;
}

void bpf_test_clear_fds(void)
{
	memset(fake_files, 0, sizeof(fake_files));
}

struct bpf_map *__bpf_map_get(struct fd f)
{
	if (!f.file)
		return static_cast<struct bpf_map *>(ERR_PTR(-EBADF));
	if (f.file->f_op != &fake_map_fops) {
		fdput(f);
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	}
	return static_cast<struct bpf_map *>(f.file->private_data);
}

struct bpf_map *bpf_map_inc(struct bpf_map *map, bool uref)
{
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
	atomic_dec(&map->refcnt);
}

int set_memory_ro(unsigned long, int)
{
	return 0;
}

int set_memory_rw(unsigned long, int)
{
	return 0;
}

const void *bpf_skb_load_pointer(const struct sk_buff *, int, unsigned int, void *)
{
	return nullptr;
}

/* The host has no compiler: every program stays on the interpreter. */
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *fp)
{
	return fp;
}

void bpf_jit_free(struct bpf_prog *fp)
{
	__bpf_prog_free(fp);
}

/* Blinding's random values: a fixed sequence the test can restart. */
u32 bpf_test_random_seed = 1;

unsigned int get_random_int(void)
{
	bpf_test_random_seed = bpf_test_random_seed * 1103515245u + 12345u;
	return bpf_test_random_seed;
}

void prandom_seed_full_state(struct rnd_state *) {}

u32 prandom_u32_state(struct rnd_state *)
{
	return 4;
}

bool __do_once_start(bool *done, unsigned long *)
{
	return !*done;
}

void __do_once_done(bool *done, struct static_key *, unsigned long *)
{
	*done = true;
}

/* The helpers the test programs call, over the map's own operations. */
u64 test_map_lookup(u64 r1, u64 r2, u64, u64, u64)
{
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r1);

	return (unsigned long)map->ops->map_lookup_elem(map, reinterpret_cast<void *>((unsigned long)r2));
}

u64 test_map_update(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r1);

	return (u64)(s64)map->ops->map_update_elem(map, reinterpret_cast<void *>((unsigned long)r2),
						   reinterpret_cast<void *>((unsigned long)r3), r4);
}

u64 test_probe_read(u64, u64, u64, u64, u64)
{
	return 0;
}

u64 test_csum_diff(u64, u64, u64, u64, u64 r5)
{
	return r5;
}

} // extern "C"

namespace {

const struct bpf_func_proto lookup_proto = {
	.func = test_map_lookup,
	.pkt_access = true,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto update_proto = {
	.func = test_map_update,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
	.arg3_type = ARG_PTR_TO_MAP_VALUE,
	.arg4_type = ARG_ANYTHING,
};

/* A helper that fills a stack buffer (raw stack) of a given size. */
const struct bpf_func_proto probe_read_proto = {
	.func = test_probe_read,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_RAW_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE,
	.arg3_type = ARG_ANYTHING,
};

/* A helper taking two buffers whose sizes may be zero. */
const struct bpf_func_proto csum_diff_proto = {
	.func = test_csum_diff,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE_OR_ZERO,
	.arg3_type = ARG_PTR_TO_STACK,
	.arg4_type = ARG_CONST_STACK_SIZE_OR_ZERO,
	.arg5_type = ARG_ANYTHING,
};

const struct bpf_func_proto *test_func_proto(enum bpf_func_id id)
{
	switch (id) {
	case BPF_FUNC_map_lookup_elem:
		return &lookup_proto;
	case BPF_FUNC_map_update_elem:
		return &update_proto;
	case BPF_FUNC_probe_read:
		return &probe_read_proto;
	case BPF_FUNC_csum_diff:
		return &csum_diff_proto;
	default:
		return nullptr;
	}
}

/* Words 76 and 80 read as the packet's start and end, as a classifier's context gives them. */
bool test_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *reg_type)
{
	if (off < 0 || off >= 84 || off % size || size != 4)
		return false;
	if (type == BPF_WRITE)
		return off >= 48 && off <= 64;
	if (off == 76)
		*reg_type = PTR_TO_PACKET;
	else if (off == 80)
		*reg_type = PTR_TO_PACKET_END;
	return true;
}

/* Context words are rewritten to the same offset doubled, so a test sees the rewrite. */
u32 test_convert_ctx_access(enum bpf_access_type type, int dst, int src, int off, struct bpf_insn *buf,
			    struct bpf_prog *)
{
	if (type == BPF_WRITE)
		buf[0] = BPF_STX_MEM(BPF_W, (u8)dst, (u8)src, (s16)(off * 2));
	else
		buf[0] = BPF_LDX_MEM(BPF_W, (u8)dst, (u8)src, (s16)(off * 2));
	return 1;
}

} // namespace

extern "C" {
extern const struct bpf_verifier_ops bpf_test_ops;
const struct bpf_verifier_ops bpf_test_ops = {
	.get_func_proto = test_func_proto,
	.is_valid_access = test_is_valid_access,
	.convert_ctx_access = test_convert_ctx_access,
};

void *bpf_test_call_base(void)
{
	return reinterpret_cast<void *>(__bpf_call_base);
}

}

/* The answer lives with the socket code, which these tests do not build; none of their helpers moves packet data. */
bool bpf_helper_changes_skb_data(void *)
{
	return false;
}
