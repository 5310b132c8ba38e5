/*
 * The random-number service's internals: the entropy pools, their
 * accounting and the ChaCha20 generator, shared by the pool code, the
 * generator, the devices and the in-kernel tests.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>
#include <varno/wait.h>

// Declares the state and functions through which entropy moves from event sources into pools and
// on to readers. Bytes are mixed into an entropy_store and credited separately, so mixing alone
// does not raise a pool's count. Extraction serves the blocking device, while a crng_state
// produces output in 64-byte blocks and can be reseeded from a pool. Wait queues and wakeup
// thresholds are shared globals that tie the pool accounting to sleeping readers and writers.
struct fasync_struct;
struct file;
struct poll_table_struct;

struct poolinfo {
	int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
	int tap1, tap2, tap3, tap4, tap5;
};

/* Rows of poolinfo_table. */
enum { INPUT_POOL_SHAPE = 0, OUTPUT_POOL_SHAPE = 1 };
// Indexed by the shape constants above, so the order of the rows must match the enum.
extern "C" const struct poolinfo poolinfo_table[2];

// Sizes are in 32-bit words: 128 words hold 4096 bits, and 32 words hold 1024.
#define INPUT_POOL_WORDS  128
#define OUTPUT_POOL_WORDS 32
#define ENTROPY_SHIFT     3 /* the count is kept in eighths of a bit */
#define EXTRACT_SIZE      10

// One pool and its accounting. The words sit behind a pointer and their dimensions behind
// poolinfo, so pools of different sizes share this type.
struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool;
	const char *name;
	struct entropy_store *pull;
	struct work_struct push_work;
	unsigned long last_pulled;
	spinlock_t lock;
	u16 add_ptr;
	u16 input_rotate;
	// Held in eighths of a bit, so a full 4096-bit pool reads 32768 here. Shift right by
	// ENTROPY_SHIFT before comparing it with a threshold in bits.
	int entropy_count;
	int entropy_total;
	// These flags share one storage unit, so writing one may rewrite its neighbours; concurrent
	// updates need common locking.
	unsigned int initialized : 1;
	unsigned int limit : 1;
	unsigned int last_data_init : 1;
	u8 last_data[EXTRACT_SIZE];
};

struct timer_rand_state {
	u64 last_time;
	long last_delta, last_delta2;
	unsigned dont_count_entropy : 1;
};

#define TIMER_RAND_STATE_START 0xfffedb08UL

struct crng_state {
	// Sixteen words make 64 bytes, the size of a ChaCha20 block and of the output buffers passed
	// to the extract functions.
	u32 state[16];
	unsigned long init_time;
	spinlock_t lock;
};

// Five minutes, expressed in jiffies.
#define CRNG_RESEED_INTERVAL (300 * HZ)

extern "C" {

extern struct entropy_store input_pool;
extern struct entropy_store blocking_pool;
extern struct crng_state primary_crng;
// Zero means not yet seeded: getrandom waits on crng_init_wait for it to become positive, and
// urandom reads log a notice meanwhile.
extern int crng_init;
extern int crng_init_cnt;
extern wait_queue_head_t crng_init_wait;
extern wait_queue_head_t random_read_wait;
extern wait_queue_head_t random_write_wait;
extern struct fasync_struct *fasync;
// Both thresholds are in whole bits and can change at run time through sysctl, so read them afresh
// at each decision.
extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern int random_min_urandom_seed;

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_store *r, int nbits);
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
void extract_buf(struct entropy_store *r, u8 *out);
ssize_t _extract_entropy(struct entropy_store *r, void *buf, size_t nbytes);
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);
// Returns the bytes delivered, zero when none could be extracted, or a negative error; the
// blocking read loop depends on telling these apart.
ssize_t extract_entropy_user(struct entropy_store *r, void __user *buf, size_t nbytes);
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void add_timer_randomness(struct timer_rand_state *state, unsigned num);
void init_std_data(struct entropy_store *r);

/* The bits a timing delta earns (the smallest of the three deltas, already halved). */
int timer_delta_bits(unsigned long delta);

void crng_initialize(struct crng_state *crng);
int crng_fast_load(const char *cp, size_t len);
void crng_reseed(struct crng_state *crng, struct entropy_store *r);
void _extract_crng(struct crng_state *crng, u8 out[64]);
void extract_crng(u8 out[64]);
/* The generator extract_crng uses on this processor. */
struct crng_state *select_crng(void);
void _crng_backtrack_protect(struct crng_state *crng, u8 tmp[64], int used);
void crng_backtrack_protect(u8 tmp[64], int used);
ssize_t extract_crng_user(void __user *buf, size_t nbytes);

/* The devices' operations. */
ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
ssize_t random_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos);
unsigned int random_poll(struct file *file, struct poll_table_struct *wait);
long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
int random_fasync(int fd, struct file *filp, int on);

} // extern "C"
