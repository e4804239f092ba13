/* What the machine itself costs a bridge, measured without one:
 *
 *   morvalin-bench-floor latency <seconds>
 *       One thread sleeping 100 us at a time (ppoll, as the worker waits): how late
 *       its wake-ups come. A sleeping originator cannot keep a device's O->T watchdog
 *       shorter than the worst of these. Prints
 *       {"wakes":N,"late_p50_us":..,"late_p99_us":..,"late_max_us":..,
 *        "late_over_1ms":N,"late_over_2ms":N,"late_over_5ms":N}
 *
 *   morvalin-bench-floor idle <threads> <seconds>
 *       <threads> threads each waking once a millisecond on the steady clock's whole
 *       milliseconds and doing nothing else: the least a 1 ms servicing loop per bridge
 *       costs. Prints {"threads":N,"cores":..,"wakes_per_s_per_thread":..}
 */
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static long long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int compareLongLong(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return (x > y) - (x < y);
}

static int latency(double seconds) {
    enum { kStepNs = 100000 };
    const size_t capacity = (size_t)(seconds * 1e9 / kStepNs) + 16;
    long long* late = malloc(capacity * sizeof *late);
    if (late == NULL) {
        return 1;
    }
    size_t count = 0;
    long over1 = 0, over2 = 0, over5 = 0;
    const long long end = nowNs() + (long long)(seconds * 1e9);
    const struct timespec step = {0, kStepNs};
    while (count < capacity) {
        const long long before = nowNs();
        if (before >= end) {
            break;
        }
        ppoll(NULL, 0, &step, NULL);
        long long overslept = nowNs() - before - kStepNs;
        if (overslept < 0) {
            overslept = 0;
        }
        late[count++] = overslept;
        over1 += overslept > 1000000;
        over2 += overslept > 2000000;
        over5 += overslept > 5000000;
    }
    if (count == 0) {
        free(late);
        return 1;
    }
    qsort(late, count, sizeof *late, compareLongLong);
    printf("{\"wakes\":%zu,\"late_p50_us\":%.1f,\"late_p99_us\":%.1f,\"late_max_us\":%.1f,"
           "\"late_over_1ms\":%ld,\"late_over_2ms\":%ld,\"late_over_5ms\":%ld}\n",
           count, late[count / 2] / 1e3, late[count * 99 / 100] / 1e3, late[count - 1] / 1e3,
           over1, over2, over5);
    free(late);
    return 0;
}

static atomic_int stopIdle;

static void* idleThread(void* unused) {
    (void)unused;
    while (!atomic_load(&stopIdle)) {
        long long next = (nowNs() / 1000000 + 1) * 1000000;
        const struct timespec at = {next / 1000000000LL, next % 1000000000LL};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
    }
    return NULL;
}

static double cpuSeconds(const struct rusage* u) {
    return (double)u->ru_utime.tv_sec + (double)u->ru_stime.tv_sec +
           ((double)u->ru_utime.tv_usec + (double)u->ru_stime.tv_usec) / 1e6;
}

static int idle(int threads, double seconds) {
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    if (ids == NULL) {
        return 1;
    }
    int started = 0;
    while (started < threads && pthread_create(&ids[started], NULL, idleThread, NULL) == 0) {
        ++started;
    }
    const struct timespec settle = {0, 300000000};
    nanosleep(&settle, NULL);
    struct rusage a, b;
    getrusage(RUSAGE_SELF, &a);
    const long long t0 = nowNs();
    const struct timespec window = {(time_t)seconds,
                                    (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&window, NULL);
    getrusage(RUSAGE_SELF, &b);
    const double elapsed = (double)(nowNs() - t0) / 1e9;
    atomic_store(&stopIdle, 1);
    for (int i = 0; i < started; ++i) {
        pthread_join(ids[i], NULL);
    }
    free(ids);
    if (started == 0) {
        return 1;
    }
    printf("{\"threads\":%d,\"cores\":%.3f,\"wakes_per_s_per_thread\":%.0f}\n", started,
           (cpuSeconds(&b) - cpuSeconds(&a)) / elapsed,
           (double)(b.ru_nvcsw - a.ru_nvcsw) / elapsed / started);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "latency") == 0) {
        return latency(atof(argv[2]));
    }
    if (argc == 4 && strcmp(argv[1], "idle") == 0) {
        return idle(atoi(argv[2]), atof(argv[3]));
    }
    fprintf(stderr, "usage: %s latency <seconds> | idle <threads> <seconds>\n", argv[0]);
    return 2;
}
