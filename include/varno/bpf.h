/*
 * Programs of the in-kernel bytecode machine: the internal instruction,
 * the program record, and the allocation, runtime selection and
 * interpreter every program (converted classic filters included) runs on.
 *
 * The register file: r0 is the return value, r1-r5 carry call arguments,
 * r6-r9 survive calls, r10 is the read-only frame pointer of a
 * MAX_BPF_STACK-byte stack.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <uapi/varno/filter.h>
#include <uapi/varno/bpf.h>
#include <varno/atomic.h>
#include <varno/workqueue.h>
#include <varno/list.h>
#include <varno/percpu.h>

struct sk_buff;
struct sock_fprog_kern;

enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	__MAX_BPF_REG,
};

#define MAX_BPF_REG __MAX_BPF_REG

#define MAX_BPF_STACK 512

struct bpf_insn {
	u8 code;
	u8 dst_reg : 4;
	u8 src_reg : 4;
	s16 off;
	s32 imm;
};
static_assert(sizeof(struct bpf_insn) == 8);

/* The hidden register constant blinding and the compiler use. */
#define BPF_REG_AX MAX_BPF_REG

struct bpf_map;
struct bpf_prog;
struct file;
struct user_struct;
struct bpf_verifier_ops;

/* Limits of the loader and the verifier. */
#define BPF_MAX_INSNS      4096
#define MAX_USED_MAPS      64
#define BPF_MAX_REFCNT     32768

/* Side record of a program: survives every reallocation of the program object. */
struct bpf_prog_aux {
	atomic_t refcnt;
	u32 used_map_cnt;
	u32 max_ctx_offset;
	const struct bpf_verifier_ops *ops;
	struct bpf_map **used_maps;
	struct bpf_prog *prog;
	struct user_struct *user;
	u32 charged_pages;	/* locked memory charged at load, given back at release */
	union {
		struct work_struct work;
		struct callback_head rcu;
	};
};

struct bpf_prog {
	u16 pages;
	u16 jited : 1, cb_access : 1, dst_needed : 1;
	u32 len;
	enum bpf_prog_type type;
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	union {
		struct sock_filter insns[0];
		struct bpf_insn insnsi[0];
	};
};

/* The accounted size of a program of len instructions of either set. */
static inline unsigned int bpf_prog_size(unsigned int len)
{
	return (unsigned int)(offsetof(struct bpf_prog, insns) + len * sizeof(struct bpf_insn));
}

static inline unsigned int bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	return prog->bpf_func(ctx, prog->insnsi);
}

#ifdef __cplusplus
extern "C" {
#endif
/* The origin call instructions encode their target against. */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
void bpf_jit_compile(struct bpf_prog *fp);
unsigned int __bpf_prog_run(const void *ctx, const struct bpf_insn *insn);

/* ---- the compiler ---- */

/* net.core.bpf_jit_enable (compile when non-zero; above 1 also dump) and bpf_jit_harden (blinding). */
extern int bpf_jit_enable;
extern int bpf_jit_harden;

/* The pages of a compiled image; the code starts at a random offset inside the first page. */
struct bpf_binary_header {
	u32 pages;
	u8 image[];
};

typedef void (*bpf_jit_fill_hole_t)(void *area, unsigned int size);

/* The program to run from now on: compiled (maybe a blinded copy) or fp itself, interpreted. */
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *fp);
struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *fp);
struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(struct bpf_binary_header *hdr);

/* Whether a helper may move packet data (the compiled code then reloads its cached pointers). */
bool bpf_helper_changes_skb_data(void *func);
/* A pointer to size bytes at one of the special negative offsets, or null. */
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);

/* The programs' per-processor pseudo-random generator. */
void bpf_user_rnd_init_once(void);
u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/*
 * Where a packet load of size bytes at offset k reads: inside the buffer's
 * linear part, or copied into buf; null when out of range.
 */
const void *bpf_skb_load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf);
#ifdef __cplusplus
}
#endif

/* ---- maps ---- */

struct bpf_map_ops {
	struct bpf_map *(*map_alloc)(union bpf_attr *attr);
	void (*map_release)(struct bpf_map *map, struct file *map_file);
	void (*map_free)(struct bpf_map *map);
	int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);
	void *(*map_lookup_elem)(struct bpf_map *map, void *key);
	int (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	int (*map_delete_elem)(struct bpf_map *map, void *key);
	void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);
	void (*map_fd_put_ptr)(void *ptr);
};

struct bpf_map {
	const struct bpf_map_ops *ops;
	enum bpf_map_type map_type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u32 map_flags;
	u32 pages;
	bool unpriv_array;
	struct user_struct *user;
	atomic_t refcnt;
	atomic_t usercnt;
	struct work_struct work;
};

struct bpf_map_type_list {
	struct list_head list_node;
	const struct bpf_map_ops *ops;
	enum bpf_map_type type;
};

/* Arrays: plain values, per-processor values, or object references. */
struct bpf_array {
	struct bpf_map map;
	u32 elem_size;
	u32 index_mask;
	enum bpf_prog_type owner_prog_type;
	bool owner_jited;
	union {
		char value[0] __aligned(8);
		void *ptrs[0] __aligned(8);
		void *pptrs[0] __aligned(8);
	};
};

/* ---- helpers and program types, as the verifier sees them ---- */

enum bpf_arg_type {
	ARG_DONTCARE = 0,
	ARG_CONST_MAP_PTR,
	ARG_PTR_TO_MAP_KEY,
	ARG_PTR_TO_MAP_VALUE,
	ARG_PTR_TO_STACK,
	ARG_PTR_TO_RAW_STACK,
	ARG_CONST_STACK_SIZE,
	ARG_CONST_STACK_SIZE_OR_ZERO,
	ARG_PTR_TO_CTX,
	ARG_ANYTHING,
};

enum bpf_return_type {
	RET_INTEGER,
	RET_VOID,
	RET_PTR_TO_MAP_VALUE_OR_NULL,
};

struct bpf_func_proto {
	u64 (*func)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
	bool pkt_access;
	enum bpf_return_type ret_type;
	enum bpf_arg_type arg1_type;
	enum bpf_arg_type arg2_type;
	enum bpf_arg_type arg3_type;
	enum bpf_arg_type arg4_type;
	enum bpf_arg_type arg5_type;
};

enum bpf_access_type {
	BPF_READ = 1,
	BPF_WRITE = 2,
};

enum bpf_reg_type {
	NOT_INIT = 0,
	UNKNOWN_VALUE,
	PTR_TO_CTX,
	CONST_PTR_TO_MAP,
	PTR_TO_MAP_VALUE,
	PTR_TO_MAP_VALUE_OR_NULL,
	FRAME_PTR,
	PTR_TO_STACK,
	CONST_IMM,
	PTR_TO_PACKET,
	PTR_TO_PACKET_END,
	PTR_TO_MAP_VALUE_ADJ,
};

struct bpf_verifier_ops {
	const struct bpf_func_proto *(*get_func_proto)(enum bpf_func_id func_id);
	bool (*is_valid_access)(int off, int size, enum bpf_access_type type, enum bpf_reg_type *reg_type);
	int (*gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
	u32 (*convert_ctx_access)(enum bpf_access_type type, int dst_reg, int src_reg, int ctx_off,
				  struct bpf_insn *insn, struct bpf_prog *prog);
};

struct bpf_prog_type_list {
	struct list_head list_node;
	const struct bpf_verifier_ops *ops;
	enum bpf_prog_type type;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int sysctl_unprivileged_bpf_disabled;

long sys_bpf(int cmd, union bpf_attr __user *uattr, unsigned int size);

void bpf_register_map_type(struct bpf_map_type_list *tl);
void bpf_register_prog_type(struct bpf_prog_type_list *tl);

struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len);
bool bpf_prog_array_compatible(struct bpf_array *array, const struct bpf_prog *fp);
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other);
void bpf_jit_free(struct bpf_prog *fp);

int bpf_check(struct bpf_prog **fp, union bpf_attr *attr);

struct fd;
struct bpf_map *__bpf_map_get(struct fd f);
struct bpf_map *bpf_map_get_with_uref(u32 ufd);
struct bpf_map *bpf_map_inc(struct bpf_map *map, bool uref);
void bpf_map_put(struct bpf_map *map);
void bpf_map_put_uref(struct bpf_map *map);
void bpf_map_put_with_uref(struct bpf_map *map);
int bpf_map_new_fd(struct bpf_map *map);
int bpf_map_precharge_memlock(u32 pages);
void *bpf_map_area_alloc(size_t size);
void bpf_map_area_free(void *base);

struct bpf_prog *bpf_prog_add(struct bpf_prog *prog, int i);
struct bpf_prog *bpf_prog_inc(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_get(u32 ufd);
struct bpf_prog *bpf_prog_get_type(u32 ufd, enum bpf_prog_type type);
int bpf_prog_new_fd(struct bpf_prog *prog);

int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
				 u64 map_flags);
void bpf_fd_array_map_clear(struct bpf_map *map);

int bpf_obj_pin_user(u32 ufd, const char __user *pathname);
int bpf_obj_get_user(const char __user *pathname);

int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags);

extern const struct bpf_func_proto bpf_map_lookup_elem_proto;
extern const struct bpf_func_proto bpf_map_update_elem_proto;
extern const struct bpf_func_proto bpf_map_delete_elem_proto;
extern const struct bpf_func_proto bpf_get_prandom_u32_proto;
extern const struct bpf_func_proto bpf_get_smp_processor_id_proto;
extern const struct bpf_func_proto bpf_ktime_get_ns_proto;
extern const struct bpf_func_proto bpf_tail_call_proto;

/* ---- tracing programs ---- */

struct pt_regs;
struct perf_event;
struct perf_sample_data;

/* What a perf-event program is run on; it sees the registers followed by the sample period. */
struct bpf_perf_event_data_kern {
	struct pt_regs *regs;
	struct perf_sample_data *data;
};

/* The program's verdict on a kprobe or trace event hit: 0 means record nothing. */
unsigned int trace_call_bpf(struct bpf_prog *prog, void *ctx);
/* A perf-event program's event overflow: runs the program, then the handler it replaced unless it said 0. */
void bpf_overflow_handler(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
const struct bpf_func_proto *bpf_get_trace_printk_proto(void);
/* Helper 22: the count of a hardware or raw event of a perf-event array, read on its processor. */
extern const struct bpf_func_proto bpf_perf_event_read_proto;

/* Copies len bytes at off of a program context (a packet) to dst; answers how many were left. */
typedef unsigned long (*bpf_ctx_copy_t)(void *dst, const void *src, unsigned long off, unsigned long len);
/*
 * One raw sample into the perf-event array slot named by the low 32 bits
 * of flags: meta_size bytes of meta, then ctx_size bytes of ctx read with
 * ctx_copy. Answers 0 or a negative error as a program sees it.
 */
u64 bpf_event_output(struct bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
		     bpf_ctx_copy_t ctx_copy);
/* The classifier programs' pull of packet data into the linear part (it moves the data). */
u64 bpf_skb_pull_data(u64 skb, u64 len, u64, u64, u64);
/* The classifier programs' byte store into the packet (it may move the data). */
u64 bpf_skb_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags);
/* The classifier programs' checksum fix-ups at the network and transport layers (they may move the data). */
u64 bpf_l3_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);
u64 bpf_l4_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);

/* One filled slot of a perf-event array. */
struct bpf_event_entry {
	struct perf_event *event;
	struct file *perf_file;
	struct file *map_file;
	struct callback_head rcu;
};

/* The ids and chains a stack-trace map holds; user space reads them through the system call. */
int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value);

extern const struct bpf_func_proto bpf_get_stackid_proto;
extern const struct bpf_func_proto bpf_get_stackid_proto_tp;
#ifdef __cplusplus
}
#endif

/* Callers keep a tracing program off a processor that is inside map code. */
DECLARE_PER_CPU(int, bpf_prog_active);

/* ---- building internal instructions ---- */

static inline constexpr struct bpf_insn bpf_insn_make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn insn = {};

	insn.code = code;
	insn.dst_reg = dst & 0xf;
	insn.src_reg = src & 0xf;
	insn.off = off;
	insn.imm = imm;
	return insn;
}

static inline constexpr struct bpf_insn BPF_ALU64_REG(u8 op, u8 dst, u8 src)
{
	return bpf_insn_make((u8)(BPF_ALU64 | op | BPF_X), dst, src, 0, 0);
}
static inline constexpr struct bpf_insn BPF_ALU32_REG(u8 op, u8 dst, u8 src)
{
	return bpf_insn_make((u8)(BPF_ALU | op | BPF_X), dst, src, 0, 0);
}
static inline constexpr struct bpf_insn BPF_ALU32_IMM(u8 op, u8 dst, s32 imm)
{
	return bpf_insn_make((u8)(BPF_ALU | op | BPF_K), dst, 0, 0, imm);
}
static inline constexpr struct bpf_insn BPF_MOV64_REG(u8 dst, u8 src)
{
	return BPF_ALU64_REG(BPF_MOV, dst, src);
}
static inline constexpr struct bpf_insn BPF_MOV32_REG(u8 dst, u8 src)
{
	return BPF_ALU32_REG(BPF_MOV, dst, src);
}
static inline constexpr struct bpf_insn BPF_MOV32_IMM(u8 dst, s32 imm)
{
	return BPF_ALU32_IMM(BPF_MOV, dst, imm);
}
static inline constexpr struct bpf_insn BPF_ENDIAN(u8 type, u8 dst, s32 bits)
{
	return bpf_insn_make((u8)(BPF_ALU | BPF_END | type), dst, 0, 0, bits);
}
static inline constexpr struct bpf_insn BPF_LDX_MEM(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make((u8)(BPF_LDX | size | BPF_MEM), dst, src, off, 0);
}
static inline constexpr struct bpf_insn BPF_STX_MEM(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make((u8)(BPF_STX | size | BPF_MEM), dst, src, off, 0);
}
static inline constexpr struct bpf_insn BPF_JMP_IMM(u8 op, u8 dst, s32 imm, s16 off)
{
	return bpf_insn_make((u8)(BPF_JMP | op | BPF_K), dst, 0, off, imm);
}
static inline constexpr struct bpf_insn BPF_EXIT_INSN()
{
	return bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}
static inline constexpr struct bpf_insn BPF_ALU64_IMM(u8 op, u8 dst, s32 imm)
{
	return bpf_insn_make((u8)(BPF_ALU64 | op | BPF_K), dst, 0, 0, imm);
}
static inline constexpr struct bpf_insn BPF_MOV64_IMM(u8 dst, s32 imm)
{
	return BPF_ALU64_IMM(BPF_MOV, dst, imm);
}
static inline constexpr struct bpf_insn BPF_JMP_REG(u8 op, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make((u8)(BPF_JMP | op | BPF_X), dst, src, off, 0);
}
static inline constexpr struct bpf_insn BPF_ST_MEM(u8 size, u8 dst, s16 off, s32 imm)
{
	return bpf_insn_make((u8)(BPF_ST | size | BPF_MEM), dst, 0, off, imm);
}
