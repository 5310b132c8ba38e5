/*
 * The socket layer: its start-up and the asynchronous (signal-driven I/O)
 * notice of a socket's readers and writers.
 */
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/fcntl.h>
#include <varno/signal.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <varno/init.h>

int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return -1;

	switch (how) {
	case SOCK_WAKE_WAITD:
		/* A reader already waits: it will see the data without a signal. */
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		/* Once per sender that found no room. */
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);

static int __init sock_init(void)
{
	/* The namespaces' /proc/sys/net roots come first: protocols register their tables there. */
	int err = net_sysctl_init();
	if (err)
		return err;
	/* The buffer caches: everything else allocates from them. */
	skb_init();
	/* FIXME: the socket file system and the family registry join here with the socket layer. */
	return 0;
}
core_initcall(sock_init);
