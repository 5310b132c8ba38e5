/* Classifying frames as PTP event messages (net/core/ptp_classifier.cpp). */
#pragma once
#include <varno/types.h>

struct sk_buff;

/* The transport of an event message, ORed with its PTP version (the low four bits). */
#define PTP_CLASS_NONE	0x00
#define PTP_CLASS_IPV4	0x10 /* over UDP/IPv4 */
#define PTP_CLASS_IPV6	0x20 /* over UDP/IPv6 */
#define PTP_CLASS_L2	0x40 /* raw Ethernet, ethertype 0x88F7 */
#define PTP_CLASS_VLAN	0x80 /* behind one VLAN tag */

#ifdef __cplusplus
extern "C" {
#endif
/* The class of a frame starting at its Ethernet header; 0 when it is not a PTP event message. */
unsigned int ptp_classify_raw(const struct sk_buff *skb);
/* Builds the classifier at start-up (before any driver asks). */
void ptp_classifier_init(void);
#ifdef __cplusplus
}
#endif
