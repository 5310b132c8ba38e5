/*
 * Random numbers for the kernel's own use, and the event sources that feed
 * the entropy pool.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct module;
struct gendisk;
struct file_operations;

/* Told once when the generator becomes fully seeded. */
struct random_ready_callback {
	struct list_head list;
	void (*func)(struct random_ready_callback *rdy);
	struct module *owner;
};

#ifdef __cplusplus
extern "C" {
#endif
unsigned int get_random_int(void);
unsigned long get_random_long(void);
void get_random_bytes(void *buf, int nbytes);
void get_random_bytes_arch(void *buf, int nbytes);
static inline u32 get_random_u32(void) { return get_random_int(); }
static inline u64 get_random_u64(void) { return get_random_long(); }

/* val scaled into [0, ep_ro): the high word of the product, no division. */
static inline u32 reciprocal_scale(u32 val, u32 ep_ro) { return (u32)(((u64)val * ep_ro) >> 32); }
/* The next value of a linear congruential sequence: cheap, not random. */
static inline u32 next_pseudo_random32(u32 seed) { return seed * 1664525u + 1013904223u; }
unsigned long randomize_page(unsigned long start, unsigned long range);

int add_random_ready_callback(struct random_ready_callback *rdy);
void del_random_ready_callback(struct random_ready_callback *rdy);

void add_device_randomness(const void *buf, unsigned int size);
/* The same for a caller holding a sleeping lock, whose hold already pins it to its processor. */
void add_device_randomness_pinned(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags, unsigned long ip);
void add_disk_randomness(struct gendisk *disk);
void rand_initialize_disk(struct gendisk *disk);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);

long sys_getrandom(char __user *buf, size_t count, unsigned int flags);

/* The character devices' operations (minors 8 and 9 of the memory devices). */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
#ifdef __cplusplus
}
#endif
