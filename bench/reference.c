/* The bare reference forwarder the benchmarks compare the bridge with: one UDP
 * socket, recvmmsg, and one natsConnection_Publish per datagram with the client's
 * default options. It checks nothing and keeps no state beyond its counters. Each
 * message is the datagram from its CIP sequence count on (the 0x00B1 item's data of
 * a two-item Class 1 datagram: offset 18), which is byte for byte the bridge's binary
 * payload: sequence count, little-endian, then the data.
 *
 *   morvalin-bench-reference <udp-port> <nats-url> <subject> [<o2t-address> <o2t-port> <us>]
 *
 * With the last three, it also sends a Class 1 sized datagram to the device every <us>
 * microseconds, waiting in ppoll between: the least an originator's O->T heartbeat adds
 * to a forwarder (the device counts them as O->T for no connection).
 *
 * Prints "ready" once bound and connected; runs until SIGTERM or SIGINT, then
 * flushes and prints {"received":N,"published":N,"failed":N}.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <nats/nats.h>

enum { kSlots = 64, kSlotSize = 1024, kPayloadOffset = 18 };

static volatile sig_atomic_t stop;

static long long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void onSignal(int signo) {
    (void)signo;
    stop = 1;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7) {
        fprintf(stderr, "usage: %s <udp-port> <nats-url> <subject> [<o2t-address> <o2t-port> <us>]\n",
                argv[0]);
        return 2;
    }
    const int heartbeat = argc == 7;
    struct sockaddr_in o2t;
    memset(&o2t, 0, sizeof o2t);
    long long intervalNs = 0;
    if (heartbeat) {
        o2t.sin_family = AF_INET;
        o2t.sin_port = htons((uint16_t)atoi(argv[5]));
        intervalNs = atoll(argv[6]) * 1000LL;
        if (inet_pton(AF_INET, argv[4], &o2t.sin_addr) != 1 || intervalNs <= 0) {
            fprintf(stderr, "bad O->T address or interval\n");
            return 2;
        }
    }
    const char* subject = argv[3];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal; /* no SA_RESTART: recvmmsg returns EINTR */
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    /* The same receive buffer the bridge asks for. */
    int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    struct timeval timeout = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons((uint16_t)atoi(argv[1]));
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("bind");
        return 1;
    }
    natsConnection* nc = NULL;
    natsStatus status = natsConnection_ConnectTo(&nc, argv[2]);
    if (status != NATS_OK) {
        fprintf(stderr, "connect: %s\n", natsStatus_GetText(status));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    static unsigned char buffers[kSlots][kSlotSize];
    struct iovec iov[kSlots];
    struct mmsghdr headers[kSlots];
    unsigned long long received = 0, published = 0, failed = 0;
    memset(headers, 0, sizeof headers);
    for (int i = 0; i < kSlots; ++i) {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = kSlotSize;
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    /* Two CPF items (sequenced address, connected data: CIP sequence and run/idle). */
    unsigned char o2tDatagram[24] = {0x02, 0x00, 0x02, 0x80, 0x08, 0x00};
    o2tDatagram[14] = 0xB1;
    o2tDatagram[16] = 6;
    long long nextSend = nowNs();
    unsigned long long sent = 0;
    while (!stop) {
        int flags = MSG_WAITFORONE;
        if (heartbeat) {
            long long now = nowNs();
            if (now >= nextSend) {
                if (sendto(fd, o2tDatagram, sizeof o2tDatagram, MSG_DONTWAIT,
                           (struct sockaddr*)&o2t, sizeof o2t) > 0) {
                    ++sent;
                }
                nextSend += intervalNs;
                if (nextSend <= now) {
                    nextSend = now + intervalNs;
                }
            }
            long long wait = nextSend - now;
            struct timespec ts = {wait / 1000000000LL, wait % 1000000000LL};
            struct pollfd pfd = {fd, POLLIN, 0};
            if (ppoll(&pfd, 1, &ts, NULL) <= 0) {
                continue;
            }
            flags = MSG_DONTWAIT;
        }
        /* No source address is asked for, so nothing in the headers needs resetting. */
        int got = recvmmsg(fd, headers, kSlots, flags, NULL);
        for (int i = 0; i < got; ++i) {
            ++received;
            unsigned length = headers[i].msg_len;
            if (length < kPayloadOffset + 2) {
                continue;
            }
            if (natsConnection_Publish(nc, subject, buffers[i] + kPayloadOffset,
                                       (int)(length - kPayloadOffset)) == NATS_OK) {
                ++published;
            } else {
                ++failed;
            }
        }
    }
    natsConnection_FlushTimeout(nc, 2000);
    natsConnection_Destroy(nc);
    printf("{\"received\":%llu,\"published\":%llu,\"failed\":%llu,\"o2t_sent\":%llu}\n",
           received, published, failed, sent);
    return 0;
}
