/*
 * Event filters: boolean expressions over a record's fields, compiled from
 * text into a tree of predicates and evaluated against every record.
 *
 * The text is tokenised and turned into postfix order with an operator
 * stack, checked, and built into predicates bottom up: leaves compare one
 * field with a value (numbers at the field's width and signedness,
 * strings exactly or as a glob), inner nodes are "&&" and "||", and "!"
 * negates the predicate made last. A failed compilation leaves the text
 * with an error report and a filter that passes every record.
 */
#include "trace.h"
#include <varno/perf_event.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>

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
constexpr int MAX_OPERAND = 256;

enum regex_type { MATCH_FULL, MATCH_FRONT_ONLY, MATCH_MIDDLE_ONLY, MATCH_END_ONLY };

/* The generic fields every event has. */
const struct ftrace_event_field generic_fields[] = {
	{ "int", "CPU", 0, 0, 1, FILTER_CPU }, { "int", "cpu", 0, 0, 1, FILTER_CPU },
	{ "char *", "COMM", 0, 0, 1, FILTER_COMM }, { "char *", "comm", 0, 0, 1, FILTER_COMM },
};

} // namespace

struct filter_pred {
	int op;
	bool not_;
	/* leaves */
	const struct ftrace_event_field *field;
	u64 val;
	char pattern[MAX_OPERAND];
	int len;
	int match;
	/* inner nodes: indices of the children */
	int left, right;
};

struct event_filter {
	int n_preds;
	int root;
	struct filter_pred *preds;
	char *filter_string;
};

namespace {

/* --- parsing --- */

struct postfix_elt {
	int op;
	char *operand;
};

struct parse_state {
	const char *infix;
	int cnt, tail;
	int opstack[MAX_FILTER_PRED];
	int nr_ops;
	struct postfix_elt *postfix;
	int nr_postfix, max_postfix;
	char operand[MAX_OPERAND];
	int operand_len;
	int lasterr;
};

int parse_error(struct parse_state *ps, int err)
{
	ps->lasterr = err;
	return -EINVAL;
}

int postfix_append(struct parse_state *ps, int op, const char *operand)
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

int flush_operand(struct parse_state *ps)
{
	if (!ps->operand_len)
		return 0;
	int ret = postfix_append(ps, OP_NONE, ps->operand);
	memset(ps->operand, 0, sizeof(ps->operand));
	ps->operand_len = 0;
	return ret;
}

int infix_next(struct parse_state *ps)
{
	if (!ps->cnt)
		return 0;
	ps->cnt--;
	return ps->infix[ps->tail++];
}

int infix_peek(struct parse_state *ps)
{
	return ps->tail >= (int)strlen(ps->infix) ? 0 : ps->infix[ps->tail];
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

int filter_parse(struct parse_state *ps)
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
				char two[3] = { (char)ch, (char)infix_peek(ps), 0 };
				int op = lookup_op(two);

				if (op != OP_NONE) {
					if (ps->cnt)
						infix_next(ps);
				} else {
					two[1] = 0;
					op = lookup_op(two);
					if (op == OP_NONE)
						return parse_error(ps, FILT_ERR_INVALID_OP);
				}
				if ((ret = flush_operand(ps)))
					return ret;
				while (ps->nr_ops &&
				       filter_ops[ps->opstack[ps->nr_ops - 1]].precedence >= filter_ops[op].precedence) {
					if ((ret = postfix_append(ps, ps->opstack[--ps->nr_ops], nullptr)))
						return ret;
				}
				if (ps->nr_ops == MAX_FILTER_PRED)
					return parse_error(ps, FILT_ERR_TOO_MANY_PREDS);
				ps->opstack[ps->nr_ops++] = op;
				continue;
			}
			if (ch == '(') {
				if (ps->nr_ops == MAX_FILTER_PRED)
					return parse_error(ps, FILT_ERR_TOO_MANY_PREDS);
				ps->opstack[ps->nr_ops++] = OP_OPEN_PAREN;
				continue;
			}
			if (ch == ')') {
				if ((ret = flush_operand(ps)))
					return ret;
				for (;;) {
					if (!ps->nr_ops)
						return parse_error(ps, FILT_ERR_UNBALANCED_PAREN);
					int top = ps->opstack[--ps->nr_ops];
					if (top == OP_OPEN_PAREN)
						break;
					if ((ret = postfix_append(ps, top, nullptr)))
						return ret;
				}
				continue;
			}
		}
		if (ps->operand_len >= MAX_OPERAND - 1)
			return parse_error(ps, FILT_ERR_OPERAND_TOO_LONG);
		ps->operand[ps->operand_len++] = (char)ch;
	}
	if ((ret = flush_operand(ps)))
		return ret;
	while (ps->nr_ops) {
		int top = ps->opstack[--ps->nr_ops];
		if (top == OP_OPEN_PAREN)
			return parse_error(ps, FILT_ERR_UNBALANCED_PAREN);
		if ((ret = postfix_append(ps, top, nullptr)))
			return ret;
	}
	return 0;
}

bool check_preds(struct parse_state *ps)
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

/* --- predicates --- */

const struct ftrace_event_field *find_field(const struct ftrace_event_field *fields, int nr_fields,
					    const char *name)
{
	for (int i = 0; i < nr_fields; i++)
		if (!strcmp(fields[i].name, name))
			return &fields[i];
	for (const auto &f : generic_fields)
		if (!strcmp(f.name, name))
			return &f;
	for (const auto &f : trace_common_fields)
		if (!strcmp(f.name, name))
			return &f;
	return nullptr;
}

int field_filter_type(const struct ftrace_event_field *f)
{
	return f->filter_type ? f->filter_type : filter_assign_type(f->type);
}

bool is_string_field(const struct ftrace_event_field *f)
{
	int t = field_filter_type(f);

	return t == FILTER_STATIC_STRING || t == FILTER_DYN_STRING || t == FILTER_PTR_STRING;
}

/* Parses a glob: a leading "!" negates, "*" at the start and/or later picks the kind. */
int filter_parse_regex(char *buff, int len, char **search, int *not_)
{
	int type = MATCH_FULL;

	if (buff[0] == '!') {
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

int create_pred(struct filter_pred *pred, int op, const char *operand1, const char *operand2,
		const struct ftrace_event_field *fields, int nr_fields)
{
	memset(pred, 0, sizeof(*pred));
	pred->op = op;
	if (op == OP_AND || op == OP_OR)
		return 0;
	if (!operand1 || !operand2)
		return FILT_ERR_MISSING_FIELD;
	const struct ftrace_event_field *field = find_field(fields, nr_fields, operand1);
	if (!field)
		return FILT_ERR_FIELD_NOT_FOUND;
	strscpy(pred->pattern, operand2, sizeof(pred->pattern));
	pred->len = (int)strlen(pred->pattern);
	pred->field = field;
	bool string_like = is_string_field(field) || field_filter_type(field) == FILTER_COMM;
	if (is_string_field(field) ? (op != OP_EQ && op != OP_NE && op != OP_GLOB) : op == OP_GLOB)
		return FILT_ERR_ILLEGAL_FIELD_OP;
	if (string_like) {
		if (op == OP_GLOB) {
			char *search;
			int not_;

			pred->match = filter_parse_regex(pred->pattern, pred->len, &search, &not_);
			memmove(pred->pattern, search, strlen(search) + 1);
			pred->len = (int)strlen(pred->pattern);
			pred->not_ ^= not_;
		} else {
			pred->match = MATCH_FULL;
		}
	} else {
		int ret;

		if (field->is_signed)
			ret = kstrtoll(operand2, 0, reinterpret_cast<long long *>(&pred->val));
		else
			ret = kstrtoull(operand2, 0, reinterpret_cast<unsigned long long *>(&pred->val));
		if (ret)
			return FILT_ERR_ILLEGAL_INTVAL;
		if (field_filter_type(field) != FILTER_CPU && field->size != 1 && field->size != 2 && field->size != 4 &&
		    field->size != 8)
			return FILT_ERR_INVALID_OP;
	}
	if (op == OP_NE)
		pred->not_ = !pred->not_;
	return 0;
}

/* --- matching --- */

bool regex_match(const struct filter_pred *pred, const char *str, int n)
{
	const char *p = pred->pattern;
	int plen = pred->len;

	switch (pred->match) {
	case MATCH_FULL:
		return !strncmp(str, p, (size_t)n);
	case MATCH_FRONT_ONLY:
		return !strncmp(str, p, (size_t)plen);
	case MATCH_MIDDLE_ONLY:
		return !plen || strnstr(str, p, (size_t)n);
	default: {
		int s = (int)strnlen(str, (size_t)n);

		return s >= plen && !memcmp(str + s - plen, p, (size_t)plen);
	}
	}
}

template <typename T>
bool compare(int op, T f, T v)
{
	switch (op) {
	case OP_EQ:
	case OP_NE:
		return f == v;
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

template <typename S, typename U>
bool compare_width(const struct filter_pred *pred, const void *at)
{
	if (pred->field->is_signed)
		return compare<S>(pred->op, *static_cast<const S *>(at), (S)pred->val);
	return compare<U>(pred->op, *static_cast<const U *>(at), (U)pred->val);
}

bool leaf_match(const struct filter_pred *pred, const void *rec)
{
	const struct ftrace_event_field *field = pred->field;
	const char *at = static_cast<const char *>(rec) + field->offset;
	bool r;

	switch (field_filter_type(field)) {
	case FILTER_CPU:
		r = compare<int>(pred->op, raw_smp_processor_id(), (int)pred->val);
		break;
	case FILTER_COMM:
		r = regex_match(pred, current->comm, TASK_COMM_LEN);
		break;
	case FILTER_STATIC_STRING:
		r = regex_match(pred, at, field->size);
		break;
	default:
		switch (field->size) {
		case 8:
			r = compare_width<s64, u64>(pred, at);
			break;
		case 4:
			r = compare_width<s32, u32>(pred, at);
			break;
		case 2:
			r = compare_width<s16, u16>(pred, at);
			break;
		default:
			r = compare_width<s8, u8>(pred, at);
			break;
		}
	}
	return r != pred->not_;
}

bool match_node(const struct event_filter *filter, int i, const void *rec)
{
	const struct filter_pred *pred = &filter->preds[i];
	bool r;

	if (pred->op == OP_AND || pred->op == OP_OR) {
		r = match_node(filter, pred->left, rec);
		/* Short-circuit when the left side decides. */
		if (r == (pred->op == OP_OR))
			return r != pred->not_;
		r = match_node(filter, pred->right, rec);
		return r != pred->not_;
	}
	return leaf_match(pred, rec);
}

/* Builds the tree of an already parsed filter: 0 or a FILT_ERR_ code. */
int replace_preds(struct event_filter *filter, struct parse_state *ps, const struct ftrace_event_field *fields,
		  int nr_fields)
{
	const char *operand1 = nullptr, *operand2 = nullptr;
	int n = 0, sp = 0;

	for (int i = 0; i < ps->nr_postfix; i++)
		n += ps->postfix[i].op != OP_NONE;
	if (n >= MAX_FILTER_PRED)
		return FILT_ERR_TOO_MANY_PREDS;
	if (!check_preds(ps))
		return FILT_ERR_INVALID_FILTER;
	filter->preds = static_cast<struct filter_pred *>(kcalloc((size_t)n, sizeof(*filter->preds), GFP_KERNEL));
	int *stack = static_cast<int *>(kcalloc((size_t)n + 1, sizeof(int), GFP_KERNEL));
	if (!filter->preds || !stack) {
		kfree(stack);
		return -ENOMEM;
	}
	int err = 0;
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
			if (!filter->n_preds || operand1 || operand2)
				err = FILT_ERR_ILLEGAL_NOT_OP;
			else
				filter->preds[filter->n_preds - 1].not_ = !filter->preds[filter->n_preds - 1].not_;
			continue;
		}
		struct filter_pred *pred = &filter->preds[filter->n_preds];
		err = create_pred(pred, elt->op, operand1, operand2, fields, nr_fields);
		if (err)
			break;
		if (elt->op == OP_AND || elt->op == OP_OR) {
			if (sp < 2) {
				err = FILT_ERR_INVALID_FILTER;
				break;
			}
			pred->right = stack[--sp];
			pred->left = stack[--sp];
		}
		stack[sp++] = filter->n_preds++;
		operand1 = operand2 = nullptr;
	}
	if (!err && sp != 1)
		err = FILT_ERR_INVALID_FILTER;
	if (!err)
		filter->root = stack[0];
	kfree(stack);
	return err;
}

void append_filter_err(struct event_filter *filter, int err)
{
	const char *old = filter->filter_string ? filter->filter_string : "";
	size_t len = strlen(old) + strlen(err_text[err]) + 32;
	char *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));

	if (!s)
		return;
	snprintf(s, len, "%s\n^\nparse_error: %s\n", old, err_text[err]);
	kfree(filter->filter_string);
	filter->filter_string = s;
}

} // namespace

void free_event_filter(struct event_filter *filter)
{
	if (!filter)
		return;
	kfree(filter->preds);
	kfree(filter->filter_string);
	kfree(filter);
}

int create_event_filter(const struct ftrace_event_field *fields, int nr_fields, const char *text,
			struct event_filter **result)
{
	struct event_filter *filter = static_cast<struct event_filter *>(kzalloc(sizeof(*filter), GFP_KERNEL));
	struct parse_state *ps = static_cast<struct parse_state *>(kzalloc(sizeof(*ps), GFP_KERNEL));
	int ret;

	*result = nullptr;
	if (filter)
		filter->filter_string = kstrdup(text, GFP_KERNEL);
	if (!filter || !ps || !filter->filter_string) {
		kfree(ps);
		free_event_filter(filter);
		return -ENOMEM;
	}
	ps->infix = text;
	ps->cnt = (int)strlen(text);
	ret = filter_parse(ps);
	if (!ret) {
		int err = replace_preds(filter, ps, fields, nr_fields);

		if (err == -ENOMEM) {
			ret = -ENOMEM;
		} else if (err) {
			ps->lasterr = err;
			ret = err == FILT_ERR_TOO_MANY_PREDS ? -ENOSPC : -EINVAL;
		}
	}
	if (ret) {
		/* A failed filter passes everything and shows why it failed. */
		kfree(filter->preds);
		filter->preds = nullptr;
		filter->n_preds = 0;
		if (ps->lasterr)
			append_filter_err(filter, ps->lasterr);
	}
	for (int i = 0; i < ps->nr_postfix; i++)
		kfree(ps->postfix[i].operand);
	kfree(ps->postfix);
	kfree(ps);
	*result = filter;
	return ret;
}

int filter_match_preds(struct event_filter *filter, void *rec)
{
	if (!filter || !filter->n_preds)
		return 1;
	return match_node(filter, filter->root, rec);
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

/* The text a filter was made from (what an inherited event parses again). */
extern "C" const char *perf_trace_event_filter_text(const struct event_filter *filter)
{
	return filter ? filter->filter_string : nullptr;
}
