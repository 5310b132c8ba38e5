/*
 * A QEMU TCG plugin counting the guest instructions executed, per
 * translated block, between two code addresses: counting starts when a
 * block at "start" runs (from the machine's start when none is given) and
 * stops for good at the first block at "stop". Then (or at exit, without a
 * stop) it writes the total and one line per block that ran ("<address> <instructions> <runs>") to
 * the file named by "out". tools/insn_profile.py folds the blocks into
 * functions with the kernel's symbol table.
 *
 *   qemu-system-x86_64 ... -plugin build/insn_profile.so,start=0x...,stop=0x...,out=FILE
 *
 * Built on its own (tools/fastpath_bench.sh): cc -shared -fPIC -O2.
 * The few declarations of QEMU's plugin interface it uses are below.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };

extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
	void (*cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb));
extern void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb,
	void (*cb)(unsigned int vcpu, void *udata), enum qemu_plugin_cb_flags flags, void *udata);
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
extern uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
	void (*cb)(qemu_plugin_id_t id, void *udata), void *udata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum kind { NORMAL, WAIT, HELPER };

struct block {
	uint64_t vaddr;
	uint64_t insns;
	uint64_t runs;
	enum kind kind;
	struct block *next;
};

struct range {
	uint64_t lo, hi; /* [lo, hi) */
	enum kind kind;
};

#define MAX_RANGES 64
static struct range ranges[MAX_RANGES];
static int nr_ranges;
static int in_wait;
static uint64_t waited;

#define HASH_SIZE 65536
static struct block *table[HASH_SIZE];
static uint64_t start_addr, stop_addr;
static int counting, stopped;
static uint64_t total;
static const char *out_path = "insn_profile.txt";

static struct block *lookup(uint64_t vaddr, uint64_t insns)
{
	unsigned int h = (unsigned int)((vaddr >> 2) ^ (vaddr >> 18)) & (HASH_SIZE - 1);
	for (struct block *b = table[h]; b; b = b->next)
		if (b->vaddr == vaddr && b->insns == insns)
			return b;
	struct block *b = calloc(1, sizeof(*b));
	b->vaddr = vaddr;
	b->insns = insns;
	b->next = table[h];
	table[h] = b;
	return b;
}

static void at_exit_dump(qemu_plugin_id_t id, void *udata);

static void on_exec(unsigned int vcpu, void *udata)
{
	struct block *b = udata;
	(void)vcpu;
	if (stopped)
		return;
	if (!counting && b->vaddr == start_addr)
		counting = 1;
	if (b->vaddr == stop_addr && counting) {
		stopped = 1;
		at_exit_dump(0, NULL);
		return;
	}
	if (!counting)
		return;
	if (b->kind == WAIT)
		in_wait = 1;
	else if (b->kind == NORMAL)
		in_wait = 0;
	if (in_wait) {
		waited += b->insns;
		return;
	}
	b->runs++;
	total += b->insns;
}

static void on_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	(void)id;
	struct block *b = lookup(qemu_plugin_tb_vaddr(tb), qemu_plugin_tb_n_insns(tb));
	for (int i = 0; i < nr_ranges; i++)
		if (b->vaddr >= ranges[i].lo && b->vaddr < ranges[i].hi)
			b->kind = ranges[i].kind;
	qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec, QEMU_PLUGIN_CB_NO_REGS, b);
}

static void at_exit_dump(qemu_plugin_id_t id, void *udata)
{
	(void)id;
	(void)udata;
	static int written;
	if (written)
		return;
	written = 1;
	FILE *f = fopen(out_path, "w");
	if (!f)
		return;
	fprintf(f, "total %llu reached_stop %d waits %llu\n", (unsigned long long)total, stopped,
		(unsigned long long)waited);
	for (unsigned int h = 0; h < HASH_SIZE; h++)
		for (struct block *b = table[h]; b; b = b->next)
			if (b->runs)
				fprintf(f, "%llx %llu %llu\n", (unsigned long long)b->vaddr,
					(unsigned long long)b->insns, (unsigned long long)b->runs);
	fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
							      int argc, char **argv)
{
	(void)info;
	for (int i = 0; i < argc; i++) {
		if (!strncmp(argv[i], "start=", 6))
			start_addr = strtoull(argv[i] + 6, NULL, 0);
		else if (!strncmp(argv[i], "stop=", 5))
			stop_addr = strtoull(argv[i] + 5, NULL, 0);
		else if (!strncmp(argv[i], "out=", 4))
			out_path = strdup(argv[i] + 4);
		else if ((!strncmp(argv[i], "wait=", 5) || !strncmp(argv[i], "helper=", 7)) &&
			 nr_ranges < MAX_RANGES) {
			struct range *r = &ranges[nr_ranges++];
			char *end;
			r->kind = argv[i][0] == 'w' ? WAIT : HELPER;
			r->lo = strtoull(strchr(argv[i], '=') + 1, &end, 0);
			r->hi = *end == '-' ? strtoull(end + 1, NULL, 0) : r->lo + 1;
		}
	}
	counting = start_addr == 0;
	qemu_plugin_register_vcpu_tb_trans_cb(id, on_trans);
	qemu_plugin_register_atexit_cb(id, at_exit_dump, NULL);
	return 0;
}
