// The protocol floor, measured in the same run as the transports: the cost
// of one uncontended semop P+V pair with SEM_UNDO (what the library's
// SemaphoreP/SemaphoreV do), and memcpy at each frame size into a System V
// segment as large as the ring (the producer's write of a frame).
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

double measure_pv(int sem_id, int pairs) {
    sembuf p{0, -1, SEM_UNDO}, v{0, 1, SEM_UNDO};
    const uint64_t t0 = now_ns();
    for (int i = 0; i < pairs; ++i) {
        semop(sem_id, &p, 1);
        semop(sem_id, &v, 1);
    }
    return static_cast<double>(now_ns() - t0) / pairs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

double Floor::copy_ns(uint32_t size) const {
    for (const Copy &c : copies)
        if (c.size == size) return c.ns;
    return 0;
}

Floor measure_floor(const Options &o) {
    Floor f;
    const int key = next_key();
    const int sem_id = semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | 0600);
    if (sem_id >= 0) {
        SemArg arg;
        arg.val = 1;
        semctl(sem_id, 0, SETVAL, arg);
        const int pairs = o.quick ? 50000 : 200000;
        measure_pv(sem_id, pairs / 10);  // warm-up
        std::vector<double> runs;
        for (int r = 0; r < 7; ++r) runs.push_back(measure_pv(sem_id, pairs));
        f.pv_ns = median(runs);
        f.pv_ns_min = *std::min_element(runs.begin(), runs.end());
    }
    remove_key(key);

    const int copy_key = next_key();
    const size_t area = o.ring_bytes;
    const int shm_id = shmget(static_cast<key_t>(copy_key), area, IPC_CREAT | IPC_EXCL | 0600);
    uint8_t *dst = shm_id >= 0 ? static_cast<uint8_t *>(shmat(shm_id, nullptr, 0)) : nullptr;
    if (dst != nullptr && dst != reinterpret_cast<uint8_t *>(-1)) {
        std::memset(dst, 0, area);
        for (uint32_t size : o.sizes) {
            std::vector<uint8_t> src(size, 0x5A);
            const size_t slots = area / size;
            const uint64_t budget = o.quick ? 100000000ull : 300000000ull;  // ns per size
            std::vector<double> runs;
            for (int r = 0; r < 5; ++r) {
                uint64_t copies = 0;
                const uint64_t t0 = now_ns();
                uint64_t t1 = t0;
                while (t1 - t0 < budget / 5) {
                    for (int k = 0; k < 64; ++k) {
                        std::memcpy(dst + (copies % slots) * size, src.data(), size);
                        ++copies;
                    }
                    t1 = now_ns();
                }
                runs.push_back(static_cast<double>(t1 - t0) / static_cast<double>(copies));
            }
            const double ns = median(runs);
            f.copies.push_back({size, ns, static_cast<double>(size) / ns});
        }
        shmdt(dst);
    }
    remove_key(copy_key);
    return f;
}

double floor_fps(const Floor &f, int readers) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + 2.0 * readers) * f.pv_ns) : 0;
}

double floor_fps_with_write(const Floor &f, int readers, uint32_t size) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + 2.0 * readers) * f.pv_ns + f.copy_ns(size)) : 0;
}

double floor_fps_cache(const Floor &f, int readers, uint32_t size) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + 5.0 * readers) * f.pv_ns + (1.0 + readers) * f.copy_ns(size)) : 0;
}

}  // namespace bench
