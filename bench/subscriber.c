/* The benchmarks' subscriber: checks every message of a run against the simulated
 * device's stamped data pattern (morvalin-devsim --pattern stamped) and measures the
 * latency from the device's send to this callback.
 *
 *   morvalin-bench-subscriber <nats-url> <subject>
 *
 * Message = sequence (u16 LE) + data; data bytes 0..3 the packet number k of its
 * connection (u32 LE), 4..7 the connection key, 8..15 the send time in ns
 * (CLOCK_MONOTONIC). Each (key, k) is counted once; the rest are duplicates.
 *
 * Prints "ready" once subscribed. Commands on stdin, one line each answered by one
 * line: "count" -> messages so far; "report" -> one line of JSON with the counts and
 * the latency percentiles in microseconds. EOF ends it.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <nats/nats.h>

enum {
    kTableSize = 16384,                 /* connection keys, open addressing */
    kMaxKeys = 8192,                    /* further keys are counted as foreign */
    kMaxPacketNumber = 64 * 1024 * 1024 /* per key: beyond it, counted as out of range */
};

struct Stream {
    uint32_t key;
    int used;
    uint8_t* seen; /* bit per packet number */
    uint32_t capacity;
    uint32_t highest;
    uint64_t distinct;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct Stream table[kTableSize];
static unsigned keys;
static uint64_t messages, duplicates, reordered, malformed, foreign, outOfRange;
static uint32_t* latencies; /* in 0.1 us */
static size_t latencyCount, latencyCapacity;

static uint64_t nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static struct Stream* streamFor(uint32_t key) {
    uint32_t h = (key * 2654435761U) % kTableSize;
    for (;;) {
        struct Stream* s = &table[h];
        if (s->used && s->key == key) {
            return s;
        }
        if (!s->used) {
            if (keys >= kMaxKeys) {
                return NULL;
            }
            ++keys;
            s->used = 1;
            s->key = key;
            return s;
        }
        h = (h + 1) % kTableSize;
    }
}

static void record(uint32_t latency) {
    if (latencyCount == latencyCapacity) {
        size_t grown = latencyCapacity ? latencyCapacity * 2 : 1 << 20;
        uint32_t* p = realloc(latencies, grown * sizeof *p);
        if (!p) {
            return;
        }
        latencies = p;
        latencyCapacity = grown;
    }
    latencies[latencyCount++] = latency;
}

static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
    (void)nc, (void)sub, (void)closure;
    const uint64_t arrived = nowNs();
    const uint8_t* p = (const uint8_t*)natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    pthread_mutex_lock(&lock);
    ++messages;
    if (length < 18) {
        ++malformed;
        goto done;
    }
    const uint32_t k = le32(p + 2);
    const uint32_t key = le32(p + 6);
    const uint64_t sent = (uint64_t)le32(p + 10) | (uint64_t)le32(p + 14) << 32;
    if ((uint16_t)(p[0] | p[1] << 8) != (uint16_t)k) {
        ++malformed; /* the sequence field is not the packet's */
        goto done;
    }
    struct Stream* s = streamFor(key);
    if (!s) {
        ++foreign;
        goto done;
    }
    if (k >= kMaxPacketNumber) {
        ++outOfRange;
        goto done;
    }
    if (k >= s->capacity) {
        uint32_t grown = s->capacity ? s->capacity : 8192;
        while (grown <= k) {
            grown *= 2;
        }
        uint8_t* bits = realloc(s->seen, grown / 8);
        if (!bits) {
            ++outOfRange;
            goto done;
        }
        memset(bits + s->capacity / 8, 0, (grown - s->capacity) / 8);
        s->seen = bits;
        s->capacity = grown;
    }
    if (s->seen[k / 8] & (1U << (k % 8))) {
        ++duplicates;
        goto done;
    }
    s->seen[k / 8] |= (uint8_t)(1U << (k % 8));
    ++s->distinct;
    if (k < s->highest) {
        ++reordered;
    } else {
        s->highest = k;
    }
    if (arrived >= sent) {
        uint64_t tenths = (arrived - sent) / 100;
        record(tenths > UINT32_MAX ? UINT32_MAX : (uint32_t)tenths);
    }
done:
    pthread_mutex_unlock(&lock);
    natsMsg_Destroy(msg);
}

static int compare(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

static double percentile(const uint32_t* sorted, size_t n, double q) {
    if (n == 0) {
        return -1;
    }
    size_t i = (size_t)(q * (double)(n - 1) + 0.5);
    return sorted[i] / 10.0;
}

static void report(natsSubscription* sub) {
    int64_t dropped = 0;
    natsSubscription_GetDropped(sub, &dropped);
    pthread_mutex_lock(&lock);
    uint64_t distinct = 0, gaps = 0;
    for (unsigned i = 0; i < kTableSize; ++i) {
        if (table[i].used) {
            distinct += table[i].distinct;
            gaps += table[i].highest - table[i].distinct; /* numbers 1..highest not seen */
        }
    }
    size_t n = latencyCount;
    uint32_t* sorted = malloc((n ? n : 1) * sizeof *sorted);
    if (sorted) {
        memcpy(sorted, latencies, n * sizeof *sorted);
    } else {
        n = 0;
    }
    printf("{\"messages\":%llu,\"distinct\":%llu,\"connections\":%u,\"duplicates\":%llu,"
           "\"reordered\":%llu,\"gaps\":%llu,\"malformed\":%llu,\"foreign\":%llu,"
           "\"out_of_range\":%llu,\"client_dropped\":%lld,",
           (unsigned long long)messages, (unsigned long long)distinct, keys,
           (unsigned long long)duplicates, (unsigned long long)reordered,
           (unsigned long long)gaps, (unsigned long long)malformed, (unsigned long long)foreign,
           (unsigned long long)outOfRange, (long long)dropped);
    pthread_mutex_unlock(&lock);
    if (sorted) {
        qsort(sorted, n, sizeof *sorted, compare);
    }
    printf("\"latency_us\":{\"count\":%zu,\"p50\":%.1f,\"p99\":%.1f,\"p999\":%.1f,\"max\":%.1f}}\n",
           n, percentile(sorted, n, 0.5), percentile(sorted, n, 0.99),
           percentile(sorted, n, 0.999), percentile(sorted, n, 1.0));
    fflush(stdout);
    free(sorted);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <nats-url> <subject>\n", argv[0]);
        return 2;
    }
    natsConnection* nc = NULL;
    natsSubscription* sub = NULL;
    natsStatus status = natsConnection_ConnectTo(&nc, argv[1]);
    if (status == NATS_OK) {
        status = natsConnection_Subscribe(&sub, nc, argv[2], onMessage, NULL);
    }
    if (status == NATS_OK) {
        status = natsSubscription_SetPendingLimits(sub, 4 * 1024 * 1024, 1 << 30);
    }
    if (status == NATS_OK) {
        status = natsConnection_Flush(nc);
    }
    if (status != NATS_OK) {
        fprintf(stderr, "subscribe: %s\n", natsStatus_GetText(status));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "count", 5) == 0) {
            pthread_mutex_lock(&lock);
            uint64_t n = messages;
            pthread_mutex_unlock(&lock);
            printf("%llu\n", (unsigned long long)n);
            fflush(stdout);
        } else if (strncmp(line, "report", 6) == 0) {
            report(sub);
        } else {
            printf("error\n");
            fflush(stdout);
        }
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    return 0;
}
