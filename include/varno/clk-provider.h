/*
 * Clock providers: a provider describes a clock with a clk_hw and a
 * clk_init_data, registers it, and the framework keeps it in the clock tree.
 * The ready-made types below (fixed rate, fixed factor, gate, multiplexer,
 * divider) cover the usual register shapes.
 */
#pragma once
#include <varno/clk.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

/* Lets drivers describe hardware clocks to a common framework that arranges them in a tree. A
   provider embeds a clk_hw in its own structure, points init at a clk_init_data naming the clock,
   its parents and its clk_ops, and registers it. From then on the framework calls the operations
   with that clk_hw, and each callback gets back to its own structure with container_of. The basic
   types are ready-made wrappers of this kind, with operations and registration helpers to match,
   and a composite joins up to three of them into one clock. */
struct clk_core;
struct clk_hw;
struct dentry;
struct file_operations;
typedef u16 umode_t;

/* Framework flags of a clock (clk_init_data.flags). */
#define CLKF_GATE_FOR_RATE       0x1UL    /* a prepared clock refuses rate changes */
#define CLKF_GATE_FOR_PARENT     0x2UL    /* a prepared clock refuses re-parenting */
/* Without this flag the clock can only choose among the rates it can derive from the parent's
   present rate. */
#define CLKF_RATE_FROM_PARENT    0x4UL    /* rate requests go on to the parent */
#define CLKF_KEEP_UNUSED         0x8UL    /* the unused sweep leaves it alone */
#define CLKF_BASIC               0x20UL   /* registered through a basic type */
#define CLKF_RATE_UNCACHED       0x40UL   /* reading the rate recomputes it */
#define CLKF_NO_REPARENT_ON_RATE 0x80UL   /* rate requests keep the current parent */
#define CLKF_ACCURACY_UNCACHED   0x100UL  /* reading the accuracy recomputes it */
#define CLKF_RECALC_AFTER_RATE   0x200UL  /* recompute new rates after the rate change */
#define CLKF_UNGATE_FOR_RATE     0x400UL  /* running while its rate changes */
#define CLKF_CRITICAL            0x800UL  /* never gated */
#define CLKF_PARENT_ON_FOR_OPS   0x1000UL /* the parent runs around the clock's operations */

/* A rate request for determine_rate: in/out fields described by member. */
struct clk_rate_request {
	unsigned long rate;             /* in: asked for; out: achievable */
	/* Limits on the result: an answer in rate outside min_rate to max_rate does not satisfy the
	   request. */
	unsigned long min_rate;
	unsigned long max_rate;
	unsigned long best_parent_rate; /* in: current parent's rate; out: the rate needed */
	struct clk_hw *best_parent_hw;  /* in: current parent; out: chosen parent or null */
};

/* The callbacks of one kind of clock, shared by all clocks of that kind, so per-clock data belongs
   in the structure around clk_hw. Callbacks that the hardware has no use for stay null. */
struct clk_ops {
	/* Turning a clock on takes two steps. prepare runs under a mutex and may sleep, for instance
	   to wait for a PLL to lock, and it comes before enable. */
	int (*prepare)(struct clk_hw *hw);
	void (*unprepare)(struct clk_hw *hw);
	int (*is_prepared)(struct clk_hw *hw);
	void (*unprepare_unused)(struct clk_hw *hw);
	/* Runs under a spinlock with interrupts off, so it must not sleep; slow work belongs in
	   prepare. */
	int (*enable)(struct clk_hw *hw);
	void (*disable)(struct clk_hw *hw);
	int (*is_enabled)(struct clk_hw *hw);
	/* Used by the sweep that turns off clocks nobody has claimed, for hardware that needs another
	   sequence there than in disable. */
	void (*disable_unused)(struct clk_hw *hw);
	/* Computes the rate from the hardware settings and the given parent rate; it changes nothing. */
	unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
	/* Returns the rate the clock could really deliver for the one asked for, without touching
	   hardware. parent_rate is in and out: a clock that can pass requests on writes back the
	   parent rate it would need. */
	long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
	/* Takes the place of round_rate where the choice of parent is part of the answer, as in a
	   multiplexer. Returns 0 or a negative error, with the results left in req. */
	int (*determine_rate)(struct clk_hw *hw, struct clk_rate_request *req);
	int (*set_parent)(struct clk_hw *hw, u8 index);
	/* Returns an index into parent_names, not a register value; a multiplexer with its own
	   encoding has to translate first. */
	u8 (*get_parent)(struct clk_hw *hw);
	int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
	/* For clocks that can switch parent and rate in one go, which avoids a passing state with the
	   new parent and the old divider. */
	int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate,
				   u8 index);
	unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
	int (*get_phase)(struct clk_hw *hw);
	int (*set_phase)(struct clk_hw *hw, int degrees);
	void (*init)(struct clk_hw *hw);
	int (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

/* Read only while the clock registers; may live on the caller's stack. */
struct clk_init_data {
	const char *name;
	const struct clk_ops *ops;
	/* Parents are given by name, so a clock can be registered before its parent is. The order
	   matters: set_parent and get_parent use positions in this array. */
	const char *const *parent_names;
	u8 num_parents;
	unsigned long flags;
};

/* The link between a provider's structure and the framework. The provider sets init before
   registering; registration fills in core and clk. */
struct clk_hw {
	struct clk_core *core;
	struct clk *clk;
	const struct clk_init_data *init;
};

/* ---- fixed rate ---- */
struct clk_fixed_rate {
	struct clk_hw hw;
	unsigned long fixed_rate;
	/* In parts per billion; 0 stands for a perfect clock. */
	unsigned long fixed_accuracy;
	u8 flags;
};

/* ---- fixed factor ---- */
struct clk_fixed_factor {
	struct clk_hw hw;
	unsigned int mult;
	unsigned int div;
};

/* ---- gate ---- */
#define CLK_GATE_INVERTED     0x1 /* writing 1 gates the clock */
/* With bit_idx 3, ungating writes 0x80008 and gating writes 0x80000: bit 19 permits the change of
   bit 3 and the other bits keep their values. Only bit_idx 0 to 15 can work this way. */
#define CLK_GATE_MASKED_WRITE 0x2 /* upper 16 bits are write enables of the lower 16 */

/* A gate or two-way multiplexer driven by one GPIO line (logical values). */
struct gpio_desc;
struct clk_gpio {
	struct clk_hw hw;
	/* A descriptor, although the registration functions take a GPIO number and the polarity
	   separately. */
	struct gpio_desc *gpiod;
};

extern "C" {
extern const struct clk_ops clk_gpio_gate_ops;
extern const struct clk_ops clk_gpio_mux_ops;
struct clk_hw *clk_hw_register_gpio_gate(struct device *dev, const char *name, const char *parent_name,
					 unsigned gpio, bool active_low, unsigned long flags);
struct clk *clk_register_gpio_gate(struct device *dev, const char *name, const char *parent_name, unsigned gpio,
				   bool active_low, unsigned long flags);
struct clk_hw *clk_hw_register_gpio_mux(struct device *dev, const char *name, const char *const *parent_names,
					u8 num_parents, unsigned gpio, bool active_low, unsigned long flags);
struct clk *clk_register_gpio_mux(struct device *dev, const char *name, const char *const *parent_names,
				  u8 num_parents, unsigned gpio, bool active_low, unsigned long flags);
}

struct clk_gate {
	struct clk_hw hw;
	void *reg;
	u8 bit_idx;
	/* Holds CLK_GATE_ values only. Each basic type numbers its flags from 0x1 again, so a flag of
	   another type would be accepted but mean something else. */
	u8 flags;
	/* A pointer, so that clocks with fields in the same register can share one lock. Under
	   separate locks, two read-modify-write cycles could overlap and one change would be lost. */
	spinlock_t *lock;
};

/* ---- multiplexer ---- */
#define CLK_MUX_BASE_ONE     0x1
/* The field holds a single set bit instead of a number: parent 2 is written as 1 << 2 = 4. */
#define CLK_MUX_ONE_HOT      0x2
#define CLK_MUX_MASKED_WRITE 0x4
/* For a selection that software may read but not change; clk_mux_ro_ops serves this case. */
#define CLK_MUX_FIXED        0x8
/* Accept the closest rate, even one above the request, instead of the highest one not above it. */
#define CLK_MUX_NEAREST      0x10

struct clk_mux {
	struct clk_hw hw;
	void *reg;
	/* Register value for each parent index, for hardware whose encoding follows no rule; null when
	   the value follows from the index and the flags. */
	const u32 *table;
	/* Not shifted: it applies after the register has been moved right by shift, so a two-bit field
	   has mask 0x3 wherever it lies. */
	u32 mask;
	u8 shift;
	u8 flags;
	spinlock_t *lock;
};

/* ---- divider ---- */
#define CLK_DIVIDER_DIVISOR_VALUE 0x1
/* The divisor is two to the power of the field: a field of 3 divides by 8, so a 100 MHz parent
   gives 12.5 MHz. With CLK_DIVIDER_DIVISOR_VALUE the same field divides by 3, and with neither
   flag nor table by 3 + 1 = 4. */
#define CLK_DIVIDER_EXPONENT      0x2
/* Tolerates a field of 0 where the field is the divisor itself, for hardware that then passes the
   parent rate through. */
#define CLK_DIVIDER_ALLOW_ZERO    0x4
#define CLK_DIVIDER_MASKED_WRITE  0x8
#define CLK_DIVIDER_NEAREST       0x10
#define CLK_DIVIDER_FIXED         0x20
/* A field of 0 stands for the largest divisor, 1 << width, so a 4-bit field of 0 divides by 16.
   With flags held in a u8, only 0x80 is still free. */
#define CLK_DIVIDER_ZERO_IS_MAX   0x40

/* Pairs a field value with its divisor, for dividers whose steps follow no formula. Since div 0
   marks the end, a table without that entry would be read past its end. */
struct clk_div_table {
	unsigned int val;
	unsigned int div; /* 0 ends the table */
};

struct clk_divider {
	struct clk_hw hw;
	void *reg;
	u8 shift;
	u8 width;
	u8 flags;
	const struct clk_div_table *table;
	spinlock_t *lock;
};

/* ---- fractional divider: parent × m ÷ n ---- */
struct clk_fractional_divider {
	struct clk_hw hw;
	void *reg;
	u8 mshift;
	u8 mwidth;
	/* Registration takes only shifts and widths, so the masks are worked out from them. Unlike the
	   mask of clk_mux they are already in register position: mwidth 4 at mshift 16 gives 0xf0000. */
	u32 mmask;
	u8 nshift;
	u8 nwidth;
	u32 nmask;
	u8 flags;
	spinlock_t *lock;
};

/* ---- multiplier: parent × factor ---- */
#define CLK_MULTIPLIER_ZERO_IS_ONE 0x1
#define CLK_MULTIPLIER_NEAREST     0x2

struct clk_multiplier {
	struct clk_hw hw;
	void *reg;
	u8 shift;
	u8 width;
	u8 flags;
	spinlock_t *lock;
};

/* ---- composite: a parent selector, a rate stage and a gate as one clock ---- */
struct clk_composite {
	struct clk_hw hw;
	/* A copy held per clock rather than a pointer to a shared table, so it can be filled with just
	   the callbacks that this clock's parts support. */
	struct clk_ops ops;
	/* Each part has its own clk_hw because its operations expect the structure around that one,
	   not the composite's. A part that the clock does not have is null. */
	struct clk_hw *mux_hw;
	struct clk_hw *rate_hw;
	struct clk_hw *gate_hw;
	const struct clk_ops *mux_ops;
	const struct clk_ops *rate_ops;
	const struct clk_ops *gate_ops;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct clk_ops clk_fixed_rate_ops;
extern const struct clk_ops clk_fixed_factor_ops;
extern const struct clk_ops clk_gate_ops;
extern const struct clk_ops clk_mux_ops;
extern const struct clk_ops clk_mux_ro_ops;
extern const struct clk_ops clk_divider_ops;
extern const struct clk_ops clk_divider_ro_ops;
extern const struct clk_ops clk_fractional_divider_ops;
extern const struct clk_ops clk_multiplier_ops;

/* Registration */
struct clk *clk_register(struct device *dev, struct clk_hw *hw);
/* Returns 0 or a negative error, whereas clk_register() returns the clk or an error pointer, which
   must be tested with IS_ERR and not against null. */
int clk_hw_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
void clk_hw_unregister(struct clk_hw *hw);
/* Tied to the device: the clock is unregistered by itself when the driver detaches. To drop it
   earlier use devm_clk_unregister(), since the plain call would leave the automatic one to run a
   second time. */
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
int devm_clk_hw_register(struct device *dev, struct clk_hw *hw);
void devm_clk_unregister(struct device *dev, struct clk *clk);
void devm_clk_hw_unregister(struct device *dev, struct clk_hw *hw);

/* Accessors for providers */
const char *clk_hw_get_name(const struct clk_hw *hw);
struct clk_hw *__clk_get_hw(struct clk *clk);
unsigned int clk_hw_get_num_parents(const struct clk_hw *hw);
/* Null for a clock without a parent, so check before using the result. */
struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw);
struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index);
unsigned long clk_hw_get_rate(const struct clk_hw *hw);
unsigned long __clk_get_flags(struct clk *clk);
unsigned long clk_hw_get_flags(const struct clk_hw *hw);
bool __clk_is_enabled(struct clk *clk);
bool clk_hw_is_prepared(const struct clk_hw *hw);
bool clk_hw_is_enabled(const struct clk_hw *hw);
unsigned int __clk_get_enable_count(struct clk *clk);
void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate);

/* Rate helpers, called with the framework's prepare lock held */
unsigned long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate);
int __clk_determine_rate(struct clk_hw *hw, struct clk_rate_request *req);
/* Picks the parent whose rate is highest without going above the request, while the _closest form
   takes the nearest on either side. Asked for 40 MHz with parents at 24 and 48 MHz, this one picks
   24 and the other 48. */
int __clk_mux_determine_rate(struct clk_hw *hw, struct clk_rate_request *req);
int __clk_mux_determine_rate_closest(struct clk_hw *hw, struct clk_rate_request *req);
/* Updates the framework's tree only, for a provider whose hardware has already changed parent; it
   does not call set_parent. */
void clk_hw_reparent(struct clk_hw *hw, struct clk_hw *new_parent);

struct dentry *clk_debugfs_add_file(struct clk_hw *hw, const char *name, umode_t mode, void *data,
				    const struct file_operations *fops);

/* Basic types: the clk_hw_ forms return the clk_hw, the others hw->clk (or an error pointer). */
struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
					  unsigned long flags, unsigned long fixed_rate);
struct clk_hw *clk_hw_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
							const char *parent_name, unsigned long flags,
							unsigned long fixed_rate, unsigned long fixed_accuracy);
struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, unsigned long fixed_rate);
struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name, const char *parent_name,
						  unsigned long flags, unsigned long fixed_rate,
						  unsigned long fixed_accuracy);
/* The registration helper allocates the structure around the clk_hw, so undo it with the function
   of the same type: clk_unregister() alone would leave that memory allocated. */
void clk_unregister_fixed_rate(struct clk *clk);
void clk_hw_unregister_fixed_rate(struct clk_hw *hw);

struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, unsigned int mult, unsigned int div);
struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
				      unsigned long flags, unsigned int mult, unsigned int div);
void clk_unregister_fixed_factor(struct clk *clk);
void clk_hw_unregister_fixed_factor(struct clk_hw *hw);

/* Takes two sets of flags: flags for the CLKF_ values and clk_gate_flags for the CLK_GATE_ values.
   The compiler cannot tell them apart, and CLK_GATE_INVERTED passed as flags would act as
   CLKF_GATE_FOR_RATE, since both are 0x1. */
struct clk_hw *clk_hw_register_gate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
				    spinlock_t *lock);
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
			      unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
			      spinlock_t *lock);
void clk_unregister_gate(struct clk *clk);
void clk_hw_unregister_gate(struct clk_hw *hw);

struct clk_hw *clk_hw_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
					 u8 num_parents, unsigned long flags, void *reg, u8 shift,
					 u32 mask, u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
				   u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
				   u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
/* Takes a field width where the table form takes a mask: width 3 corresponds to mask 0x7. */
struct clk_hw *clk_hw_register_mux(struct device *dev, const char *name, const char *const *parent_names,
				   u8 num_parents, unsigned long flags, void *reg, u8 shift, u8 width,
				   u8 clk_mux_flags, spinlock_t *lock);
struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
			     u8 num_parents, unsigned long flags, void *reg, u8 shift, u8 width,
			     u8 clk_mux_flags, spinlock_t *lock);
void clk_unregister_mux(struct clk *clk);
void clk_hw_unregister_mux(struct clk_hw *hw);

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
				 unsigned long flags, void *reg, u8 shift, u8 width,
				 u8 clk_divider_flags, spinlock_t *lock);
struct clk_hw *clk_hw_register_divider(struct device *dev, const char *name, const char *parent_name,
				       unsigned long flags, void *reg, u8 shift, u8 width,
				       u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name, const char *parent_name,
				       unsigned long flags, void *reg, u8 shift, u8 width,
				       u8 clk_divider_flags, const struct clk_div_table *table, spinlock_t *lock);
struct clk_hw *clk_hw_register_divider_table(struct device *dev, const char *name, const char *parent_name,
					     unsigned long flags, void *reg, u8 shift, u8 width,
					     u8 clk_divider_flags, const struct clk_div_table *table,
					     spinlock_t *lock);
void clk_unregister_divider(struct clk *clk);
void clk_hw_unregister_divider(struct clk_hw *hw);
/* The divider arithmetic without register access, for drivers that reach their registers in
   another way. val is the bare field, already shifted down and masked. */
unsigned long divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate, unsigned int val,
				  const struct clk_div_table *table, unsigned long flags);
long divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate,
			const struct clk_div_table *table, u8 width, unsigned long flags);
/* Returns the field value to program, or a negative error when no valid divisor fits, so test the
   sign before writing it to a register. */
int divider_get_val(unsigned long rate, unsigned long parent_rate, const struct clk_div_table *table,
		    u8 width, unsigned long flags);
struct clk_hw *clk_hw_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
						 unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift,
						 u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift, u8 nwidth,
					    u8 clk_divider_flags, spinlock_t *lock);
void clk_hw_unregister_fractional_divider(struct clk_hw *hw);

/* num_parents is an int here but a u8 in clk_init_data, so values above 255 do not fit. */
struct clk_hw *clk_hw_register_composite(struct device *dev, const char *name, const char *const *parent_names,
					 int num_parents, struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
					 struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
					 struct clk_hw *gate_hw, const struct clk_ops *gate_ops, unsigned long flags);
struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
				   int num_parents, struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
				   struct clk_hw *rate_hw, const struct clk_ops *rate_ops, struct clk_hw *gate_hw,
				   const struct clk_ops *gate_ops, unsigned long flags);
void clk_unregister_composite(struct clk *clk);
#ifdef __cplusplus
}
#endif
