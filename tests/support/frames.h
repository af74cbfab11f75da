// Frames for tests: commit a frame with a chosen size, flags and tick; make
// a client buffer hold a frame the way the frame query's take step does;
// a reader in a second process that takes and releases entries or holds
// the sector's semaphore; probes of a semaphore's value and last user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "refcount.h"
#include "ring.h"
#include "semaphore.h"
#include "shmem.h"

namespace shmtest {

inline TStreamHeader *Stream(TShmSector *s) { return static_cast<TStreamHeader *>(s->pHeader); }

// Reserves and commits one frame; the entry filled, or -1 (the handle's
// iLastError tells why a reservation was refused).
inline int CommitFrame(TShmSector *s, uint32_t size, uint32_t flags, uint32_t tick) {
    void *data = nullptr;
    if (SharedMem_RequestWriteBuffer(s, &data, size) != 0) return -1;
    TWriteParam w{data, flags, size, tick};
    if (SharedMem_UpdateWrite(s, &w) != 0) return -1;
    return Stream(s)->iLatestIndex;
}

// Under the sector's semaphore: one more reference for the handle's attach
// ID and SHM_FLAG_UNREAD cleared, as the query's take step does.
inline bool TakeEntry(int sem_id, int sem_num, TStreamHeader *h, int index, int attach_id) {
    TShmEntry *e = shm::stream_entry(h, index);
    if (e == nullptr) return false;
    shm::SectorLock lock(sem_id, sem_num);
    if (!lock.held() || !shm::take_ref(e, index, attach_id)) return false;
    e->dwFlags &= ~SHM_FLAG_UNREAD;
    return true;
}

inline bool ReleaseEntry(int sem_id, int sem_num, TStreamHeader *h, int index, int attach_id) {
    TShmEntry *e = shm::stream_entry(h, index);
    if (e == nullptr) return false;
    shm::SectorLock lock(sem_id, sem_num);
    if (!lock.held()) return false;
    shm::give_ref(e, index, attach_id);
    return true;
}

// Makes c hold frame `index` of its sector as a successful query leaves it.
inline bool HoldFrame(TBufClient *c, int index) {
    TShmSector *s = c->pSector;
    if (!TakeEntry(s->iSemID, s->iSectorIndex, Stream(s), index, s->iAttachID)) return false;
    c->iIndex = c->iLastIndex = index;
    c->dwTimeTick = c->dwLastTick = Stream(s)->atEntry[index].dwTimeTick;
    c->iHoldKind = SHM_HOLD_RING;
    c->bHolding = 1;
    return true;
}

inline int SemValue(int sem_id, int num) { return semctl(sem_id, num, GETVAL); }
inline pid_t SemLastPid(int sem_id, int num) { return static_cast<pid_t>(semctl(sem_id, num, GETPID)); }

// A reader in a forked process: it attaches the block by key, opens the
// sector with its own attach ID and then does what the parent asks.  Its
// standard output goes to /dev/null so that it never mixes with output the
// parent captures.  A child that is not finished by the parent is killed.
class ForkedReader {
public:
    ForkedReader(int key, int sector, int attach_id) {
        // A socket pair rather than pipes: a dead child gives EPIPE instead
        // of SIGPIPE in the test process.
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) Serve(key, sector, attach_id, fds[1]);  // never returns
        close(fds[1]);
        sock_ = fds[0];
        if (pid_ < 0) return;
        char hello = 0;
        ready_ = recv(sock_, &hello, 1, 0) == 1 && hello == 'y';
    }
    ~ForkedReader() {
        if (pid_ > 0 && !finished_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (sock_ >= 0) close(sock_);
    }
    ForkedReader(const ForkedReader &) = delete;
    ForkedReader &operator=(const ForkedReader &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // One more reference on an entry, under the semaphore (the query's take).
    bool Take(int index) { return Ask('T', index); }
    bool Release(int index) { return Ask('R', index); }
    // Holds the sector's semaphore until Unlock.  So that a wrong wait in
    // the parent cannot hang the test, the child gives the semaphore back
    // by itself after 10 s without a command (the parent's checks then fail).
    bool Lock() { return Ask('P', 0); }
    bool Unlock() { return Ask('V', 0); }
    // Ends the child; its exit status (0 on a clean end), or -1.
    int Finish() {
        if (pid_ <= 0 || finished_) return -1;
        shutdown(sock_, SHUT_WR);
        int status = 0;
        finished_ = true;
        if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    struct Command {
        char op;
        int index;
    };

    bool Ask(char op, int index) {
        if (!ready_ || finished_) return false;
        Command c{op, index};
        if (send(sock_, &c, sizeof c, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof c)) return false;
        char answer = 0;
        return recv(sock_, &answer, 1, 0) == 1 && answer == 'y';
    }

    [[noreturn]] static void Serve(int key, int sector, int attach_id, int sock) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        char answer = 'n';
        if (SharedMem_Attach(&b, 0, key, 1) == 0 && SharedMem_InitSector(b, &s, sector, attach_id) == 0) answer = 'y';
        gShm_DebugLevel = 0;
        if (send(sock, &answer, 1, MSG_NOSIGNAL) != 1 || answer != 'y') _exit(10);
        bool locked = false;
        for (;;) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, locked ? 10000 : -1) == 0) {
                SemaphoreV(s->iSemID, s->iSectorIndex);
                locked = false;
                continue;
            }
            Command c;
            if (recv(sock, &c, sizeof c, MSG_WAITALL) != static_cast<ssize_t>(sizeof c)) _exit(0);
            bool ok = false;
            TStreamHeader *h = Stream(s);
            switch (c.op) {
            case 'T': ok = TakeEntry(s->iSemID, s->iSectorIndex, h, c.index, attach_id); break;
            case 'R': ok = ReleaseEntry(s->iSemID, s->iSectorIndex, h, c.index, attach_id); break;
            case 'P': ok = !locked && SemaphoreP(s->iSemID, s->iSectorIndex) == 0; locked = locked || ok; break;
            case 'V': ok = locked && SemaphoreV(s->iSemID, s->iSectorIndex) == 0; locked = locked && !ok; break;
            default: break;
            }
            answer = ok ? 'y' : 'n';
            if (send(sock, &answer, 1, MSG_NOSIGNAL) != 1) _exit(11);
        }
    }

    pid_t pid_ = -1;
    int sock_ = -1;
    bool ready_ = false;
    bool finished_ = false;
};

}  // namespace shmtest
