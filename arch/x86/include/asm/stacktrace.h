/*
 * The kernel's stacks (task, interrupt, exception stacks), their
 * classification, and the guessing unwinder that walks them.
 */
#pragma once
#include <varno/types.h>

struct task_struct;
struct pt_regs;

enum stack_type {
	STACK_TYPE_UNKNOWN = 0,
	STACK_TYPE_TASK = 1,
	STACK_TYPE_IRQ = 2,
	STACK_TYPE_SOFTIRQ = 3,
	STACK_TYPE_EXCEPTION = 4,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 4 - 1,
};

struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end; /* the stack is [begin, end) */
	unsigned long *next_sp;     /* where the interrupted stack continues, or NULL */
};

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask;
	struct task_struct *task;
	int graph_idx;
	unsigned long *sp;
};

/* Captured trace; a trace with room left ends with ULONG_MAX. */
struct stack_trace {
	unsigned int nr_entries, max_entries;
	unsigned long *entries;
	int skip;
};

/* A frame record of user code built with frame pointers. */
struct stack_frame_user {
	const void *next_fp;
	unsigned long ret_addr;
};

#ifdef __cplusplus
extern "C" {
#endif
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
const char *stack_type_str(enum stack_type type, const char **begin, const char **end);

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);

void save_stack_trace(struct stack_trace *trace);
/* One log line (or buffer line) per address, indented by spaces + 1 blanks. */
void print_stack_trace(struct stack_trace *trace, int spaces);
int snprint_stack_trace(char *buf, size_t size, struct stack_trace *trace, int spaces);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace);
void save_stack_trace_user(struct stack_trace *trace);
/* The frame-pointer walk of save_stack_trace_user, from a user register frame. */
void __save_stack_trace_user(struct stack_trace *trace, const struct pt_regs *regs);
#ifdef __cplusplus
}
#endif

static inline bool unwind_done(const struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline void unwind_start(struct unwind_state *state, struct task_struct *task,
				struct pt_regs *regs, unsigned long *first_frame)
{
	__unwind_start(state, task, regs, first_frame);
}

/* The caller's own frame: where a dump of the current stack starts. */
static __always_inline unsigned long *get_stack_pointer_here(void)
{
	return (unsigned long *)__builtin_frame_address(0);
}
