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
	spin_lock_init(&queue->fastopenq.lock);
	queue->fastopenq.rskq_rst_head = nullptr;
	queue->fastopenq.rskq_rst_tail = nullptr;
	queue->fastopenq.qlen = 0;
	queue->rskq_accept_head = nullptr;
}
EXPORT_SYMBOL(reqsk_queue_alloc);
