/*
 * Event filters: boolean expressions over a record's fields, compiled from
 * text into a tree of predicates and evaluated against every record.
 *
 * The text is tokenised and turned into postfix order with an operator
 * stack, checked, and built into predicates bottom up: leaves compare one
 * field with a value (numbers at the field's width and signedness,
 * strings exactly or as a glob) through a function chosen for the field's
 * kind, inner nodes are "&&" and "||", and "!" negates the predicate made
 * last. Runs of one operator over leaves are folded into flat lists;
 * matching walks the tree through its parent links, without recursion. A
 * failed compilation leaves the text with an error report and a filter
 * that passes every record. A system's filter is built for each of its
 * events that has the fields it names.
 */
#include "trace.h"
#include <varno/perf_event.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lock_guard.h>
#include <varno/lockdep.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

namespace {

enum filter_op_ids { OP_OR, OP_AND, OP_GLOB, OP_NE, OP_EQ, OP_LT, OP_LE, OP_GT, OP_GE, OP_BAND, OP_NOT, OP_NONE,
		     OP_OPEN_PAREN };

struct filter_op {
	int id;
	const char *string;
	int precedence;
};

const struct filter_op filter_ops[] = {
	{ OP_OR, "||", 1 },  { OP_AND, "&&", 2 }, { OP_GLOB, "~", 4 },      { OP_NE, "!=", 4 },
	{ OP_EQ, "==", 4 },  { OP_LT, "<", 5 },   { OP_LE, "<=", 5 },       { OP_GT, ">", 5 },
	{ OP_GE, ">=", 5 },  { OP_BAND, "&", 6 }, { OP_NOT, "!", 6 },       { OP_NONE, "OP_NONE", 0 },
	{ OP_OPEN_PAREN, "(", 0 },
};

enum {
	FILT_ERR_NONE,
	FILT_ERR_INVALID_OP,
	FILT_ERR_UNBALANCED_PAREN,
	FILT_ERR_TOO_MANY_OPERANDS,
	FILT_ERR_OPERAND_TOO_LONG,
	FILT_ERR_FIELD_NOT_FOUND,
	FILT_ERR_ILLEGAL_FIELD_OP,
	FILT_ERR_ILLEGAL_INTVAL,
	FILT_ERR_BAD_SUBSYS_FILTER,
	FILT_ERR_TOO_MANY_PREDS,
	FILT_ERR_MISSING_FIELD,
	FILT_ERR_INVALID_FILTER,
	FILT_ERR_IP_FIELD_ONLY,
	FILT_ERR_ILLEGAL_NOT_OP,
};

const char *const err_text[] = {
	"No error",
	"Invalid operator",
	"Unbalanced parens",
	"Too many operands",
	"Operand too long",
	"Field not found",
	"Illegal operation for field type",
	"Illegal integer value",
	"Couldn't find or set field in one of a subsystem's events",
	"Too many terms in predicate expression",
	"Missing field name and/or value",
	"Meaningless filter expression",
	"Only 'ip' field is supported for function trace",
	"Illegal use of '!'",
};

constexpr int MAX_FILTER_PRED = 16384;

const char DEFAULT_SYS_FILTER_MESSAGE[] = "### global filter ###\n"
					  "# Use this to set filters for multiple events.\n"
					  "# Only events with the given fields will be affected.\n"
					  "# If no events are modified, an error message will be displayed here\n";
constexpr int MAX_OPERAND = 256;

} // namespace

struct filter_pred;
struct regex;
typedef int (*filter_pred_fn_t)(struct filter_pred *pred, void *event);
typedef int (*regex_match_func)(char *str, struct regex *r, int len);

/* The string pattern of a string leaf. */
struct regex {
	char pattern[MAX_OPERAND];
	int len;
	int field_len;
	regex_match_func match;
};

/*
 * One node of a compiled filter: a leaf compares one field, a logical
 * node ("&&", "||") joins two children. The links are positions in the
 * filter's array: left is FILTER_PRED_INVALID at a leaf, bit 15 of parent
 * tells a right child, bit 15 of index marks a foldable node while
 * compiling. A folded node keeps the positions of its leaves in ops.
 */
struct filter_pred {
	filter_pred_fn_t fn;
	u64 val;
	struct regex regex;
	unsigned short *ops;
	const struct ftrace_event_field *field;
	int offset;
	int not_;
	int op;
	unsigned short index;
	unsigned short parent;
	unsigned short left;
	unsigned short right;
};

struct event_filter {
	int n_preds;
	int a_preds;
	struct filter_pred *preds;
	struct filter_pred *root; /* set last: a filter without one passes everything */
	char *filter_string;
};

namespace {

/* --- parsing --- */

struct postfix_elt {
	int op;
	char *operand;
};

struct opstack_op {
	int op;
};

/* One compilation: the text being read, the operator stack, the postfix built, the last error. */
struct filter_parse_state {
	const struct filter_op *ops;
	struct opstack_op opstack[MAX_FILTER_PRED];
	int nr_ops;
	struct postfix_elt *postfix;
	int nr_postfix, max_postfix;
	int lasterr;
	int lasterr_pos;
	struct {
		const char *string;
		int cnt;
		int tail;
	} infix;
	struct {
		char string[MAX_OPERAND];
		int tail;
	} operand;
};

int parse_error(struct filter_parse_state *ps, int err)
{
	ps->lasterr = err;
	return -EINVAL;
}

int postfix_append(struct filter_parse_state *ps, int op, const char *operand)
{
	if (ps->nr_postfix == ps->max_postfix) {
		int n = ps->max_postfix ? 2 * ps->max_postfix : 16;
		auto *p = static_cast<struct postfix_elt *>(krealloc(ps->postfix, (size_t)n * sizeof(struct postfix_elt), GFP_KERNEL));

		if (!p)
			return -ENOMEM;
		ps->postfix = p;
		ps->max_postfix = n;
	}
	char *copy = nullptr;
	if (operand) {
		copy = kstrdup(operand, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	ps->postfix[ps->nr_postfix++] = { op, copy };
	return 0;
}

int flush_operand(struct filter_parse_state *ps)
{
	if (!ps->operand.tail)
		return 0;
	int ret = postfix_append(ps, OP_NONE, ps->operand.string);
	memset(ps->operand.string, 0, sizeof(ps->operand.string));
	ps->operand.tail = 0;
	return ret;
}

int infix_next(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return 0;
	ps->infix.cnt--;
	return ps->infix.string[ps->infix.tail++];
}

int infix_peek(struct filter_parse_state *ps)
{
	return ps->infix.tail >= (int)strlen(ps->infix.string) ? 0 : ps->infix.string[ps->infix.tail];
}

bool is_op_char(int c)
{
	for (const auto &op : filter_ops) {
		if (op.id == OP_NONE)
			break;
		if (c == op.string[0])
			return true;
	}
	return false;
}

int lookup_op(const char *text)
{
	for (const auto &op : filter_ops) {
		if (op.id == OP_NONE)
			break;
		if (!strcmp(text, op.string))
			return op.id;
	}
	return OP_NONE;
}

/* The operator starting with firstch: two characters if they name one (the second is consumed), else one. */
int infix_get_op(struct filter_parse_state *ps, int firstch)
{
	char two[3] = { (char)firstch, (char)infix_peek(ps), 0 };
	int op = lookup_op(two);

	if (op != OP_NONE) {
		if (ps->infix.cnt)
			infix_next(ps);
		return op;
	}
	two[1] = 0;
	return lookup_op(two);
}

int filter_parse(struct filter_parse_state *ps)
{
	bool in_string = false;
	int ch, ret;

	while ((ch = infix_next(ps))) {
		if (ch == '"') {
			in_string = !in_string;
			continue;
		}
		if (!in_string) {
			if (isspace(ch))
				continue;
			if (is_op_char(ch)) {
				int op = infix_get_op(ps, ch);

				if (op == OP_NONE)
					return parse_error(ps, FILT_ERR_INVALID_OP);
				if ((ret = flush_operand(ps)))
					return ret;
				while (ps->nr_ops &&
				       filter_ops[ps->opstack[ps->nr_ops - 1].op].precedence >= filter_ops[op].precedence) {
					if ((ret = postfix_append(ps, ps->opstack[--ps->nr_ops].op, nullptr)))
						return ret;
				}
				if (ps->nr_ops == MAX_FILTER_PRED)
					return parse_error(ps, FILT_ERR_TOO_MANY_PREDS);
				ps->opstack[ps->nr_ops++].op = op;
				continue;
			}
			if (ch == '(') {
				if (ps->nr_ops == MAX_FILTER_PRED)
					return parse_error(ps, FILT_ERR_TOO_MANY_PREDS);
				ps->opstack[ps->nr_ops++].op = OP_OPEN_PAREN;
				continue;
			}
			if (ch == ')') {
				if ((ret = flush_operand(ps)))
					return ret;
				for (;;) {
					if (!ps->nr_ops)
						return parse_error(ps, FILT_ERR_UNBALANCED_PAREN);
					int top = ps->opstack[--ps->nr_ops].op;
					if (top == OP_OPEN_PAREN)
						break;
					if ((ret = postfix_append(ps, top, nullptr)))
						return ret;
				}
				continue;
			}
		}
		if (ps->operand.tail >= MAX_OPERAND - 1)
			return parse_error(ps, FILT_ERR_OPERAND_TOO_LONG);
		ps->operand.string[ps->operand.tail++] = (char)ch;
	}
	if ((ret = flush_operand(ps)))
		return ret;
	while (ps->nr_ops) {
		int top = ps->opstack[--ps->nr_ops].op;
		if (top == OP_OPEN_PAREN)
			return parse_error(ps, FILT_ERR_UNBALANCED_PAREN);
		if ((ret = postfix_append(ps, top, nullptr)))
			return ret;
	}
	return 0;
}

bool check_preds(struct filter_parse_state *ps)
{
	int cnt = 0, n_normal = 0, n_logical = 0;

	for (int i = 0; i < ps->nr_postfix; i++) {
		int op = ps->postfix[i].op;

		if (op == OP_NONE) {
			cnt++;
			continue;
		}
		if (op == OP_AND || op == OP_OR) {
			n_logical++;
			cnt--;
			continue;
		}
		if (op != OP_NOT)
			cnt--;
		n_normal++;
		if (cnt < 0)
			return false;
	}
	return cnt == 1 && n_normal && n_logical < n_normal;
}

} // namespace

/* A field by name: the event's own, then the generic ones, then the common ones. */
const struct ftrace_event_field *find_event_field(const struct list_head *fields, const char *name)
{
	const struct ftrace_event_field *field = __find_event_field(fields, name);

	if (!field)
		field = __find_event_field(&ftrace_generic_fields, name);
	if (!field)
		field = __find_event_field(&ftrace_common_fields, name);
	return field;
}

namespace {

/* --- fields --- */

int field_filter_type(const struct ftrace_event_field *f)
{
	return f->filter_type ? f->filter_type : filter_assign_type(f->type);
}

bool is_string_field(const struct ftrace_event_field *f)
{
	int t = field_filter_type(f);

	return t == FILTER_STATIC_STRING || t == FILTER_DYN_STRING || t == FILTER_PTR_STRING;
}

/* --- the tree walk --- */

constexpr unsigned short FILTER_PRED_INVALID = 0xffff; /* left of a leaf */
constexpr unsigned short FILTER_PRED_IS_RIGHT = 1U << 15;
constexpr unsigned short FILTER_PRED_FOLD = 1U << 15;

enum move_type { MOVE_DOWN, MOVE_UP_FROM_LEFT, MOVE_UP_FROM_RIGHT };
enum walk_return { WALK_PRED_ABORT, WALK_PRED_PARENT, WALK_PRED_DEFAULT };
typedef enum walk_return (*filter_pred_walkcb_t)(enum move_type move, struct filter_pred *pred, int *err,
						 void *data);

/*
 * Visits every interior node going down and coming up from each child,
 * every leaf once, without recursion: the links lead back up.
 */
int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root, filter_pred_walkcb_t cb, void *data)
{
	struct filter_pred *pred = root;
	enum move_type move = MOVE_DOWN;

	if (!preds)
		return -EINVAL;
	for (;;) {
		int err = 0;
		enum walk_return ret = cb(move, pred, &err, data);

		if (ret == WALK_PRED_ABORT)
			return err;
		if (ret == WALK_PRED_DEFAULT) {
			if (move == MOVE_DOWN && pred->left != FILTER_PRED_INVALID) {
				pred = &preds[pred->left];
				continue;
			}
			if (move == MOVE_UP_FROM_LEFT) {
				pred = &preds[pred->right];
				move = MOVE_DOWN;
				continue;
			}
		}
		if (pred == root)
			return 0;
		move = (pred->parent & FILTER_PRED_IS_RIGHT) ? MOVE_UP_FROM_RIGHT : MOVE_UP_FROM_LEFT;
		pred = &preds[pred->parent & ~FILTER_PRED_IS_RIGHT];
	}
}

enum walk_return count_leafs_cb(enum move_type move, struct filter_pred *pred, int *, void *data)
{
	if (move == MOVE_DOWN && pred->left == FILTER_PRED_INVALID)
		(*static_cast<int *>(data))++;
	return WALK_PRED_DEFAULT;
}

int count_leafs(struct filter_pred *preds, struct filter_pred *root)
{
	int count = 0;

	WARN_ON(walk_pred_tree(preds, root, count_leafs_cb, &count));
	return count;
}

/* --- predicates --- */

int filter_pred_none(struct filter_pred *, void *)
{
	return 0;
}

template <typename T>
T field_at(const struct filter_pred *pred, const void *event)
{
	T v;

	memcpy(&v, static_cast<const char *>(event) + pred->offset, sizeof(v));
	return v;
}

/* "==" and "!=": the bit patterns at the field's width. */
template <typename T>
int filter_pred_eq(struct filter_pred *pred, void *event)
{
	return (field_at<T>(pred, event) == (T)pred->val) ^ pred->not_;
}

template <typename T>
bool relation(int op, T f, T v)
{
	switch (op) {
	case OP_LT:
		return f < v;
	case OP_LE:
		return f <= v;
	case OP_GT:
		return f > v;
	case OP_GE:
		return f >= v;
	case OP_BAND:
		return (f & v) != 0;
	default:
		return false;
	}
}

template <typename T>
int filter_pred_ord(struct filter_pred *pred, void *event)
{
	return relation<T>(pred->op, field_at<T>(pred, event), (T)pred->val) ^ pred->not_;
}

int filter_pred_64(struct filter_pred *pred, void *event) { return filter_pred_eq<u64>(pred, event); }
int filter_pred_32(struct filter_pred *pred, void *event) { return filter_pred_eq<u32>(pred, event); }
int filter_pred_16(struct filter_pred *pred, void *event) { return filter_pred_eq<u16>(pred, event); }
int filter_pred_8(struct filter_pred *pred, void *event) { return filter_pred_eq<u8>(pred, event); }
int filter_pred_s64(struct filter_pred *pred, void *event) { return filter_pred_ord<s64>(pred, event); }
int filter_pred_u64(struct filter_pred *pred, void *event) { return filter_pred_ord<u64>(pred, event); }
int filter_pred_s32(struct filter_pred *pred, void *event) { return filter_pred_ord<s32>(pred, event); }
int filter_pred_u32(struct filter_pred *pred, void *event) { return filter_pred_ord<u32>(pred, event); }
int filter_pred_s16(struct filter_pred *pred, void *event) { return filter_pred_ord<s16>(pred, event); }
int filter_pred_u16(struct filter_pred *pred, void *event) { return filter_pred_ord<u16>(pred, event); }
int filter_pred_s8(struct filter_pred *pred, void *event) { return filter_pred_ord<s8>(pred, event); }
int filter_pred_u8(struct filter_pred *pred, void *event) { return filter_pred_ord<u8>(pred, event); }

int filter_pred_cpu(struct filter_pred *pred, void *)
{
	int cpu = raw_smp_processor_id(), v = (int)pred->val;

	if (pred->op == OP_EQ || pred->op == OP_NE)
		return (cpu == v) ^ pred->not_;
	return relation<int>(pred->op, cpu, v) ^ pred->not_;
}

/*
 * A char array of the field's size: the length handed on ends after the
 * string's NUL (or at the array's end), so "*abc" finds the text's end.
 */
int string_len(const char *str, int size)
{
	int n = (int)strnlen(str, (size_t)size);

	return n < size ? n + 1 : size;
}

int filter_pred_string(struct filter_pred *pred, void *event)
{
	char *addr = static_cast<char *>(event) + pred->offset;

	return pred->regex.match(addr, &pred->regex, string_len(addr, pred->regex.field_len)) ^ pred->not_;
}

/* A string stored in the record: its offset from the start and its length in one word. */
int filter_pred_strloc(struct filter_pred *pred, void *event)
{
	u32 loc = field_at<u32>(pred, event);
	int str_loc = (int)(loc & 0xffff), str_len = (int)(loc >> 16);
	char *addr = static_cast<char *>(event) + str_loc;

	return pred->regex.match(addr, &pred->regex, str_len) ^ pred->not_;
}

/* A pointer in the record to a string elsewhere; a null pointer matches no pattern. */
int filter_pred_pchar(struct filter_pred *pred, void *event)
{
	char *str = field_at<char *>(pred, event);

	if (!str)
		return pred->not_;
	return pred->regex.match(str, &pred->regex, (int)strlen(str) + 1) ^ pred->not_;
}

/* The name of the task producing the record. */
int filter_pred_comm(struct filter_pred *pred, void *)
{
	char *comm = current->comm;

	return pred->regex.match(comm, &pred->regex, string_len(comm, TASK_COMM_LEN)) ^ pred->not_;
}

/* --- string patterns --- */

/*
 * len bounds the string: a char array filled to its end has no NUL, and
 * a pattern longer than len would be compared with the bytes after it.
 */
int regex_match_full(char *str, struct regex *r, int len)
{
	return r->len <= len && !strncmp(str, r->pattern, (size_t)len);
}

int regex_match_front(char *str, struct regex *r, int len)
{
	return r->len <= len && !strncmp(str, r->pattern, (size_t)r->len);
}

int regex_match_middle(char *str, struct regex *r, int len)
{
	return !r->len || strnstr(str, r->pattern, (size_t)len);
}

/* The string ends at its NUL within len, or at len for a char array filled to its end. */
int regex_match_end(char *str, struct regex *r, int len)
{
	int strlen_ = len > 0 ? (int)strnlen(str, (size_t)len) : 0;

	return strlen_ >= r->len && !memcmp(str + strlen_ - r->len, r->pattern, (size_t)r->len);
}

} // namespace

/* Parses a glob: a leading "!" negates, "*" at the start and/or later picks the kind. */
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_)
{
	enum regex_type type = MATCH_FULL;

	if (len && buff[0] == '!') {
		*not_ = 1;
		buff++;
		len--;
	} else {
		*not_ = 0;
	}
	*search = buff;
	for (int i = 0; i < len; i++) {
		if (buff[i] != '*')
			continue;
		if (!i) {
			*search = buff + 1;
			type = MATCH_END_ONLY;
		} else {
			type = type == MATCH_END_ONLY ? MATCH_MIDDLE_ONLY : MATCH_FRONT_ONLY;
			buff[i] = 0;
			break;
		}
	}
	return type;
}

namespace {

/* "~" takes a glob; "==" and "!=" compare the text as it is. */
void filter_build_regex(struct filter_pred *pred)
{
	struct regex *r = &pred->regex;
	char *search;
	enum regex_type type = MATCH_FULL;
	int not_ = 0;

	if (pred->op == OP_GLOB) {
		type = filter_parse_regex(r->pattern, r->len, &search, &not_);
		r->len = (int)strlen(search);
		memmove(r->pattern, search, (size_t)r->len + 1);
	}
	switch (type) {
	case MATCH_FULL:
		r->match = regex_match_full;
		break;
	case MATCH_FRONT_ONLY:
		r->match = regex_match_front;
		break;
	case MATCH_MIDDLE_ONLY:
		r->match = regex_match_middle;
		break;
	default:
		r->match = regex_match_end;
		break;
	}
	pred->not_ ^= not_;
}

filter_pred_fn_t select_comparison_fn(int op, int field_size, int field_is_signed)
{
	if (op == OP_EQ || op == OP_NE) {
		switch (field_size) {
		case 8:
			return filter_pred_64;
		case 4:
			return filter_pred_32;
		case 2:
			return filter_pred_16;
		case 1:
			return filter_pred_8;
		}
		return nullptr;
	}
	switch (field_size) {
	case 8:
		return field_is_signed ? filter_pred_s64 : filter_pred_u64;
	case 4:
		return field_is_signed ? filter_pred_s32 : filter_pred_u32;
	case 2:
		return field_is_signed ? filter_pred_s16 : filter_pred_u16;
	case 1:
		return field_is_signed ? filter_pred_s8 : filter_pred_u8;
	}
	return nullptr;
}

/* Strings compare by "==", "!=" and "~" only; "~" is for strings only. */
bool is_legal_op(const struct ftrace_event_field *field, int op)
{
	if (is_string_field(field))
		return op == OP_EQ || op == OP_NE || op == OP_GLOB;
	return op != OP_GLOB;
}

/* A leaf for its field: offset, value and comparison function; 0 or a FILT_ERR_ code. */
int init_pred(const struct ftrace_event_field *field, struct filter_pred *pred, const char *operand2)
{
	int op = pred->op;

	pred->offset = field->offset;
	int type = field_filter_type(field);
	if (!is_legal_op(field, op))
		return FILT_ERR_ILLEGAL_FIELD_OP;
	if (is_string_field(field) || type == FILTER_COMM) {
		filter_build_regex(pred);
		if (type == FILTER_COMM) {
			pred->fn = filter_pred_comm;
		} else if (type == FILTER_STATIC_STRING) {
			pred->fn = filter_pred_string;
			pred->regex.field_len = field->size;
		} else if (type == FILTER_DYN_STRING) {
			pred->fn = filter_pred_strloc;
		} else {
			pred->fn = filter_pred_pchar;
		}
	} else if (type == FILTER_TRACE_FN) {
		/* The value is a function pattern for the function tracer, never compared with a record. */
		if (strcmp(field->name, "ip"))
			return FILT_ERR_IP_FIELD_ONLY;
		pred->fn = filter_pred_none;
	} else {
		int ret;

		if (field->is_signed)
			ret = kstrtoll(operand2, 0, reinterpret_cast<long long *>(&pred->val));
		else
			ret = kstrtoull(operand2, 0, reinterpret_cast<unsigned long long *>(&pred->val));
		if (ret)
			return FILT_ERR_ILLEGAL_INTVAL;
		if (type == FILTER_CPU)
			pred->fn = filter_pred_cpu;
		else
			pred->fn = select_comparison_fn(op, field->size, field->is_signed);
		if (!pred->fn)
			return FILT_ERR_INVALID_OP;
	}
	if (op == OP_NE)
		pred->not_ = !pred->not_;
	return 0;
}

/* A leaf's field, value and function, or a logical node: 0 or a FILT_ERR_ code. */
int create_pred(struct filter_pred *pred, int op, const char *operand1, const char *operand2,
		const struct list_head *fields)
{
	memset(pred, 0, sizeof(*pred));
	pred->op = op;
	pred->fn = filter_pred_none;
	if (op == OP_AND || op == OP_OR)
		return 0;
	if (!operand1 || !operand2)
		return FILT_ERR_MISSING_FIELD;
	const struct ftrace_event_field *field = find_event_field(fields, operand1);
	if (!field)
		return FILT_ERR_FIELD_NOT_FOUND;
	strscpy(pred->regex.pattern, operand2, sizeof(pred->regex.pattern));
	pred->regex.len = (int)strlen(pred->regex.pattern);
	pred->field = field;
	return init_pred(field, pred, operand2);
}

/* --- matching --- */

struct filter_match_preds_data {
	struct filter_pred *preds;
	int match;
	void *rec;
};

/* A folded node: its leaves in a row, stopping where the result is decided. */
int process_ops(struct filter_pred *preds, struct filter_pred *op, void *rec)
{
	int type = op->op == OP_OR;
	int match = 0;

	for (int i = 0; i < (int)op->val; i++) {
		struct filter_pred *pred = &preds[op->ops[i]];

		if (!WARN_ON_ONCE(!pred->fn))
			match = pred->fn(pred, rec);
		if (!!match == type)
			break;
	}
	return op->not_ ? !match : !!match;
}

enum walk_return filter_match_preds_cb(enum move_type move, struct filter_pred *pred, int *, void *data)
{
	auto *d = static_cast<struct filter_match_preds_data *>(data);

	switch (move) {
	case MOVE_DOWN:
		if (pred->left != FILTER_PRED_INVALID) {
			if (!pred->ops)
				return WALK_PRED_DEFAULT;
			d->match = process_ops(d->preds, pred, d->rec);
		} else if (!WARN_ON_ONCE(!pred->fn)) {
			d->match = pred->fn(pred, d->rec);
		}
		return WALK_PRED_PARENT;
	case MOVE_UP_FROM_LEFT:
		/* The left side decides. */
		if (!!d->match == (pred->op == OP_OR)) {
			if (pred->not_)
				d->match = !d->match;
			return WALK_PRED_PARENT;
		}
		break;
	case MOVE_UP_FROM_RIGHT:
		if (pred->not_)
			d->match = !d->match;
		break;
	}
	return WALK_PRED_DEFAULT;
}

/* --- building the tree --- */

struct fold_pred_data {
	struct filter_pred *root;
	int count;
	int children;
};

enum walk_return fold_pred_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
	auto *d = static_cast<struct fold_pred_data *>(data);

	pred->index &= ~FILTER_PRED_FOLD;
	if (pred->left != FILTER_PRED_INVALID)
		return WALK_PRED_DEFAULT;
	if (d->count >= d->children) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	d->root->ops[d->count++] = pred->index;
	return WALK_PRED_PARENT;
}

/* A node over a run of one operator: the positions of its leaves, left to right. */
int fold_pred(struct filter_pred *preds, struct filter_pred *root)
{
	root->index &= ~FILTER_PRED_FOLD;
	if (root->left == FILTER_PRED_INVALID)
		return 0;
	int children = count_leafs(preds, &preds[root->left]) + count_leafs(preds, &preds[root->right]);
	root->ops = static_cast<unsigned short *>(kcalloc((size_t)children, sizeof(*root->ops), GFP_KERNEL));
	if (!root->ops)
		return -ENOMEM;
	root->val = (u64)children;
	struct fold_pred_data data = { root, 0, children };
	return walk_pred_tree(preds, root, fold_pred_cb, &data);
}

enum walk_return fold_pred_tree_cb(enum move_type, struct filter_pred *pred, int *err, void *data)
{
	if (!(pred->index & FILTER_PRED_FOLD))
		return WALK_PRED_DEFAULT;
	*err = fold_pred(static_cast<struct filter_pred *>(data), pred);
	return *err ? WALK_PRED_ABORT : WALK_PRED_PARENT;
}

/* The tree's nodes: folded marks cleared, each run of one operator flattened into its top node. */
int fold_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	return walk_pred_tree(filter->preds, root, fold_pred_tree_cb, filter->preds);
}

struct check_pred_data {
	int count;
	int max;
};

/* A sound tree is visited at most three times per node: down, up from the left, up from the right. */
enum walk_return check_pred_tree_cb(enum move_type, struct filter_pred *, int *err, void *data)
{
	auto *d = static_cast<struct check_pred_data *>(data);

	if (WARN_ON(d->count++ > d->max)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	return WALK_PRED_DEFAULT;
}

int check_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	struct check_pred_data data = { 0, filter->n_preds * 3 };

	return walk_pred_tree(filter->preds, root, check_pred_tree_cb, &data);
}

/* Operators in the postfix, "!" included: the most predicates it can make. */
int count_preds(struct filter_parse_state *ps)
{
	int n = 0;

	for (int i = 0; i < ps->nr_postfix; i++)
		n += ps->postfix[i].op != OP_NONE;
	return n;
}

/* The nodes built and not yet given a parent; a pop of the empty stack finds the zero entry at the end. */
struct pred_stack {
	struct filter_pred **preds;
	int index;
};

int __alloc_pred_stack(struct pred_stack *stack, int n_preds)
{
	stack->preds = static_cast<struct filter_pred **>(kcalloc((size_t)n_preds + 1, sizeof(*stack->preds),
								  GFP_KERNEL));
	if (!stack->preds)
		return -ENOMEM;
	stack->index = n_preds;
	return 0;
}

void __free_pred_stack(struct pred_stack *stack)
{
	kfree(stack->preds);
	stack->index = 0;
}

int __push_pred_stack(struct pred_stack *stack, struct filter_pred *pred)
{
	if (WARN_ON(stack->index == 0))
		return -ENOSPC;
	stack->preds[--stack->index] = pred;
	return 0;
}

struct filter_pred *__pop_pred_stack(struct pred_stack *stack)
{
	struct filter_pred *pred = stack->preds[stack->index];

	if (pred)
		stack->index++;
	return pred;
}

/* The filter's predicates dropped; it then passes everything. */
void __free_preds(struct event_filter *filter)
{
	WRITE_ONCE(filter->root, nullptr);
	if (filter->preds) {
		for (int i = 0; i < filter->n_preds; i++)
			kfree(filter->preds[i].ops);
		kfree(filter->preds);
		filter->preds = nullptr;
	}
	filter->a_preds = 0;
	filter->n_preds = 0;
}

int __alloc_preds(struct event_filter *filter, int n_preds)
{
	if (filter->preds)
		__free_preds(filter);
	filter->preds = static_cast<struct filter_pred *>(kcalloc((size_t)n_preds, sizeof(*filter->preds), GFP_KERNEL));
	if (!filter->preds)
		return -ENOMEM;
	filter->a_preds = n_preds;
	filter->n_preds = 0;
	for (int i = 0; i < n_preds; i++)
		filter->preds[i].fn = filter_pred_none;
	return 0;
}

/* A child that can join its parent's flat list: a leaf, or an unnegated node of the same operator. */
bool foldable_child(const struct filter_pred *child, int op)
{
	return (child->index & FILTER_PRED_FOLD) &&
	       (child->left == FILTER_PRED_INVALID || (!child->not_ && child->op == op));
}

/* The predicate built in src becomes node idx: a leaf, or a logical node over the two nodes last built. */
int filter_set_pred(struct event_filter *filter, int idx, struct pred_stack *stack, const struct filter_pred *src)
{
	struct filter_pred *dest = &filter->preds[idx];

	*dest = *src;
	dest->index = (unsigned short)idx;
	if (dest->op == OP_AND || dest->op == OP_OR) {
		struct filter_pred *right = __pop_pred_stack(stack);
		struct filter_pred *left = __pop_pred_stack(stack);

		if (!left || !right)
			return -EINVAL;
		if (foldable_child(left, dest->op) && foldable_child(right, dest->op))
			dest->index |= FILTER_PRED_FOLD;
		dest->left = left->index & ~FILTER_PRED_FOLD;
		dest->right = right->index & ~FILTER_PRED_FOLD;
		left->parent = (unsigned short)idx;
		right->parent = (unsigned short)(idx | FILTER_PRED_IS_RIGHT);
	} else {
		dest->left = FILTER_PRED_INVALID;
		dest->index |= FILTER_PRED_FOLD;
	}
	return __push_pred_stack(stack, dest);
}

/* 0, or a FILT_ERR_ code, or a negative error. */
int filter_add_pred(struct filter_parse_state *ps, struct event_filter *filter, struct filter_pred *pred,
		    struct pred_stack *stack)
{
	if (filter->n_preds == filter->a_preds)
		return FILT_ERR_TOO_MANY_PREDS;
	int err = filter_set_pred(filter, filter->n_preds, stack, pred);
	if (err)
		return err;
	filter->n_preds++;
	return 0;
}

/*
 * The predicates of a parsed text against fields. A dry run only checks
 * that the text fits the fields and builds nothing. 0, a FILT_ERR_ code,
 * or a negative error.
 */
int replace_preds(const struct list_head *fields, struct event_filter *filter, struct filter_parse_state *ps,
		  bool dry_run)
{
	const char *operand1 = nullptr, *operand2 = nullptr;
	struct pred_stack stack = {};
	struct filter_pred pred;
	int n_preds = count_preds(ps), k = 0, err = 0;

	if (n_preds >= MAX_FILTER_PRED)
		return FILT_ERR_TOO_MANY_PREDS;
	if (!check_preds(ps))
		return FILT_ERR_INVALID_FILTER;
	if (!dry_run) {
		if (__alloc_pred_stack(&stack, n_preds))
			return -ENOMEM;
		if (__alloc_preds(filter, n_preds)) {
			__free_pred_stack(&stack);
			return -ENOMEM;
		}
	}
	for (int i = 0; i < ps->nr_postfix && !err; i++) {
		struct postfix_elt *elt = &ps->postfix[i];

		if (elt->op == OP_NONE) {
			if (!operand1)
				operand1 = elt->operand;
			else if (!operand2)
				operand2 = elt->operand;
			else
				err = FILT_ERR_TOO_MANY_OPERANDS;
			continue;
		}
		if (elt->op == OP_NOT) {
			if (!k || operand1 || operand2)
				err = FILT_ERR_ILLEGAL_NOT_OP;
			else if (!dry_run)
				filter->preds[k - 1].not_ = !filter->preds[k - 1].not_;
			continue;
		}
		if (k == MAX_FILTER_PRED) {
			err = FILT_ERR_TOO_MANY_PREDS;
			break;
		}
		k++;
		err = create_pred(&pred, elt->op, operand1, operand2, fields);
		if (err)
			break;
		if (!dry_run) {
			err = filter_add_pred(ps, filter, &pred, &stack);
			/* A logical node without both children: the text does not make one tree. */
			if (err == -EINVAL)
				err = FILT_ERR_INVALID_FILTER;
		}
		operand1 = operand2 = nullptr;
	}
	if (dry_run || err)
		goto out;
	{
		struct filter_pred *root = __pop_pred_stack(&stack);

		if (!root || __pop_pred_stack(&stack)) {
			err = FILT_ERR_INVALID_FILTER;
			goto out;
		}
		err = check_pred_tree(filter, root);
		if (!err)
			err = fold_pred_tree(filter, root);
		/* Published complete: matching starts only once the root is there. */
		if (!err)
			WRITE_ONCE(filter->root, root);
	}
out:
	__free_pred_stack(&stack);
	return err;
}

/* The filter's text grows by string; without memory the addition is left out. */
void append_filter_string(struct event_filter *filter, const char *string)
{
	const char *old = filter->filter_string ? filter->filter_string : "";
	size_t len = strlen(old) + strlen(string) + 1;
	char *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));

	if (!s)
		return;
	snprintf(s, len, "%s%s", old, string);
	kfree(filter->filter_string);
	filter->filter_string = s;
}

/* The report under the text: a caret at the error's position and the error's name. */
void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter)
{
	constexpr int MAX_POS = 3968;
	int pos = ps->lasterr_pos > MAX_POS ? 0 : ps->lasterr_pos;
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	if (!buf)
		return;
	snprintf(buf, PAGE_SIZE, "\n%*s^\nparse_error: %s\n", pos, "", err_text[ps->lasterr]);
	append_filter_string(filter, buf);
	kfree(buf);
}

} // namespace

namespace {

void __free_filter(struct event_filter *filter)
{
	if (!filter)
		return;
	__free_preds(filter);
	kfree(filter->filter_string);
	kfree(filter);
}

} // namespace

void free_event_filter(struct event_filter *filter)
{
	__free_filter(filter);
}

namespace {

/* The predicates of a parsed text built for fields: 0 or a negative error, the report kept in ps. */
int build_filter(struct event_filter *filter, struct filter_parse_state *ps, const struct list_head *fields)
{
	int err = replace_preds(fields, filter, ps, false);

	if (err < 0)
		return err;
	if (err) {
		ps->lasterr = err;
		return err == FILT_ERR_TOO_MANY_PREDS ? -ENOSPC : -EINVAL;
	}
	return 0;
}

struct filter_parse_state *create_filter_start(const char *text, bool set_str, struct event_filter **filterp)
{
	auto *filter = static_cast<struct event_filter *>(kzalloc(sizeof(struct event_filter), GFP_KERNEL));
	auto *ps = static_cast<struct filter_parse_state *>(kzalloc(sizeof(struct filter_parse_state), GFP_KERNEL));

	if (filter && set_str)
		filter->filter_string = kstrdup(text, GFP_KERNEL);
	if (!filter || !ps || (set_str && !filter->filter_string)) {
		kfree(ps);
		free_event_filter(filter);
		*filterp = nullptr;
		return nullptr;
	}
	ps->infix.string = text;
	ps->infix.cnt = (int)strlen(text);
	*filterp = filter;
	return ps;
}

void create_filter_finish(struct filter_parse_state *ps)
{
	for (int i = 0; i < ps->nr_postfix; i++)
		kfree(ps->postfix[i].operand);
	kfree(ps->postfix);
	kfree(ps);
}

int create_filter_fields(const struct list_head *fields, const char *text, bool set_str,
			 struct event_filter **result)
{
	struct event_filter *filter;
	struct filter_parse_state *ps = create_filter_start(text, set_str, &filter);
	int ret;

	*result = nullptr;
	if (!ps)
		return -ENOMEM;
	ret = filter_parse(ps);
	if (!ret)
		ret = build_filter(filter, ps, fields);
	if (ret) {
		__free_preds(filter);
		if (set_str && ps->lasterr)
			append_filter_err(ps, filter);
		if (!set_str) {
			free_event_filter(filter);
			filter = nullptr;
		}
	}
	create_filter_finish(ps);
	*result = filter;
	return ret;
}

} // namespace

int create_filter(struct trace_event_call *call, const char *filter_str, bool set_str,
		  struct event_filter **filterp)
{
	return create_filter_fields(trace_get_fields(call), filter_str, set_str, filterp);
}

int create_event_filter(struct trace_event_call *call, const char *filter_str, bool set_str,
			struct event_filter **filterp)
{
	return create_filter(call, filter_str, set_str, filterp);
}

namespace {

/* The function event's filter, turned into function-tracer patterns of one client. */
struct function_filter_data {
	struct ftrace_ops *ops;
	/* The first pattern of each kind replaces its list, the later ones add to it. */
	int first_filter;
	int first_notrace;
};

/* A term ("==" or "!=" on "ip") made a negative one by "!" would ask for the opposite of what it adds. */
bool pred_negated(const struct filter_pred *pred)
{
	bool leaf = pred->left == FILTER_PRED_INVALID;
	return (bool)pred->not_ != (leaf && pred->op == OP_NE);
}

/* One word of a term: a filter pattern for "==", a notrace pattern for "!=". */
int ftrace_function_set_regexp(struct function_filter_data *data, const char *word, int op)
{
	int len = (int)strlen(word);
	int *first = op == OP_EQ ? &data->first_filter : &data->first_notrace;
	int ret = op == OP_EQ ? ftrace_set_filter(data->ops, word, len, *first)
			      : ftrace_set_notrace(data->ops, word, len, *first);
	if (!ret)
		*first = 0;
	return ret;
}

/* A term's value: patterns separated by "," or blanks, applied in order. */
int ftrace_function_set_term(struct function_filter_data *data, const struct filter_pred *pred)
{
	auto *text = static_cast<char *>(kmalloc((size_t)pred->regex.len + 1, GFP_KERNEL));
	if (!text)
		return -EINVAL;
	memcpy(text, pred->regex.pattern, (size_t)pred->regex.len);
	text[pred->regex.len] = 0;
	for (char *c = text; *c; c++)
		if (*c == ',')
			*c = ' ';
	int argc = 0;
	char **argv = argv_split(GFP_KERNEL, text, &argc);
	kfree(text);
	if (!argv)
		return -EINVAL;
	int ret = argc ? 0 : -EINVAL;
	for (int i = 0; i < argc && !ret; i++)
		ret = ftrace_function_set_regexp(data, argv[i], pred->op);
	argv_free(argv);
	return ret;
}

/*
 * Terms joined by "||" only: each one names functions to trace or to leave
 * out, and together they are the union. Any other shape has no pattern
 * form and ends the walk with -EINVAL.
 */
enum walk_return ftrace_function_set_filter_cb(enum move_type, struct filter_pred *pred, int *err, void *data)
{
	if (pred_negated(pred)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	if (pred->left != FILTER_PRED_INVALID) {
		if (pred->op != OP_OR) {
			*err = -EINVAL;
			return WALK_PRED_ABORT;
		}
		return WALK_PRED_DEFAULT;
	}
	if ((pred->op != OP_EQ && pred->op != OP_NE) || !pred->field || strcmp(pred->field->name, "ip")) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	*err = ftrace_function_set_term(static_cast<struct function_filter_data *>(data), pred);
	return *err ? WALK_PRED_ABORT : WALK_PRED_PARENT;
}

} // namespace

int ftrace_function_set_filter(struct ftrace_ops *ops, struct event_filter *filter)
{
	struct function_filter_data data = { ops, 1, 1 };

	if (!filter || !filter->root)
		return -EINVAL;
	return walk_pred_tree(filter->preds, filter->root, ftrace_function_set_filter_cb, &data);
}

int filter_match_preds(struct event_filter *filter, void *rec)
{
	struct filter_pred *preds, *root;

	if (!filter)
		return 1;
	root = READ_ONCE(filter->root);
	preds = READ_ONCE(filter->preds);
	if (!READ_ONCE(filter->n_preds) || !root)
		return 1;
	struct filter_match_preds_data data = { preds, -1, rec };
	int ret = walk_pred_tree(preds, root, filter_match_preds_cb, &data);
	WARN_ON(ret);
	return data.match;
}

namespace {

/* Cuts trailing blanks off in place; true when what is left (ignoring leading blanks) is "0". */
bool filter_text_is_clear(char *text)
{
	strim(text);
	return !strcmp(skip_spaces(text), "0");
}

/* While a file is filtered its records are built in the staging pages: one reference per filtered file. */
void set_filtered(struct trace_event_file *file, bool on)
{
	bool was = file->flags & EVENT_FILE_FL_FILTERED;

	if (on)
		event_file_set(file, EVENT_FILE_FL_FILTERED);
	else
		event_file_clear(file, EVENT_FILE_FL_FILTERED);
	if (on && !was)
		trace_buffered_event_enable();
	else if (!on && was)
		trace_buffered_event_disable();
}

} // namespace

/* Under event_mutex. After a failed compilation the event runs unfiltered, its file shows the report. */
int apply_event_filter(struct trace_event_file *file, char *filter_string)
{
	struct event_filter *filter = nullptr, *old = file->filter;
	int err;

	lockdep_assert_held(&event_mutex);
	if (filter_text_is_clear(filter_string)) {
		set_filtered(file, false);
		if (old) {
			WRITE_ONCE(file->filter, nullptr);
			synchronize_sched();
			free_event_filter(old);
		}
		return 0;
	}
	err = create_filter(file->event_call, filter_string, true, &filter);
	if (filter) {
		/* The flag goes off before a failed filter replaces a working one. */
		if (err)
			set_filtered(file, false);
		WRITE_ONCE(file->filter, filter);
		if (!err)
			set_filtered(file, true);
		if (old) {
			synchronize_sched();
			free_event_filter(old);
		}
	}
	return err;
}

namespace {

struct filter_list {
	struct list_head list;
	struct event_filter *filter;
};

inline bool file_of_system(struct trace_event_file *file, struct trace_subsystem_dir *dir)
{
	return !strcmp(file->event_call->class_->system, dir->subsystem->name);
}

/*
 * A parsed system filter onto the system's events in tr: those whose
 * fields it does not fit are marked and keep their own filter; the others
 * get a filter of their own from the same text. Fails when no event took it.
 */
int replace_system_preds(struct trace_subsystem_dir *dir, struct trace_array *tr, struct filter_parse_state *ps,
			 char *filter_string)
{
	struct trace_event_file *file;
	LIST_HEAD(filter_list);
	bool handled = false;
	int err = 0;

	list_for_each_entry(file, &tr->events, list) {
		if (!file_of_system(file, dir))
			continue;
		if (replace_preds(trace_get_fields(file->event_call), nullptr, ps, true))
			event_file_set(file, EVENT_FILE_FL_NO_SET_FILTER);
		else
			event_file_clear(file, EVENT_FILE_FL_NO_SET_FILTER);
	}
	list_for_each_entry(file, &tr->events, list) {
		if (!file_of_system(file, dir) || (file->flags & EVENT_FILE_FL_NO_SET_FILTER))
			continue;
		auto *item = static_cast<struct filter_list *>(kzalloc(sizeof(struct filter_list), GFP_KERNEL));
		auto *filter = static_cast<struct event_filter *>(kzalloc(sizeof(struct event_filter), GFP_KERNEL));
		if (filter)
			filter->filter_string = kstrdup(filter_string, GFP_KERNEL);
		if (!item || !filter || !filter->filter_string) {
			free_event_filter(filter);
			kfree(item);
			err = -ENOMEM;
			break;
		}
		list_add_tail(&item->list, &filter_list);
		int saved = ps->lasterr;
		if (build_filter(filter, ps, trace_get_fields(file->event_call))) {
			__free_preds(filter);
			set_filtered(file, false);
			ps->lasterr = FILT_ERR_BAD_SUBSYS_FILTER;
			append_filter_err(ps, filter);
			ps->lasterr = saved;
		} else {
			set_filtered(file, true);
		}
		/* A reader sees the flag with the old or the new filter, each complete. */
		item->filter = file->filter;
		WRITE_ONCE(file->filter, filter);
		handled = true;
	}
	if (!err && !handled) {
		ps->lasterr = FILT_ERR_BAD_SUBSYS_FILTER;
		err = -EINVAL;
	}
	if (handled)
		synchronize_sched();
	struct filter_list *item, *n;
	list_for_each_entry_safe(item, n, &filter_list, list) {
		free_event_filter(item->filter);
		kfree(item);
	}
	return err;
}

/* The system's own filter for a text: no predicates, the text and, after a failure, its report. */
int create_system_filter(struct trace_subsystem_dir *dir, struct trace_array *tr, char *filter_string,
			 struct event_filter **filterp)
{
	struct filter_parse_state *ps = create_filter_start(filter_string, true, filterp);

	if (!ps)
		return -ENOMEM;
	int err = filter_parse(ps);
	if (!err)
		err = replace_system_preds(dir, tr, ps, filter_string);
	if (err && ps->lasterr)
		append_filter_err(ps, *filterp);
	create_filter_finish(ps);
	return err;
}

} // namespace

/*
 * A filter for every event of a system in one array: installed on the
 * events that have its fields, the others keep theirs. The system's own
 * filter only keeps the text of a failure.
 */
int __apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string)
{
	struct trace_array *tr = dir->tr;
	struct trace_event_file *file;
	struct event_filter *sys_filter = nullptr;
	int err;

	lockdep_assert_held(&event_mutex);
	if (!dir->nr_events)
		return -ENODEV;
	if (filter_text_is_clear(filter_string)) {
		list_for_each_entry(file, &tr->events, list) {
			if (!file_of_system(file, dir))
				continue;
			set_filtered(file, false);
		}
		free_event_filter(dir->subsystem->filter);
		dir->subsystem->filter = nullptr;
		synchronize_sched();
		list_for_each_entry(file, &tr->events, list) {
			if (!file_of_system(file, dir) || !file->filter)
				continue;
			free_event_filter(file->filter);
			WRITE_ONCE(file->filter, nullptr);
		}
		return 0;
	}
	err = create_system_filter(dir, tr, filter_string, &sys_filter);
	if (!sys_filter)
		return err;
	if (!err) {
		/* Only a failure is shown in the system's file. */
		kfree(sys_filter->filter_string);
		sys_filter->filter_string = nullptr;
	}
	free_event_filter(dir->subsystem->filter);
	dir->subsystem->filter = sys_filter;
	return err;
}

int apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string)
{
	MutexGuard guard(event_mutex);

	return __apply_subsystem_event_filter(dir, filter_string);
}

/* Under event_mutex: the text of the last failed system filter, or the help text. */
void __print_subsystem_event_filter(struct trace_subsystem_dir *dir, struct trace_seq *s)
{
	lockdep_assert_held(&event_mutex);
	if (dir->subsystem->filter && dir->subsystem->filter->filter_string)
		trace_seq_printf(s, "%s\n", dir->subsystem->filter->filter_string);
	else
		trace_seq_puts(s, DEFAULT_SYS_FILTER_MESSAGE);
}

void print_subsystem_event_filter(struct trace_subsystem_dir *dir, struct trace_seq *s)
{
	MutexGuard guard(event_mutex);

	__print_subsystem_event_filter(dir, s);
}

void print_event_filter(struct event_filter *filter, struct trace_seq *s)
{
	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "none\n");
}

int filter_assign_type(const char *type)
{
	if (strstr(type, "__data_loc") && strstr(type, "char"))
		return FILTER_DYN_STRING;
	if (strchr(type, '[') && strstr(type, "char"))
		return FILTER_STATIC_STRING;
	return FILTER_OTHER;
}

