/*
 * Execution domains: the personality word of a task, and the one domain
 * this system runs, as /proc/execdomains lists it.
 */
#include <varno/personality.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>

extern "C" int execdomains_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, "0-0\tVarno           \t[kernel]\n");
	return 0;
}

/* FIXME: register /proc/execdomains (single_open on execdomains_proc_show) once /proc exists. */

/* Reads the word, then stores persona unless it is 0xffffffff. */
SYSCALL_DEFINE1(personality, unsigned int, persona)
{
	unsigned int old = current->personality;

	if (persona != 0xffffffff)
		current->personality = persona;
	return old;
}
