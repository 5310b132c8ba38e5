/*
 * The request queue of a listening socket: pending connection requests wait
 * on it until accept takes their child sockets.
 */
#include <varno/inet_connection_sock.h>
#include <varno/spinlock.h>
#include <varno/export.h>

void reqsk_queue_alloc(struct request_sock_queue *queue)
{
	spin_lock_init(&queue->rskq_lock);
	/*
	 * A Fast Open child accepted before its handshake ended still counts
	 * in qlen and takes the lock when it lets go of its request, even
	 * after this socket stopped listening: a second listen keeps both
	 * rather than set the count to zero (it went negative when the child
	 * went) or reinitialise a lock the child may hold.
	 */
	if (!queue->fastopenq.initialised) {
		spin_lock_init(&queue->fastopenq.lock);
		queue->fastopenq.qlen = 0;
		queue->fastopenq.initialised = true;
	}
	queue->fastopenq.rskq_rst_head = nullptr;
	queue->fastopenq.rskq_rst_tail = nullptr;
	queue->rskq_accept_head = nullptr;
}
EXPORT_SYMBOL(reqsk_queue_alloc);
