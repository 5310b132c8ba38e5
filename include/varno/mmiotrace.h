/*
 * MMIO tracing: every mapping of device memory and every access a driver
 * makes through one. The interception layer (arch/x86/mm/kmmio.cpp,
 * mmio-mod.cpp) makes the pages of traced mappings fault, decodes the
 * faulting instruction and hands records to the "mmiotrace" tracer
 * (kernel/trace/trace_mmiotrace.cpp), which switches it on and off.
 */
#pragma once
#include <varno/list.h>
#include <varno/types.h>
#include <stdarg.h>

struct pt_regs;
struct kmmio_probe;

typedef void (*kmmio_pre_handler_t)(struct kmmio_probe *, struct pt_regs *, unsigned long addr);
typedef void (*kmmio_post_handler_t)(struct kmmio_probe *, unsigned long condition, struct pt_regs *);

/* A probed kernel virtual range: every access to its pages calls the handlers around it. */
struct kmmio_probe {
	struct list_head list; /* in kmmio_probes */
	unsigned long addr;
	unsigned long len;
	kmmio_pre_handler_t pre_handler;
	kmmio_post_handler_t post_handler;
	void *private_;
};

enum mm_io_opcode {
	MMIO_READ = 0x1,
	MMIO_WRITE = 0x2,
	MMIO_PROBE = 0x3,   /* a mapping made */
	MMIO_UNPROBE = 0x4, /* a mapping removed */
	MMIO_UNKNOWN_OP = 0x5, /* an access by an instruction the decoder does not know */
};

struct mmiotrace_rw {
	resource_size_t phys;
	unsigned long value;
	unsigned long pc;
	int map_id;
	unsigned char opcode;
	unsigned char width;
};

struct mmiotrace_map {
	resource_size_t phys;
	unsigned long virt;
	unsigned long len;
	int map_id;
	unsigned char opcode;
};

#ifdef __cplusplus
extern "C" {
#endif

/* While probes exist the page-fault path offers each kernel fault to kmmio_handler first. */
extern int kmmio_count;
static inline bool is_kmmio_active(void) { return __atomic_load_n(&kmmio_count, __ATOMIC_RELAXED) != 0; }

int register_kmmio_probe(struct kmmio_probe *p);
void unregister_kmmio_probe(struct kmmio_probe *p);
int kmmio_init(void);
void kmmio_cleanup(void);
int kmmio_handler(struct pt_regs *regs, unsigned long addr);

/* The mapping hooks ioremap and iounmap call. */
void mmiotrace_ioremap(resource_size_t offset, unsigned long size, void *addr);
void mmiotrace_iounmap(volatile void *addr);
__printf(1, 2) int mmiotrace_printk(const char *fmt, ...);

/* The tracer's calls. */
void enable_mmiotrace(void);
void disable_mmiotrace(void);

/* The tracer: records written by the interception layer. */
void mmio_trace_rw(struct mmiotrace_rw *rw);
void mmio_trace_mapping(struct mmiotrace_map *map);
int mmio_trace_printk(const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif
