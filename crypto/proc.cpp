/* /proc/crypto: every registry entry, larvals included, newest first. */
#include "internal.h"
#include <varno/fs.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>

namespace {

// Feeds the registry's algorithms through seq_file, one list node per record of text. c_start
// takes crypto_alg_sem for reading and finds its place by counting *pos nodes from the head,
// c_next steps on, c_show prints, and c_stop drops the semaphore. seq_file calls stop after every
// start, even one that returned null at the list's end, so the lock stays balanced. A long listing
// may take several such rounds, with the semaphore free in between.
void *c_start(struct seq_file *m, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(struct seq_file *p, void *v, loff_t *pos) { return seq_list_next(v, &crypto_alg_list, pos); }

void c_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

int c_show(struct seq_file *m, void *p)
{
	// The iterator hands over the list node embedded in the algorithm, so the enclosing record is
	// recovered from it.
	struct crypto_alg *alg = list_entry(static_cast<struct list_head *>(p), struct crypto_alg, cra_list);

	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	// "unknown" only says that CRA_TESTED is not set; it does not report a failed test.
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRA_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRA_INTERNAL) ? "yes" : "no");

	// Larvals are settled before the hook and the switch below, so neither of them ever sees one.
	if (alg->cra_flags & CRA_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
		goto out;
	}

	// A kind with its own show hook prints its own type line, as crypto_rng_show does with "rng".
	if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
		goto out;
	}

	switch (alg->cra_flags & (CRA_TYPE_MASK | CRA_LARVAL)) {
	case CRA_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
		break;
	case CRA_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}

// The blank line that separates records is written on all paths.
out:
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

int crypto_info_open(struct inode *inode, struct file *file) { return seq_open(file, &crypto_seq_ops); }

constinit const struct file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

} // namespace

extern "C" {

int crypto_init_proc(void)
{
	return proc_create("crypto", 0, nullptr, &proc_crypto_ops) ? 0 : -ENOMEM;
}

void crypto_exit_proc(void) { remove_proc_entry("crypto", nullptr); }

} // extern "C"
