/*
 * PID lists and the word parser of written tracefs files. A PID list is a
 * bit set indexed by process identifier; writes build a new list from the
 * old one plus the written numbers, so readers never see one half made.
 */
#include "trace.h"
#include <varno/bitops.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

// Filters tasks by testing their identifier's bit, lists the set bits through a seq_file and
// builds lists from user text. The write path seeds a fresh list from the old one, then alternates
// between fetching a word and setting its bit; the caller gets the finished list through a pointer
// and the old one is left unmodified. The iterator functions and the show function share one
// element encoding, so they must change together.
bool trace_find_filtered_pid(struct trace_pid_list *filtered_pids, pid_t search_pid)
{
	if (search_pid < 0 || search_pid >= filtered_pids->pid_max)
		return false;
	return test_bit(search_pid, filtered_pids->pids);
}

bool trace_ignore_this_task(struct trace_pid_list *filtered_pids, struct task_struct *task)
{
	// No list means no filtering, so no task is ignored.
	if (!filtered_pids)
		return false;
	return !trace_find_filtered_pid(filtered_pids, task->pid);
}

/* Fork (self is the parent): a listed parent's child is listed too. Exit (self null): the task leaves. */
void trace_filter_add_remove_task(struct trace_pid_list *pid_list, struct task_struct *self, struct task_struct *task)
{
	if (!pid_list)
		return;
	if (self) {
		if (!trace_find_filtered_pid(pid_list, self->pid))
			return;
	}
	// The bit operations do no range check, so an identifier outside the bitmap has to be turned
	// away here.
	if (task->pid < 0 || task->pid >= pid_list->pid_max)
		return;
	if (self)
		set_bit(task->pid, pid_list->pids);
	else
		clear_bit(task->pid, pid_list->pids);
}

void trace_free_pid_list(struct trace_pid_list *pid_list)
{
	if (!pid_list)
		return;
	vfree(pid_list->pids);
	kfree(pid_list);
}

/* Elements are the identifier plus one, so identifier 0 is not a null element. */
void *trace_pid_next(struct trace_pid_list *pid_list, void *v, loff_t *pos)
{
	unsigned long pid = (unsigned long)v;

	(*pos)++;
	// The element already is the identifier plus one, so the search begins just past the current
	// one: element 6 stands for 5 and looks from bit 6.
	pid = find_next_bit(pid_list->pids, (unsigned long)pid_list->pid_max, pid);
	if (pid < (unsigned long)pid_list->pid_max)
		return (void *)(pid + 1);
	return nullptr;
}

void *trace_pid_start(struct trace_pid_list *pid_list, loff_t *pos)
{
	unsigned long pid = find_first_bit(pid_list->pids, (unsigned long)pid_list->pid_max);
	loff_t l = 0;

	if (pid >= (unsigned long)pid_list->pid_max)
		return nullptr;
	void *v = (void *)(pid + 1);
	// Replays the walk from the first set bit; trace_pid_next advances l, so *pos == 2 yields the
	// third listed identifier, or null if fewer exist.
	for (; v && l < *pos; v = trace_pid_next(pid_list, v, &l))
		;
	return v;
}

int trace_pid_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%lu\n", (unsigned long)v - 1);
	return 0;
}

int trace_parser_get_init(struct trace_parser *parser, int size)
{
	memset(parser, 0, sizeof(*parser));
	parser->buffer = static_cast<char *>(kmalloc((size_t)size, GFP_KERNEL));
	if (!parser->buffer)
		return 1;
	parser->size = (unsigned)size;
	return 0;
}

void trace_parser_put(struct trace_parser *parser)
{
	kfree(parser->buffer);
	parser->buffer = nullptr;
}

/* Reads one word; a word cut off by the end of the write continues in the next. */
int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char ch;
	size_t read = 0;

	if (!*ppos) {
		parser->cont = false;
		parser->idx = 0;
	}
	if (get_user(ch, ubuf++))
		return -EFAULT;
	read++;
	cnt--;
	if (!parser->cont) {
		while (cnt && isspace(ch)) {
			if (get_user(ch, ubuf++))
				return -EFAULT;
			read++;
			cnt--;
		}
		// Nothing but blanks: idx stays 0 after a start at position 0, which trace_pid_write takes
		// as no word.
		if (isspace(ch)) {
			*ppos += (loff_t)read;
			return (int)read;
		}
		parser->idx = 0;
	}
	while (cnt && !isspace(ch)) {
		// Keeps one byte for the terminator, so a 128-byte buffer holds words of up to 127
		// characters.
		if (parser->idx >= parser->size - 1)
			return -EINVAL;
		parser->buffer[parser->idx++] = ch;
		if (get_user(ch, ubuf++))
			return -EFAULT;
		read++;
		cnt--;
	}
	if (isspace(ch)) {
		parser->buffer[parser->idx] = 0;
		parser->cont = false;
	} else {
		if (parser->idx >= parser->size - 1)
			return -EINVAL;
		parser->buffer[parser->idx++] = ch;
		parser->buffer[parser->idx] = 0;
		parser->cont = true;
	}
	*ppos += (loff_t)read;
	return (int)read;
}

int trace_pid_write(struct trace_pid_list *filtered_pids, struct trace_pid_list **new_pid_list,
		    const char __user *ubuf, size_t cnt)
{
	struct trace_pid_list *pid_list;
	struct trace_parser parser;
	unsigned long val;
	int nr_pids = 0;
	ssize_t read = 0;
	ssize_t ret = 0;
	loff_t pos;

	if (trace_parser_get_init(&parser, 128))
		return -ENOMEM;
	pid_list = static_cast<struct trace_pid_list *>(kmalloc(sizeof(*pid_list), GFP_KERNEL));
	if (!pid_list) {
		trace_parser_put(&parser);
		return -ENOMEM;
	}
	pid_list->pid_max = READ_ONCE(pid_max);
	// Never smaller than the old list, so every bit copied below fits.
	if (filtered_pids && filtered_pids->pid_max > pid_list->pid_max)
		pid_list->pid_max = filtered_pids->pid_max;
	// Rounds up to bytes and adds 8 spare, since bit operations touch whole longs: 100 identifiers
	// need 13 bytes, which would end inside the second 64-bit word.
	pid_list->pids = static_cast<unsigned long *>(vzalloc((unsigned long)(pid_list->pid_max + 7) / 8 + 8));
	if (!pid_list->pids) {
		trace_parser_put(&parser);
		kfree(pid_list);
		return -ENOMEM;
	}
	if (filtered_pids) {
		for (unsigned long pid = find_first_bit(filtered_pids->pids, (unsigned long)filtered_pids->pid_max);
		     pid < (unsigned long)filtered_pids->pid_max;
		     pid = find_next_bit(filtered_pids->pids, (unsigned long)filtered_pids->pid_max, pid + 1)) {
			set_bit((long)pid, pid_list->pids);
			nr_pids++;
		}
	}
	while (cnt > 0) {
		// A zero position makes the parser start a new word on each pass. "12 7\n" is consumed as
		// 3 bytes, then 2.
		pos = 0;
		ret = trace_get_user(&parser, ubuf, cnt, &pos);
		if (ret < 0 || !parser.idx)
			break;
		read += ret;
		ubuf += ret;
		cnt -= (size_t)ret;
		// Set beforehand so that both breaks below report a bad number; success resets it to 0.
		ret = -EINVAL;
		if (kstrtoul(parser.buffer, 0, &val))
			break;
		if (val >= (unsigned long)pid_list->pid_max)
			break;
		set_bit((long)val, pid_list->pids);
		nr_pids++;
		parser.idx = 0;
		parser.cont = false;
		ret = 0;
	}
	trace_parser_put(&parser);
	// On failure the partial list is freed and *new_pid_list is not written.
	if (ret < 0) {
		trace_free_pid_list(pid_list);
		return (int)ret;
	}
	// nr_pids counts repeats too, so only its being zero has meaning: an empty result is handed
	// back as a null list.
	if (!nr_pids) {
		trace_free_pid_list(pid_list);
		read = ret;
		pid_list = nullptr;
	}
	*new_pid_list = pid_list;
	return (int)read;
}
