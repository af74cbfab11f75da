/*
 * shmem.h - compressed video frames between processes through System V
 * shared memory.  The one public header of libshmem: the shared layout,
 * the process-local handles and every operation.  C99 and C++.
 *
 * Results: 0 success, -1 failure; look-ups return a pointer or NULL;
 * searches return an index or -1.  NULL arguments are refused first.
 * Data read from the segment is treated as untrusted: an index or offset
 * outside its table or area makes the operation fail, never crash.
 * The library starts no threads and has no lock inside a process: a handle
 * or a client buffer is used by one thread at a time.
 *
 * What two processes share -- the layout, who writes which field under
 * which lock and in what order, what a reader may assume -- is written down
 * once, in the PROTOCOL sections that follow: the segment, flags, who
 * writes what, the ring, the writer, the reader (with the take), stepping
 * over (a stuck reader's frames), liveness,
 * cache sectors (with the add-on copy), attach IDs, the waits.  The comment at a
 * declaration says only what is particular to that call and points there
 * ("see PROTOCOL: the reader").
 */

/*
 * PROTOCOL: the segment
 *
 * A block is one System V segment and one semaphore set, both under the
 * block's key and both mode 0600.  A process uses them only when they are
 * its own: owner and creator its effective user, root, or a user named in
 * SHM_TRUSTED_UIDS, and no write permission for group or others (whoever can
 * write the segment chooses what a reader maps and where a writer's bytes
 * go; whoever can operate on the set can hold a sector).  Creation never
 * takes over an object that exists; attach refuses anything else with a
 * line that names owner and mode.  Everything shared lies in the segment and
 * is addressed by byte offsets from its base (a process adds its handle's
 * pBase); no pointer is ever stored in it.  Integers are little-endian,
 * words 4-byte aligned, no packing; the library pins every position below
 * with static_assert, so a layout change cannot compile.
 *
 *   OFFSET       SIZE    DESCRIPTION
 *   i * 41088    41088   header slot of sector i, 0 <= i < N: a frame-queue
 *                        header (dwMode 1) or a cache header (dwMode 2)
 *   N * 41088    ...     the data areas, in sector order.  Sector 0's area
 *                        runs from N * 41088 to its dwEndOffset (its size
 *                        counts from offset 0, header slots included); the
 *                        area of sector i > 0 starts where sector i - 1's
 *                        ends.  Bytes after the last area belong to no sector.
 *
 * Every data area lies whole after the header slots and inside the segment,
 * and no two areas share a byte.  An area that starts below N * 41088, ends
 * past the segment or ends before it starts is damage: the operation that
 * finds it fails with its damage line and writes nothing; an area that
 * overlaps another sector's keeps a handle from being opened on it
 * (SharedMem_InitSector).
 *
 * Slot i + 1 is a sector only while the byHasNext byte of slot i is exactly
 * 1.  Attach counts the sectors along that chain (N); a chain that runs past
 * the segment end fails the attach.
 *
 * Semaphore i of the set guards sector i: value 1 free, 0 held; a set may
 * hold more semaphores than sectors, never fewer.  Every P and V uses
 * SEM_UNDO, so a process that dies inside a section frees the sector.  A
 * process that is stopped or hangs inside one keeps it: a P waits for a
 * bounded time (10 s unless SHM_LOCK_TIMEOUT_MS says otherwise) and then
 * fails, changing nothing, so that the caller keeps control.  A signal
 * during the wait is no failure.  No process holds two sector semaphores at
 * once, and every operation gives back what it took before it returns.
 * Semaphores N .. N + 15, in a set made by this build, count live handles
 * per attach ID (PROTOCOL: liveness), and N + 16 + i is the writer's claim
 * of sector i (PROTOCOL: the writer).  The sector semaphore is no longer
 * taken by a frame-queue reader whose writer holds the claim (PROTOCOL: the
 * reader); it excludes the writer's reservation from maintenance (reset,
 * reconfiguration, the liveness clearing) and from readers of older builds.
 *
 * Frame-queue header (TStreamHeader, dwMode 1), 41088 bytes, fills its slot:
 *   OFFSET  SIZE  FIELD            DESCRIPTION
 *     0       4   dwMode           1
 *     4       4   dwMemKind        SHM_KIND_SYSV, the only kind made or attached
 *     8       4   dwTotalSize      segment size, the same in every header
 *    12       4   dwPhysBase       capability bits SHM_CAP_ (a System V block
 *                                  has no physical base; 0 in blocks of older
 *                                  builds): PROTOCOL: the reader
 *    16       4   dwEndOffset      one past the data area
 *    20       4   dwStartOffset    first byte of the data area
 *    24       4   dwWriteOffset    where the next frame's bytes begin
 *    28       4   dwDuration       ms from the oldest frame's tick to the latest's
 *    32       4   iOldestIndex     O     (see PROTOCOL: the ring)
 *    36       4   iLatestIndex     L
 *    40       4   iWriteIndex      W
 *    44       4   iBoundaryIndex   B
 *    48       4   iMaxIndex        1279
 *    52      36   szTag            35 characters and a zero byte
 *    88      36   szAasPath        adaptive marker file; "" = SHM_DEFAULT_AAS_PATH
 *                                  (what a reader opens there: SharedMem_FilterFrame)
 *   124       2   abyReserved      the commit signal (see PROTOCOL: the waits)
 *   126       1   byTimeshift      1 for a timeshift sector
 *   127       1   byHasNext        1 when slot i + 1 is a sector
 *   128   40960   atEntry[1280]    frame entry k at +128 + k * 32; entries
 *                                  1272 .. 1279 are also the parking slots
 *                                  (PROTOCOL: stepping over)
 *
 * Cache header (TCacheHeader, dwMode 2), 1256 bytes; the rest of its slot
 * stays zero:
 *   OFFSET  SIZE  FIELD            DESCRIPTION
 *    0..23        dwMode (2), dwMemKind, dwTotalSize, dwPhysBase,
 *                 dwEndOffset, dwStartOffset: as in a frame-queue header
 *    24       4   dwOverwriteFlag  flags word of the last unread cache written over
 *    28       4   dwCacheUnit      bytes of every buffer
 *    32       4   dwCacheParam     from TShmMemConfig; only creation reads it
 *    36       4   dwLeftSize       bytes of the area not yet carved into buffers
 *    40       4   iOldestIndex     oldest committed cache; -1 none
 *    44       4   iLatestIndex     latest committed cache; -1 none
 *    48       4   iWriteIndex      buffer being written, or to be written next
 *    52       4   iPrimaryLast     buffers 0 .. iPrimaryLast exist; -1 none
 *    56       4   iSecondaryFirst  -1: no secondary buffer is ever made
 *    60       4   iSecondaryLast   35, the highest index a reader accepts
 *    64      36   szTag            at +64: a cache header's +52 holds indices
 *   100       3   reserved         0
 *   103       1   byHasNext        1 when slot i + 1 is a sector
 *   104    1152   atEntry[36]      cache entry k at +104 + k * 32; buffer k is
 *                                  the dwCacheUnit bytes at
 *                                  dwStartOffset + k * dwCacheUnit
 *
 * Entry (TShmEntry), 32 bytes: a frame (mode 1) or a cache buffer (mode 2):
 *   OFFSET  SIZE  FIELD            DESCRIPTION
 *     0       4   dwFlags          SHM_FLAG_ bits (see PROTOCOL: flags)
 *     4       4   dwTimeTick       millisecond tick; 0 = no frame
 *     8       4   dwOffset         data offset from the segment base
 *    12       4   dwSize           frame: bytes rounded up to 4; cache: bytes written
 *    16      16   abyRefCount      one hold count per attach ID 0..15; the entry
 *                                  is held while any of its 16 bytes is not 0
 */

/*
 * PROTOCOL: flags
 *
 * A committed entry's flags word is the one its producer passed, except for
 * the bits below that the library sets or clears; other bits are stored and
 * returned unchanged.
 *   SHM_FLAG_PFRAME      frame: not a key frame (the producer's)
 *   SHM_FLAG_LAYER_MASK  frame: temporal layer 0..7 (the producer's)
 *   SHM_FLAG_WRITING     frame: set by the reservation, under the semaphore,
 *                        on every entry that a rewind gives up or whose bytes
 *                        the new frame covers; cleared by the commit's store
 *                        of that entry's flags or by SharedMem_UnlockEntries
 *                        (a covered entry not filled again keeps it).  A take
 *                        refuses a marked entry.
 *                        cache: the whole word is set to exactly this when a
 *                        buffer is chosen for a write; the commit replaces it.
 *   SHM_FLAG_ERROR       cache: the write failed; the commit stores exactly
 *                        this word and keeps the old dwSize; readers skip it
 *                        and the writer reuses that buffer first.
 *   SHM_FLAG_UNREAD      set by the producer (a cache's also by
 *                        SharedMem_MarkCacheUnread); cleared by the first
 *                        take.  The frame writer refuses to cover it; the
 *                        cache writer may, keeping its word in
 *                        dwOverwriteFlag (PROTOCOL: cache sectors).
 *   SHM_FLAG_WITHHELD    cache: the forward walk of readers skips it (the
 *                        producer's; SharedMem_MarkCacheUnread clears it).
 *   SHM_FLAG_WRITER_WAITS  frame: a refused producer sleeps on this entry;
 *                        set by SharedMem_WaitWritable (no lock), cleared by
 *                        the reader whose release or take wakes it, and by a
 *                        reset (PROTOCOL: the waits).  The library's own: a
 *                        commit whose flags carry it fails (-1).
 *   SHM_FLAG_TYPE_MASK   cache: the producer's type, bits 16..31.  An add-on
 *                        copy's whole word is its key (see
 *                        PROTOCOL: the add-on copy).
 */

/*
 * PROTOCOL: who writes what
 *
 * Set by creation and never again: dwMode, dwMemKind, dwTotalSize,
 * dwPhysBase, iMaxIndex, szAasPath and byHasNext, and in a cache header
 * dwCacheUnit, dwCacheParam and iSecondaryLast.  Creation takes no lock:
 * nobody can use the block before it exists.
 *
 * Frame-queue header; "sem" = under the sector's semaphore, "no lock" =
 * without it, by the one process that writes it:
 *   dwStartOffset, dwEndOffset,  creation; reconfiguration (no lock, after
 *   byTimeshift                  the sector's reset gave the semaphore back)
 *   szTag                        creation; SharedMem_UpdateTag (no lock)
 *   O, B, W, dwWriteOffset       creation; reset (sem); the reservation's
 *                                rewind (sem); the producer's commit (no
 *                                lock); SharedMem_RewindWrite (no lock);
 *                                reconfiguration (dwWriteOffset, no lock)
 *   L, dwDuration                creation; reset (sem); the commit (no lock)
 *   entry dwTimeTick, dwOffset,  the commit (no lock); reset clears them (sem)
 *   dwSize
 *   entry dwFlags                the commit stores the whole word (no lock);
 *                                the reservation sets SHM_FLAG_WRITING (sem),
 *                                and takes back a mark it set on the entry
 *                                that refuses it (sem); a reader's take
 *                                clears SHM_FLAG_UNREAD (no lock, or sem in
 *                                the locked take);
 *                                SharedMem_UnlockEntries clears
 *                                SHM_FLAG_WRITING (no lock); the producer's
 *                                wait sets SHM_FLAG_WRITER_WAITS (no lock), a
 *                                reader's release or take clears it (no
 *                                lock); reset (sem)
 *   entry abyRefCount            a reader's take (+1) and release (-1) of its
 *                                own byte (no lock; sem in the locked take),
 *                                on a parking slot too; the writer's parking
 *                                moves holds to a slot (sem);
 *                                the reservation clears a leftover hold on a
 *                                stale entry at W and the liveness clearing
 *                                a dead ID's bytes (sem); reset clears them
 *                                (sem).  Every change of a byte is an atomic
 *                                read-modify-write or store of that byte.
 *   abyReserved (the signal)     the commit, reset, reconfiguration,
 *                                removal and SharedMem_WakeReaders count; a
 *                                waiting reader sets bit 0 (no lock;
 *                                PROTOCOL: the waits)
 * The order of the commit's stores: PROTOCOL: the writer.  Readers read
 * every field without the semaphore; what they may assume, and what the take
 * verifies: PROTOCOL: the reader.  A word that one process writes
 * while another reads it without the semaphore is accessed with atomic
 * loads and stores (relaxed where no ordering is named here), and every flag
 * change but the commit's whole-word store is an atomic read-modify-write,
 * so a change made under the lock never undoes one made without it.
 *
 * Cache header: PROTOCOL: cache sectors.
 */

/*
 * PROTOCOL: the ring
 *
 * A frame queue's frames lie back to back in its data area from
 * dwStartOffset, each where the one before ends, sizes rounded up to 4.  One
 * lap fills entries 0, 1, 2, ... at rising offsets; it ends when the next
 * frame would pass dwEndOffset or W has passed iMaxIndex.
 *   O  iOldestIndex    the oldest frame whose bytes are intact
 *   L  iLatestIndex    the last committed frame
 *   B  iBoundaryIndex  the last entry of the previous lap that still counts;
 *                      the ring goes on at entry 0 after it
 *   W  iWriteIndex     the entry the next commit fills: L + 1 after every
 *                      commit, 0 after a rewind, 1280 forces a rewind
 *   dwWriteOffset      where the next frame's bytes begin
 * The live frames, in ring order, are O .. B and then 0 .. L:
 *   empty    O = L = B = -1, W = 0, dwWriteOffset = dwStartOffset, entries 0
 *   linear   O = 0, frames 0 .. L, L = B (the first lap, and again once the
 *            previous lap is used up); the entries after B are stale
 *   wrapped  frames 0 .. L of this lap, then O .. B of the previous lap, so
 *            L < O <= B; the gap L < i < O and the entries after B are stale
 * A stale entry keeps its old fields; no search or step of the query lands
 * on one.  dwDuration is the tick distance from entry O to entry L.
 *
 * The rewind: W = 0, O = 0, B = L, dwWriteOffset = dwStartOffset.  The
 * reservation makes it, under the semaphore, when the frame does not fit
 * between dwWriteOffset and dwEndOffset or W > iMaxIndex, and only after it
 * has checked the entries W .. B (the part of the previous lap that this lap
 * gives up) and marked each SHM_FLAG_WRITING; one of them held or unread
 * refuses the rewind, and no position moves.  It stores O and B (release
 * ordering) before W and dwWriteOffset: a reader that sees the new B no
 * longer counts the given-up entries.  Until the next commit the ring reads
 * as linear 0 .. L with its first entries marked.
 * SharedMem_RewindWrite makes the same stores with no lock and no check.
 *
 * A reset, under the semaphore, empties the positions first (L, then B, then
 * O, release ordering; then W, dwWriteOffset, dwDuration) and clears the
 * entries after: a reader that still sees frames still sees their entries,
 * and the take refuses a cleared one.
 *
 * The commit moves O past the entries of the previous lap whose bytes begin
 * below the new dwWriteOffset (O stays 0 while O < W).  When that walk passes
 * B, the previous lap is used up: O becomes 0, and B follows L again, as it
 * does whenever L passes B.
 */

/*
 * PROTOCOL: the writer
 *
 * One producer per frame queue.  On a block made by this build the writer
 * claims its sector (SharedMem_ClaimWriter, or its first reservation): it
 * raises semaphore N + 16 + i from 0 to 1 with SEM_UNDO in one semop, and
 * sets SHM_CAP_MARKS_FIRST in the header's capability word.  A writer of
 * another process finds the claim above 0 and is refused (SHM_WERR_CLAIMED,
 * one line naming the sector and the claim's process); a further handle of
 * the claiming process counts it up by one (a sink started again before its
 * old handle was closed).  The kernel's undo lets the claim of a writer that
 * dies go, and SharedMem_DeinitSector lets it go after clearing the bit.  A block made by an older build has no claim semaphores: every
 * writer is accepted, as before.
 *
 * A frame goes through three steps.
 *
 * The reservation (SharedMem_RequestWriteBuffer, SharedMem_RequestWriteNoWrap)
 * holds the sector's semaphore from its rewind decision to the last mark it
 * sets.  It may rewind (PROTOCOL: the ring; the no-wrap reservation never
 * does), then looks at the entries in the new frame's way: when no older
 * frame lies ahead (W > O) only the stale entry W; else W and every
 * following entry up to B whose bytes begin before the new frame's end.  An
 * entry in the way is marked SHM_FLAG_WRITING (an atomic or), then comes a
 * full fence, and only then are its reference bytes and its
 * SHM_FLAG_UNREAD looked at: one that is held (a byte set) refuses with
 * iLastError SHM_WERR_OCCUPIED, one that is unread with SHM_WERR_UNREAD, and
 * the handle's iRefusedIndex then names it.  The refusing entry gets back
 * the flags it had (the mark is taken back, so readers go on taking it);
 * the entries before it keep their marks, and a rewind made before it stays
 * made: the producer may repeat the reservation later without undoing
 * anything.  Why the order matters: PROTOCOL: the reader.  A reader's byte
 * that is up only while its take backs off may refuse the writer once; that
 * reader's lowering wakes a writer that waits on the entry.
 *
 * The producer writes the frame's bytes at the address it got, with no lock:
 * the entries whose bytes they cover are marked, and nobody else writes.
 *
 * The commit (SharedMem_UpdateWrite) takes no lock.  Readers choose frames
 * without it, so the commit stores, in this order:
 *   0. O, past the entries of the previous lap whose bytes the frame covers
 *      (entry W among them when it was the oldest), with release ordering;
 *   1. entry W's dwTimeTick (release ordering: whoever sees the new tick sees
 *      the O of step 0), dwOffset and dwSize;
 *   2. entry W's dwFlags (the producer's word, which clears SHM_FLAG_WRITING),
 *      with release ordering: whoever sees the mark gone sees the new tick;
 *   3. L, then B, each with release ordering: whoever sees the new L sees
 *      the entry it names complete (and the O of step 0);
 *   4. W, dwWriteOffset and dwDuration;
 *   5. the commit signal, which wakes sleeping readers (PROTOCOL: the waits).
 * On ARMv7 these orderings are what keeps another core from seeing the new L
 * before its entry, or the mark gone before the tick; x86 hides the
 * difference.
 *
 * A writer in SHM_WRITE_STEP_OVER mode does not refuse an entry that a live
 * reader holds: it parks the frame and writes around it (PROTOCOL: stepping
 * over).  Frames still unread refuse it as they refuse every writer.
 *
 * Frame identity.  A frame is known by its entry index and its tick: a
 * reader checks that its position still holds its frame, and add-on copies
 * are matched by it.  The clock moves in steps of 10 ms, so a fast producer
 * can put a new frame into an entry within the tick of the frame it
 * replaces.  So a commit's tick is later than the tick of the frame it
 * replaces: when the wanted tick (the caller's dwTimeTick, or the clock's for
 * 0) would not be later and the replaced tick lies at most 5000 ms ahead of
 * it, the commit stores the replaced tick + 1 (never 0).  A replaced tick
 * further ahead is a stale entry, written 24.9 to 49.7 days ago, which the
 * 32-bit circle of SharedMem_CompareTick shows as "later": it is not
 * followed, and the commit stores the wanted tick, as it does for an empty
 * entry (tick 0).  Nor is a frame's tick earlier than that of the frame
 * committed before it (entry L), when that one lies at most 5000 ms ahead of
 * the wanted tick: ticks never go back in commit order, though consecutive
 * frames may share one.  A producer's own tick that goes back (5000, then
 * 4000) is stored as 5000 too.  Lossless readers need it: a reader whose
 * frame is gone goes on at the unread frame after it only if that frame's
 * tick is not older than its own (an older one belongs to an earlier lap),
 * so a tick that went back, after the identity rule had pushed the ticks of
 * a lap within one clock step, would send it to the latest frame and strand
 * the unread frames in between.
 */

/*
 * PROTOCOL: the reader
 *
 * A reader chooses a frame without the lock and verifies it at the take;
 * neither step takes the frame queue's semaphore while the writer holds the
 * claim (the lock-free take below).
 *
 * The choice (the frame query, its searches and filters) reads L, then B,
 * then O, with acquire ordering: a snapshot whose L names a complete entry.
 * A fresh start from the oldest frame (SHM_QUERY_FROM_OLDEST) reads O, then
 * that entry's flags and tick (acquire), then O again, and chooses the entry
 * only when O is unchanged and the entry is not being written: in a full
 * ring O names the entry the writer fills next, and step 0 of the commit
 * makes a new tick seen there come with the moved O.
 * The commit stores L before B, so a latest index past the boundary belongs
 * to a commit in progress whose B follows; the frame after the reader's is
 * then the next entry.  Entries are read as they are (relaxed loads), and
 * the choice keeps the tick it saw in the chosen entry for the take.
 *
 * The take raises the reader's reference byte with a compare-and-swap
 * (never past 255: a byte at 255 refuses the take), makes a full fence, and
 * only then reads the entry's dwFlags (acquire ordering), dwTimeTick,
 * dwOffset and dwSize.  It keeps the frame only when SHM_FLAG_WRITING is
 * clear, the tick is the one the choice saw, the size is not 0 and the
 * bytes lie inside the data area; it then clears SHM_FLAG_UNREAD (an atomic
 * and, waking a producer that waits for the frame to be read).  Otherwise it
 * lowers its byte again (waking a producer that waits on the entry) and the
 * query fails with iResult SHM_QRES_UNAVAILABLE, holding nothing.
 *
 * The Dekker pair.  The reader stores its byte, fences, loads the flags; the
 * writer's reservation stores its mark, fences, loads the bytes (PROTOCOL:
 * the writer).  With a full fence on both sides at least one of them sees
 * the other's store: either the writer sees the byte and refuses the entry,
 * or the reader sees the mark and backs off.  Transiently both may see each
 * other: the writer is refused once (the reader's lowering wakes it), or a
 * take reports the frame unavailable once while a refused writer takes its
 * mark back.  On ARMv7 each fence is a dmb ish between the store and the
 * load; x86 needs it too (an mfence), since its stores may pass later loads.
 *
 * The lock-free take needs a writer that marks before it looks.  A writer of
 * an older build looks first and marks after, both under the sector's
 * semaphore, so the take is lock-free only while the header carries
 * SHM_CAP_MARKS_FIRST and a writer holds the sector's claim (only this build
 * claims); the claim is asked of the kernel at most every 100 ms per handle,
 * because a writer that dies keeps its bit set.  Otherwise (a block made by
 * an older build, no writer, a header without the bit) the take does the
 * same steps under the sector's semaphore, and the writer's reservation
 * holds it too, so a reader or writer of an older build is excluded as
 * before.  The one window this leaves: a writer of an older build started
 * on the sector less than 100 ms after a claiming writer was killed.
 *
 * Why a reader may choose without the lock: the writer never reuses an entry
 * or its bytes unless the entry is stale or it first marked it
 * SHM_FLAG_WRITING and then found no byte raised (or moved the raised ones
 * to a parking slot, whose bytes it then writes around); the commit clears
 * that mark only after the new tick is stored; and a raised byte that the
 * writer does not see is one whose take sees the mark.  So a frame that
 * passed the take keeps its bytes until the reader releases it, whatever
 * the choice read meanwhile.  Reset and reconfiguration step outside this
 * rule on purpose (see their declarations): callers reset only when no
 * attach ID that holds frames (a reference byte up in any entry) is alive
 * (SharedMem_GetLiveAttachIDs).
 *
 * The release lowers the byte (a compare-and-swap, release ordering, no
 * lock: a lowered byte can only let a writer of any build go on sooner) and
 * wakes a producer that waits on the entry.  A hand-over gives the held
 * frame back the same way inside the next take.  A reference byte never
 * wraps: 255 refuses the take, 0 stays 0.  A byte that is no longer on the
 * entry (its tick changed, it left the ring, or the byte is 0) was parked
 * by the writer: the release lowers it on the parking slot that carries the
 * frame's tick (PROTOCOL: stepping over).
 *
 * Crashed readers.  A reader that dies holding a frame leaves its byte set.
 * A reader stopped (SIGSTOP, a debugger) or dead inside a take holds no
 * semaphore: it can only leave its byte raised, as a hold.
 * On a block with liveness semaphores the writer that meets it clears it and
 * goes on (PROTOCOL: liveness).  On a block without them (made by a build
 * without liveness) the writer refuses that entry (SHM_WERR_OCCUPIED) until
 * the sector is reset (SharedMem_ResetSector; the example producer does so
 * once the same entry has kept it out for its stall bound).  A leftover hold
 * on the stale entry at W is cleared by the reservation.  Dead holds on
 * add-on copies: PROTOCOL: attach IDs.
 */

/*
 * PROTOCOL: stepping over
 *
 * A reader that is alive but does not let go (a network sink behind a slow
 * link, a paused pipeline, a process stopped by a debugger or SIGSTOP) must
 * cost that reader frames and nobody else anything.  A writer that asks for
 * it (SharedMem_SetWriteMode with SHM_WRITE_STEP_OVER, per handle; the
 * default writer refuses with SHM_WERR_OCCUPIED as before) therefore never
 * waits for a held frame: it parks it and goes on after its bytes.
 *
 * Parking slots: entries 1272 .. 1279.  The first parking sets
 * SHM_CAP_PARKING in the header's capability word, before any hold moves;
 * a writer of this build looks at the slots only on a sector with the bit
 * (one load per reservation otherwise), and the bit stays.  A stepping
 * writer's laps end after entry 1271 (a rewind when W > 1271), and so do
 * every writer's of this build on a sector with the bit, so a slot is never
 * a frame of the ring: no
 * search, step of the query or stale-entry rule looks at one.  A slot is
 * in use while one of its reference bytes is up; then its dwOffset and
 * dwSize name bytes that no writer of this build covers.
 *
 * Parking, in the reservation, under the sector's semaphore: the entry in
 * the way is marked SHM_FLAG_WRITING and looked at after the fence, as
 * always (PROTOCOL: the writer).  When a live reader's byte is up, the
 * writer copies the entry's dwOffset, dwSize and dwTimeTick into a free slot
 * (not held, after B and at or after W; its flags word becomes 0), and moves
 * the holds one unit at a time, each step a full barrier: up on the slot,
 * then a compare-and-swap down on the entry;
 * a failed swap (the reader lowered its byte meanwhile) takes the slot's
 * unit back.  Every hold is thus counted once and always in at least one of
 * the two places.  The entry stays marked and is given up as any entry in
 * the way; the frame's bytes stay as they are.  The reservation then starts
 * the new frame after the bytes of every held slot that its frame would
 * touch, rewinding early when they fill the rest of the area, and checks
 * the entries in the way of that start (the given-up entries before it
 * leave the ring at the commit, as covered entries do).  No slot free: the
 * entry refuses as with the default writer.  Parked bytes that fill the
 * whole area refuse with SHM_WERR_OCCUPIED, iRefusedIndex naming the slot
 * (SharedMem_WaitWritable sleeps on it).
 *
 * What the holder sees: its frame's bytes never change while it holds them.
 * The frame is no longer in the ring: its release finds the byte on the
 * slot by the frame's tick and lowers it (waking a producer that waits on
 * the slot), and its next query finds its position gone and starts again
 * as a reader whose frame was overwritten does (at the latest frame): the
 * frames in between are what being stuck cost it.  A take that backs off
 * from a parked entry lowers its byte on the slot the same way.  Other
 * readers never see the parked entry, as it left the ring like any covered
 * entry.
 *
 * Limits.  Eight parked frames at most: a reader that hoards more holds the
 * writer up, as does a lossless reader (SHM_FLAG_UNREAD), by its own
 * choice.  A dead holder's slot is cleared by liveness when the writer
 * meets it.  A reader of an older build does not know the slots: its
 * release of a parked frame lowers nothing (or nothing on the slot), so the
 * slot stays in use until that attach ID has no live process.  A writer of
 * an older build may lap over the slots.  Reset and reconfiguration clear
 * them with the other entries.
 */

/*
 * PROTOCOL: the stream
 *
 * A frame reserved with SharedMem_RequestWriteFrame carries a suffix right
 * after its dwSize bytes, inside the bytes its reservation covered: its
 * exact time and, at a key frame, the writer's description of the stream.
 * The next frame starts after the suffix, so dwWriteOffset and the bytes a
 * frame covers include it, and a frame written over a suffix is written
 * over that suffix's entry too: the writer looks at an entry by its first
 * byte, and the suffix follows the frame.  Readers of older builds see
 * every frame exactly as before.  Suffix (native byte order, 4-aligned):
 *   OFFSET  SIZE  FIELD
 *     0       4   magic            0x31584D53 ("SMX1")
 *     4       4   tick             the frame's dwTimeTick: a suffix left by
 *                                  another frame does not match
 *     8       4   bytes            the whole suffix: 32, or 64 + the caps
 *                                  string with its zero byte, padded to 4
 *    12       4   version          of the description the frame belongs to; 0 none
 *    16       8   pts              ns; SHM_TIME_NONE unknown
 *    24       8   duration         ns; SHM_TIME_NONE unknown
 *    32      32   (key frames)     width, height, rate numerator, denominator,
 *                                  codec name (16 bytes), as in TStreamInfo
 *    64       -   (key frames)     caps string
 * The first such reservation sets SHM_CAP_FRAME_META; a reader looks for a
 * suffix only on a sector that has the bit, and keeps one only when it lies
 * inside the data area, its magic and tick match and its length fits.  A
 * reader that holds the frame reads its suffix without a lock; the newest
 * key frame's (SharedMem_GetStreamInfo) is copied without a hold and kept
 * only when the entry is unmarked and unchanged after the copy.  A parked
 * frame's slot keeps its bytes, not its suffix: ask for a frame's time
 * right after the take.
 *
 * The end.  SharedMem_EndStream sets SHM_CAP_ENDED after the latest frame
 * and counts the commit signal, so sleeping readers wake; the writer's next
 * claim or reservation clears it before any new frame is committed, so a
 * reader that saw no newer frame and then the bit has seen the end.  A
 * writer that dies leaves SHM_CAP_MARKS_FIRST set with its claim gone: a
 * reader that asks (SharedMem_StreamEnded) takes that for the end of the
 * stream too.  A writer that detaches cleanly clears the bit first: its
 * readers wait for the next writer.
 */

/*
 * PROTOCOL: liveness
 *
 * SharedMem_Create makes the block's semaphore set with 16 more semaphores
 * after the N sector semaphores: semaphore N + i counts the sector handles
 * with attach ID i (0..15) that live processes have open.  Opening such a
 * handle raises it by one with SEM_UNDO, SharedMem_DeinitSector lowers it,
 * and when a process dies the kernel's undo lowers it for every handle the
 * process still had.  A count of 0 means nobody alive can hold anything with
 * that ID, so its reference bytes are a dead process's holds.  Several
 * processes that share an ID keep their holds as long as any of them has a
 * handle open.  Attach finds out from the set's size which kind a block is
 * (TShmBlock.iLiveSemBase, -1 for a set of N semaphores, made by a build
 * without liveness or by a peer: then every ID counts as alive and nothing
 * is cleared, as before).  Processes that use only semaphores 0 .. N - 1 are
 * not affected.
 *
 * Dead holds are cleared by whoever finds them in its way, under the
 * semaphore of that sector only, and each clearing prints one grade-5 line
 * "<tag>: attach ID <i> is gone, <n> holds cleared":
 *   - the frame writer's reservation, when an entry in its way is held by an
 *     ID whose count is 0: it lowers that ID's byte in every entry of the
 *     frame queue and goes on with the same reservation;
 *   - the cache writer's choice and frame caching's buffer choice, when no
 *     buffer is free: they clear the dead IDs' bytes in that cache sector and
 *     choose again;
 *   - a new handle of ID i when i's count was 0 before it (a reader restarted
 *     before the writer noticed): it clears i's bytes in its sector, and in
 *     its add-on cache, one semaphore after the other.
 * No reset, no other reader's position or frames touched; the check runs only
 * when something refused, so commits and queries cost what they did.
 * SHM_FLAG_UNREAD is not per reader and is never cleared by liveness:
 * SharedMem_GetLiveAttachIDs tells a lossless producer whether anybody who
 * could read it is alive.
 */

/*
 * PROTOCOL: cache sectors
 *
 * Everything in a cache header and its entries changes under the cache
 * sector's semaphore (reconfiguration's clearing of the buffers' flags and
 * holds too), except, all without it: an add-on binding for attach
 * ID 0 or 1 and SharedMem_ClearAddonRefs clear one attach ID's byte in all
 * 36 entries; SharedMem_UpdateTag renames.  No field is accessed atomically:
 * the semaphore is the only exclusion.
 *
 * The cache writer, one per cache sector and none on an add-on cache:
 *   request (sem): chooses the buffer, names it in iWriteIndex and sets its
 *     flags word to exactly SHM_FLAG_WRITING;
 *   the producer writes up to dwCacheUnit bytes into it with no lock: the
 *     mark keeps readers and the writer's own reuse off it;
 *   commit (sem): stores dwSize, dwFlags and the tick into the buffer at
 *     iWriteIndex and makes it the latest cache (and the oldest of an empty
 *     sector).  Its tick is settled before the lock, reading the latest
 *     cache's tick without it.
 * Request and commit are two sections joined only by iWriteIndex: another
 * assignment between them makes the commit fill the other buffer.  The
 * choice: a new buffer carved from the area while dwLeftSize >= dwCacheUnit,
 * up to 36; after that reuse, never of a held or marked buffer: first the
 * buffer whose write failed (no reader can take it), then the oldest cache
 * if it has been read, else the oldest of the others, unread or not (an
 * unread victim's word goes to dwOverwriteFlag, and the next such choice
 * spares one unread cache with that word).
 *
 * Readers' holds: a take (sem) raises the reader's byte and clears
 * SHM_FLAG_UNREAD; the reader reads the bytes after giving the semaphore
 * back, kept by its byte (the writer never chooses a held buffer); the
 * release (sem) lowers the byte.
 *
 * PROTOCOL: the add-on copy.  A frame-queue handle bound to an add-on cache
 * (PROTOCOL: attach IDs) whose query asks for SHM_QUERY_CACHE gets a copy of
 * the frame instead of the frame in place:
 *   1. the query takes the ring frame (PROTOCOL: the reader) and keeps that
 *      hold while it copies, so the frame's entry and bytes stay as they are;
 *   2. under the cache sector's semaphore it finds a current copy or chooses
 *      a buffer (SharedMem_CacheFrame) and raises the reader's byte on it;
 *   3. with no lock it copies the frame's bytes (unless a current copy was
 *      found): the ring hold keeps the frame writer off the source, the byte
 *      on the buffer keeps the cache writer off the copy;
 *   4. under the cache sector's semaphore again it records the copy
 *      (SharedMem_UpdateCacheEntry);
 *   5. under the frame queue's semaphore it gives the ring hold back, so a
 *      slow reader of copies never keeps the frame writer waiting.
 * Never two sector semaphores at once.  A copy is a tick word (the frame's
 * dwTimeTick) at the buffer's start and the frame's bytes after it.  Its
 * entry has dwFlags = its key, frame index << 16 | frame-queue sector index
 * << 8, dwTimeTick = the query's reference tick, dwSize = the frame's size.
 * A frame is copied only when its dwSize + 4 <= dwCacheUnit (else it is
 * handed out in place).  A buffer being filled carries no key yet, so nobody
 * finds it as a copy.
 */

/*
 * PROTOCOL: attach IDs
 *
 * A sector handle carries its process's attach ID (SharedMem_InitSector).
 *   0 .. 15    hold references, one byte each in every entry; readers that
 *              run at the same time need IDs of their own.
 *   0, 1       a frame-queue handle is bound to the cache sector tagged
 *              "streaming" as its add-on cache, and opening it clears the
 *              ID's byte in all 36 entries of that cache (holds that a dead
 *              predecessor left), without the lock.
 *   2          bound to "recorder", else to "streaming"; opening it does not
 *              clear its bytes while another process with ID 2 lives: its
 *              holds on copies survive a reopened handle.  A dead one's are
 *              cleared as PROTOCOL: liveness says (on a block without
 *              liveness they stay until that cache sector is reset, or, in
 *              "streaming", SharedMem_ClearAddonRefs).
 *   3 .. 15    no add-on cache.
 *   others     hold nothing: their takes and releases leave every byte alone,
 *              so the writers may overwrite what they read.  The utility's
 *              monitor (read, peek) uses 1000; the example producers use 100
 *              and the benchmark's producer 99 (a writer needs no byte).
 * With SHM_QUERY_ADAPTIVE_BY_ID the filters reduce, outside an adaptive
 * window, attach ID 0 to key frames only, 1 to paced frames and 2 to both;
 * other IDs are not reduced.
 */

/*
 * PROTOCOL: the waits
 *
 * Readers and a refused producer may sleep instead of polling
 * (SharedMem_WaitFrame, SharedMem_WaitWritable).  Both sleep on futexes in
 * words of the segment, shared between processes, and take no semaphore.  A
 * sleep never lasts past the caller's timeout, and 1 s at a time without
 * one; after each the wait looks again, also whether the block's semaphore
 * set is gone (SHM_WAIT_REMOVED).  SharedMem_Remove wakes every sleeper of
 * the block once it is removed.  A peer built without waits wakes nobody:
 * its sleepers wait out their bound.
 *
 * The commit signal: the reserved bytes at +124 of a frame-queue header.  Bit
 * 0 says that a reader sleeps; bits 1..15 count commits, resets,
 * reconfigurations, the removal and SharedMem_WakeReaders.  Readers sleep on the aligned 32-bit word
 * at +124, which also holds byTimeshift and byHasNext (a change of those only
 * makes a sleeper look again).  Every change of the word is a compare-and-
 * swap of all 32 bits, so a peer's plain store of byTimeshift is never
 * undone.  A reader sets bit 0, looks at the ring again (PROTOCOL: the
 * reader) and sleeps only while the word still holds what it set; the
 * commit, after it has published the positions, moves the count and clears
 * bit 0 in one read-modify-write and wakes the sleepers when bit 0 was set.
 * Both read-modify-writes are on one word, so one comes first: either the
 * reader sees the new positions or the producer sees the bit.  No system
 * call when nobody sleeps.
 *
 * The producer's wait: after a refusal the handle's iRefusedIndex names the
 * entry in the way.  The producer sets SHM_FLAG_WRITER_WAITS in that entry's
 * flags with an atomic read-modify-write, looks again whether the entry is
 * still held or unread (its reference bytes read as words, without the
 * lock) and sleeps on the flags word.  A reader that lowers its byte on the
 * entry (a release, with a full fence after it) or clears its
 * SHM_FLAG_UNREAD (a take, in the same read-modify-write) looks for the bit
 * and, when it is set, clears it and wakes the producer.  Whichever comes
 * first, the bit or the reader's change, the other side sees it.  The
 * reservation that follows checks the entry again under the semaphore.
 *
 * A reset wakes the producers waiting on its entries and counts the signal
 * once the entries are cleared; reconfiguration counts it after the new
 * bounds; SharedMem_Remove maps the block once more to wake everybody.
 */
#ifndef SHMEM_H
#define SHMEM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Layout constants                                                    */
/* ------------------------------------------------------------------ */

#define SHM_SECTOR_HEADER_SIZE 41088 /* one header slot (0xA080) */
#define SHM_STREAM_HEADER_SIZE 128   /* fixed part of a frame-queue header */
#define SHM_STREAM_ENTRY_COUNT 1280  /* frame entries 0..1279 */
#define SHM_CACHE_HEADER_SIZE 1256   /* whole cache header: 104 + 36 entries */
#define SHM_CACHE_FIXED_SIZE 104     /* fixed part of a cache header */
#define SHM_CACHE_ENTRY_COUNT 36     /* cache buffers 0..35 */
#define SHM_ENTRY_SIZE 32
#define SHM_REF_SLOTS 16             /* one reference byte per attach ID 0..15 */
#define SHM_TAG_SIZE 36              /* 35 characters and a zero byte */
#define SHM_TAG_MAXLEN 35

#define SHM_MODE_STREAM 1
#define SHM_MODE_CACHE 2

#define SHM_KIND_SYSV 1
#define SHM_KIND_MEMMGR 2
#define SHM_KIND_CMEM 3

#define SHM_DEFAULT_AAS_PATH "/var/run/timeshift_adaptive.active"

#define SHM_ADDON_TAG_STREAMING "streaming"
#define SHM_ADDON_TAG_RECORDER "recorder"

/* Entry flag bits (dwFlags of TShmEntry); who sets and clears which:
 * PROTOCOL: flags. */
#define SHM_FLAG_PFRAME 0x1u       /* non-key frame */
#define SHM_FLAG_WRITING 0x2u      /* being overwritten / written */
#define SHM_FLAG_ERROR 0x4u        /* cache: last write failed */
#define SHM_FLAG_LAYER_MASK 0x38u  /* frame: temporal layer 0..7 */
#define SHM_FLAG_LAYER_SHIFT 3
#define SHM_FLAG_UNREAD 0x1000u    /* nobody has taken it yet */
#define SHM_FLAG_WITHHELD 0x2000u  /* cache: not offered to the forward walk */
#define SHM_FLAG_WRITER_WAITS 0x8000u /* frame: the producer sleeps until it is released or taken */
#define SHM_FLAG_TYPE_MASK 0xFFFF0000u
#define SHM_FLAG_TYPE_SHIFT 16

/* Debug word gates (gShm_DebugLevel). */
#define SHM_DEBUG_GRADE_MASK 0x7
#define SHM_TRACE_REFCOUNT 0x10
#define SHM_TRACE_OVERTAKE 0x20
#define SHM_TRACE_CACHE_SEARCH 0x40
#define SHM_TRACE_CACHE_FAIL 0x80

/* Frame writer error codes (TShmSector.iLastError).  Every reservation sets
 * SHM_WERR_NONE first; a refusal by an entry in the way or by the size sets
 * one of the others (PROTOCOL: the writer). */
#define SHM_WERR_NONE 0
#define SHM_WERR_OCCUPIED 2
#define SHM_WERR_UNREAD 3
#define SHM_WERR_TOO_LARGE 4
#define SHM_WERR_CLAIMED 5 /* another live process writes the frame queue */

/* Writer modes (SharedMem_SetWriteMode). */
#define SHM_WRITE_STEP_OVER 0x1u /* park a frame a live reader holds and go on
                                    after its bytes, instead of refusing */

/* Capability bits of a frame queue, in dwPhysBase of a System V frame-queue
 * header (PROTOCOL: the segment). */
#define SHM_CAP_MARKS_FIRST 0x1u /* its claimed writer marks before it looks */
#define SHM_CAP_PARKING 0x2u     /* a writer has parked frames in it (PROTOCOL:
                                    stepping over): writers look at the slots */
#define SHM_CAP_FRAME_META 0x4u  /* frames may carry a suffix: exact times and
                                   * the stream description (PROTOCOL: the
                                   * stream) */
#define SHM_CAP_ENDED 0x8u       /* the writer has ended its stream; its next
                                   * reservation clears it */

/* What a frame's suffix gave (SharedMem_GetFrameMeta), and the ends of a
 * stream (SharedMem_StreamEnded). */
#define SHM_META_TIME 0x1    /* the frame's presentation time and duration */
#define SHM_META_INFO 0x2    /* the stream description, at a key frame */
#define SHM_END_NONE 0       /* more frames may come */
#define SHM_END_MARKED 1     /* the writer ended its stream (SharedMem_EndStream) */
#define SHM_END_WRITER_GONE 2 /* the claiming writer died without ending it */
#define SHM_TIME_NONE UINT64_MAX /* no time known */
#define SHM_CAPS_SIZE 1024   /* a stream description's caps, zero byte included */
#define SHM_CODEC_SIZE 16

/* Hold kinds (TBufClient.iHoldKind). */
#define SHM_HOLD_RING 1
#define SHM_HOLD_CACHE 2
#define SHM_HOLD_PENDING 3 /* a copy's hold a failed lock left taken: the next
                              query or release gives it back */

/* Query flags (TQueryParam.dwFlags). */
#define SHM_QUERY_RING 0x1u
#define SHM_QUERY_CACHE 0x2u
#define SHM_QUERY_KEY_START 0x8u
#define SHM_QUERY_KEY_ONLY 0x10u
#define SHM_QUERY_CALIBRATE 0x20u
#define SHM_QUERY_JUMP 0x40u
#define SHM_QUERY_FRESH 0x80u
#define SHM_QUERY_HOLD_BACK 0x100u
#define SHM_QUERY_REFERENCE 0x200u
#define SHM_QUERY_PACE 0x400u
#define SHM_QUERY_ADAPTIVE_BY_ID 0x800u
#define SHM_QUERY_ADAPTIVE_KEY_ONLY 0x1000u
#define SHM_QUERY_ADAPTIVE_PACE 0x2000u
#define SHM_QUERY_LAYER_MASK 0x1C000u
#define SHM_QUERY_LAYER_SHIFT 14
#define SHM_QUERY_NEWER_ONLY 0x20000u
#define SHM_QUERY_BYTE_BUDGET 0x40000u
#define SHM_QUERY_FROM_OLDEST 0x80000u
#define SHM_QUERY_HAND_OVER 0x100000u /* a held ring frame goes back inside the
                                         take of the next (one lock section) */

/* Search directions of SharedMem_SearchFrame. */
#define SHM_SEARCH_FORWARD 1
#define SHM_SEARCH_BACKWARD 2

/* Frame query result codes (TQueryParam.iResult).  SHM_QRES_OK to
 * SHM_QRES_CROSSOVER come with a frame handed out (or a failed add-on copy),
 * the others with -1. */
#define SHM_QRES_OK 0
#define SHM_QRES_CALIBRATED 1
#define SHM_QRES_JUMPED 2
#define SHM_QRES_CROSSOVER 3
#define SHM_QRES_UNAVAILABLE 4
#define SHM_QRES_NO_MEMORY 5
#define SHM_QRES_MISUSE 6
#define SHM_QRES_REQUESTED 7
#define SHM_QRES_LATEST 8
#define SHM_QRES_WAIT 9
#define SHM_QRES_NOT_YET 10
#define SHM_QRES_NOT_KEY 11
#define SHM_QRES_LAYER 12
#define SHM_QRES_OLDER 13

/* Answers of SharedMem_FilterFrame. */
#define SHM_FILTER_TAKE 0
#define SHM_FILTER_SKIP 1
#define SHM_FILTER_FAIL (-1)

/* Statistics array (SharedMem_GetStatistics). */
#define SHM_STAT_EMPTY 0
#define SHM_STAT_LINEAR 1
#define SHM_STAT_WRAPPED 2
#define SHM_STAT_WINDOW_MAGIC 0xABCDu
#define SHM_STAT_WINDOW_DEFAULT 30
#define SHM_STAT_ELEMENTS 8

/* Cache ranges, caching search flags, candidate tests, preferences. */
#define SHM_CACHE_PRIMARY 0
#define SHM_CACHE_SECONDARY 1
#define SHM_SEARCH_SKIP_OCCUPIED 1u
#define SHM_SEARCH_SKIP_WRITING 2u
#define SHM_SEARCH_NEWER_THAN_LATEST 4u
#define SHM_SEARCH_SPARE_UNREAD 8u
#define SHM_CANDIDATE_UNHELD 1
#define SHM_CANDIDATE_INTACT 2
#define SHM_PREFER_EARLIER 1
#define SHM_PREFER_LATER 2

/* ------------------------------------------------------------------ */
/* Shared layout.  Little-endian, 4-byte aligned words, no packing.    */
/* The byte positions are pinned by static_assert in the library.      */
/* Offsets, writers, locks: PROTOCOL: the segment, who writes what.   */
/* ------------------------------------------------------------------ */

/* One frame (mode 1) or one cache buffer (mode 2), 32 bytes. */
typedef struct TShmEntry {
    uint32_t dwFlags;    /* SHM_FLAG_... */
    uint32_t dwTimeTick; /* millisecond tick; 0 = no frame */
    uint32_t dwOffset;   /* data offset from the segment base */
    uint32_t dwSize;     /* frame: payload rounded up to 4; cache: bytes written */
    uint8_t abyRefCount[SHM_REF_SLOTS]; /* holds per attach ID 0..15 */
} TShmEntry;

/* Frame-queue header (mode 1): fills its whole 41088-byte slot.  The ring
 * positions O, L, B, W: PROTOCOL: the ring; the order in which the producer
 * stores them and what readers may assume: PROTOCOL: the writer, the
 * reader. */
typedef struct TStreamHeader {
    uint32_t dwMode;        /* 1 */
    uint32_t dwMemKind;     /* SHM_KIND_... */
    uint32_t dwTotalSize;   /* whole segment */
    uint32_t dwPhysBase;    /* kinds 2 and 3 only */
    uint32_t dwEndOffset;   /* one past the data area */
    uint32_t dwStartOffset; /* first data byte */
    uint32_t dwWriteOffset; /* where the next frame goes */
    uint32_t dwDuration;    /* ms between oldest and latest frame */
    int32_t iOldestIndex;   /* -1 when empty */
    int32_t iLatestIndex;   /* -1 when empty */
    int32_t iWriteIndex;    /* entry the next commit fills */
    int32_t iBoundaryIndex; /* last entry of the previous lap; -1 when empty */
    int32_t iMaxIndex;      /* 1279 */
    char szTag[SHM_TAG_SIZE];
    char szAasPath[SHM_TAG_SIZE]; /* empty = SHM_DEFAULT_AAS_PATH */
    uint8_t abyReserved[2];
    uint8_t byTimeshift;
    uint8_t byHasNext;      /* 1 when another header follows */
    TShmEntry atEntry[SHM_STREAM_ENTRY_COUNT];
} TStreamHeader;

/* Cache-sector header (mode 2): 1256 bytes; the rest of the slot is zero.
 * Its lock rules: PROTOCOL: cache sectors. */
typedef struct TCacheHeader {
    uint32_t dwMode;          /* 2 */
    uint32_t dwMemKind;
    uint32_t dwTotalSize;
    uint32_t dwPhysBase;
    uint32_t dwEndOffset;
    uint32_t dwStartOffset;   /* buffer k at dwStartOffset + k * dwCacheUnit */
    uint32_t dwOverwriteFlag; /* flags of the last unread cache overwritten */
    uint32_t dwCacheUnit;     /* size of every buffer */
    uint32_t dwCacheParam;
    uint32_t dwLeftSize;      /* area not yet carved into buffers */
    int32_t iOldestIndex;
    int32_t iLatestIndex;
    int32_t iWriteIndex;
    int32_t iPrimaryLast;     /* buffers 0..iPrimaryLast exist; -1 none */
    int32_t iSecondaryFirst;  /* -1: no secondary range */
    int32_t iSecondaryLast;   /* 35 */
    char szTag[SHM_TAG_SIZE];
    uint8_t abyReserved[3];
    uint8_t byHasNext;
    TShmEntry atEntry[SHM_CACHE_ENTRY_COUNT];
} TCacheHeader;

/* Process-global 16 zero bytes: an entry is free when its reference
 * bytes equal these. */
extern const uint8_t g_abyNULLArray[SHM_REF_SLOTS];

/* ------------------------------------------------------------------ */
/* Process-local records                                               */
/* ------------------------------------------------------------------ */

/* Memory configuration passed to SharedMem_Create. */
typedef struct TShmMemConfig {
    uint32_t dwMemKind;    /* only SHM_KIND_SYSV is created */
    int32_t dwBusNum;      /* carried, not read */
    uint32_t dwReserved;   /* 7 from the utility */
    uint32_t dwCacheUnit;  /* buffer size of a cache spec that names none */
    uint32_t dwCacheParam; /* copied into every cache header */
} TShmMemConfig;

/* What the frames of a frame queue are, published by its writer
 * (SharedMem_SetStreamInfo) and carried by every key frame from then on. */
typedef struct TStreamInfo {
    uint32_t dwVersion;            /* out: differs with every description set;
                                      0 = unknown */
    uint32_t dwWidth, dwHeight;    /* pixels; 0 = unknown */
    uint32_t dwRateNum, dwRateDen; /* frames per second as a fraction; 0/0 = unknown */
    char szCodec[SHM_CODEC_SIZE];  /* "h264", "h265", "raw", ...; "" = unknown */
    char szCaps[SHM_CAPS_SIZE];    /* GStreamer caps string; "" = none */
} TStreamInfo;

/* A frame's exact time, beside its tick (ns on the writer's clock base). */
typedef struct TFrameMeta {
    uint64_t qwPts;         /* presentation time; SHM_TIME_NONE = unknown */
    uint64_t qwDuration;    /* SHM_TIME_NONE = unknown */
    uint32_t dwFlags;       /* writer: the flags the commit will pass (only
                               SHM_FLAG_PFRAME is looked at: a key frame
                               carries the description); reader: the entry's */
    uint32_t dwInfoVersion; /* reader: the description the frame belongs to; 0 none */
} TFrameMeta;

/* Block handle: made by SharedMem_Attach, freed by SharedMem_Detach. */
typedef struct TShmBlock {
    uint8_t *pBase;   /* segment address; data = pBase + offset */
    void *pHeader;    /* header of sector 0 (= segment address) */
    int iShmID;
    int iSemID;
    int iSectorNum;   /* counted by the byHasNext chain */
    uint32_t dwSegSize; /* real segment size; bounds every offset */
    int iLiveSemBase; /* first of the 16 liveness semaphores, or -1 (see
                         PROTOCOL: liveness) */
    int iClaimSemBase; /* first of the writers' claim semaphores, one per
                          sector, or -1 (PROTOCOL: the writer) */
} TShmBlock;

/* Sector handle: made by SharedMem_InitSector, freed by DeinitSector. */
typedef struct TShmSector {
    TCacheHeader *pCacheHeader; /* bound add-on cache sector, or NULL */
    uint8_t *pBase;
    void *pHeader;              /* TStreamHeader or TCacheHeader */
    int iAttachID;              /* 0..15 hold references; others do not */
    int iSemID;
    int iSectorIndex;           /* also its semaphore number */
    int iCacheSectorIndex;      /* semaphore number of the add-on cache */
    uint32_t *pAdaptive;        /* mapped adaptive marker word, or NULL */
    uint32_t dwLastTimeTick;    /* cache writer: last clock tick used */
    int iLastError;             /* SHM_WERR_... of the last reservation */
    uint32_t dwSegSize;         /* real segment size; bounds every offset */
    int iRefusedIndex;          /* entry that refused the last reservation, or -1 */
    int iLiveSemBase;           /* as in TShmBlock */
    int iLivePid;               /* process that counted this handle live, or 0 */
    uint32_t dwDataStart;       /* first byte after the block's header slots
                                   (sector count x 41088); no data area
                                   starts below it */
    uint32_t dwLastWaitUs;      /* how long the last SharedMem_WaitFrame on
                                   this handle took (us, capped) */
    int iClaimSemBase;          /* as in TShmBlock */
    int iClaimPid;              /* process whose writer claim this handle
                                   holds, or 0 (PROTOCOL: the writer) */
    uint32_t dwClaimSeenMs;     /* reader: when the claim was last asked
                                   (monotonic ms; 0 never) */
    int32_t iClaimSeen;         /* reader: 1 when a writer held the claim then */
    uint32_t dwWriteMode;       /* writer: SHM_WRITE_ bits (SharedMem_SetWriteMode) */
    TStreamInfo *pStreamInfo;      /* writer: the description its key
                                   frames carry, or NULL */
    TFrameMeta tNextMeta;       /* writer: times of the frame reserved by
                                   SharedMem_RequestWriteFrame */
    uint32_t dwSuffixSize;      /* writer: suffix bytes that reservation kept
                                   after the frame; 0 none */
} TShmSector;

/* Frame and cache commit record. */
typedef struct TWriteParam {
    void *pData;         /* address handed out by the reservation */
    uint32_t dwFlags;    /* stored in the entry */
    uint32_t dwSize;     /* bytes written */
    uint32_t dwTimeTick; /* 0 = stamp the current tick */
} TWriteParam;

/* A reader's place in a frame queue (or a cache sector). */
typedef struct TBufClient {
    int32_t iIndex;      /* frame at the reader's position; -1 none */
    int32_t iLastIndex;  /* last frame taken; -1 none */
    int32_t iCacheIndex; /* cache entry of the held copy; -1 none */
    int32_t bHolding;
    uint32_t dwTimeTick; /* tick of iIndex when the reader got there */
    uint32_t dwLastTick; /* tick of the last frame taken */
    TShmSector *pSector; /* owner handle */
    int32_t iHoldKind;   /* SHM_HOLD_RING or SHM_HOLD_CACHE */
    int32_t bAdaptive;
    uint32_t dwPaceAccum;
    int32_t iLayerState;
} TBufClient;

/* Per-query parameters and result. */
typedef struct TQueryParam {
    uint32_t dwFlags;          /* SHM_QUERY_... */
    uint32_t dwDelay;          /* in: wanted delay ms; out: delay handed out */
    uint32_t dwRefTimeTick;    /* 0 = now (stored back) */
    uint32_t dwAdaptiveOffset; /* adaptive window length; 0 = 10000 */
    int32_t iResult;           /* SHM_QRES_... */
    uint32_t dwInterval;       /* pacing interval; 0 = 1000 */
    uint32_t dwCacheType;      /* cache queries: type filter; 0 = any */
    uint32_t dwMaxBytes;       /* byte budget search */
} TQueryParam;

/* ------------------------------------------------------------------ */
/* Globals                                                             */
/* ------------------------------------------------------------------ */

/* Per process.  Bits 0..2: the grade up to which messages are printed
 * (default 6; errors 3, warnings 4, notices 5, info 6, debug 7: the
 * semaphore values of a creation, the client records' addresses); bits
 * 0x10..0x80: traces (SHM_TRACE_).  Set from SHM_DEBUG at every attach. */
extern int32_t gShm_DebugLevel;

/* Receives each library line that its grade lets through: iGrade 3 error,
 * 4 warning, 5 notice, 6 info, 7 debug and traces, 0 for the output of
 * SharedMem_PrintStatistics and SharedMem_PrintRefCounts (never gated);
 * szText is the whole line as it would be written, "[shmem] : " prefix and
 * newline included where the line has them. */
typedef void (*TShmLogSink)(int iGrade, const char *szText);
/* Sends the library's lines to pfnSink instead of standard error (NULL:
 * back to standard error) and returns the sink it replaces (NULL for
 * standard error).  Process-wide and without a lock: install it before
 * other threads use the library.  Syslog lines are not affected. */
TShmLogSink SharedMem_SetLogSink(TShmLogSink pfnSink);
/* Clock ticks per second (sysconf); set by every successful attach.  It is
 * 0 before the first one, and every tick is then 1. */
extern uint32_t gShm_Clktck;

/* ------------------------------------------------------------------ */
/* Semaphores and debug level                                          */
/* ------------------------------------------------------------------ */

/* Makes the semaphore set of iKey (IPC_EXCL, mode 0600) with all iCount
 * semaphores 1 (free).  A set that exists under the key already is used only
 * when it is ours (PROTOCOL: the segment) and has at least iCount
 * semaphores, as one left behind by an earlier run of ours is: if its
 * semaphore 0 has never been operated on its first iCount are set to 1, else
 * it keeps its values.  Any other set is refused with an error line and
 * syslog ("Semaphore KEY owned by uid N, mode 0NNN: not ours", "Semaphore
 * KEY has N semaphores, M needed") and -1.  iCount 0 only looks an existing
 * set up, judged the same way.  Returns the set id, or -1 ("fail to get
 * semaphore." with the system's words when there is none). */
int SharedMem_InitSemaphore(int iKey, int iCount);
/* P (take) and V (give back) of semaphore iSemNum, with SEM_UNDO.  P tries
 * 16 times without blocking, yielding the CPU in between, then sleeps in the
 * kernel, at most for the lock bound (SHM_LOCK_TIMEOUT_MS, 10 s by default;
 * SharedMem_UpdateDebugLevel).  A signal handler that interrupts the sleep
 * does not end it: it goes on until the same deadline.  0, or -1 with an
 * error line and syslog ("SemaphoreP failed: sector N of set ID held for
 * more than MS ms" when the bound passed, else "SemaphoreP failed"); a
 * failed P holds nothing.  V never waits and is repeated after a signal. */
int SemaphoreP(int iSemID, int iSemNum);
int SemaphoreV(int iSemID, int iSemNum);
/* Sets gShm_DebugLevel from SHM_DEBUG when it is set, read as C reads an
 * unsigned number ("0x17" hex, "23" decimal: both grade 7 and trace 0x10),
 * and says so at grade 5; unset leaves the level as it is.  Also sets the
 * process's lock bound (SemaphoreP) from SHM_LOCK_TIMEOUT_MS, milliseconds:
 * 0 or less for no bound (a P then waits as long as the holder holds);
 * unset, or no number, for the default 10000; when set it says "Update lock
 * bound to MS ms" (or "to none"). */
void SharedMem_UpdateDebugLevel(void);

/* ------------------------------------------------------------------ */
/* Block creation and removal                                          */
/* ------------------------------------------------------------------ */

/*
 * Size texts.  A number is a text's leading decimal digits (after white
 * space and an optional sign, as atoi reads them; 0 when there are none),
 * and it and its product with the unit wrap modulo 2^32; no size text counts
 * in single bytes.
 *  - The block size of SharedMem_Create: the number times 1 MiB when the
 *    text holds 'M' or 'm' anywhere, else times 1 KiB ("4096", "4096K" and
 *    "4M" are all 4 MiB).
 *  - A sector spec string of SharedMem_Create, read by first occurrences in
 *    the whole text:
 *      size   the number at its start; the character just before the first
 *             of '~', '+', '-' picks the unit ('M' or 'm' MiB, anything else
 *             KiB); with none of them, 'M' or 'm' anywhere picks MiB; a text
 *             that starts with a separator has size 0.
 *      '~'    anywhere (even in a path) makes a cache sector.  After the
 *             first '~' comes "UNIT~TAG" (UNIT in KiB, or MiB when 'M' or 'm'
 *             stands just before the second '~') or "TAG" alone (buffers of
 *             TShmMemConfig.dwCacheUnit bytes).
 *      else   a frame queue.  '+' anywhere makes it a timeshift sector; its
 *             tag starts after the first '+', else after the first '-'
 *             (neither: no tag); in the tag the first ':' starts the marker
 *             path, and creation writes a zero byte over that ':'.
 *    Tags and paths keep 35 characters.  Examples: "4096-main",
 *    "8M+live:/var/run/ts0", "2M~64K~snap", "2M~snap".
 *  - The size specs of SharedMem_Reconfig: the number times 1 MiB when 'M'
 *    or 'm' appears anywhere, else KiB; a '-' anywhere turns timeshift off,
 *    else a '+' turns it on, neither keeps it ('-' is looked for first).
 *  - Cache units in bytes: TShmMemConfig.dwCacheUnit, TCacheHeader.dwCacheUnit
 *    and the sizes of the cache writer's calls.
 * Sector 0's size counts from offset 0, header slots included; a size that
 * passes the segment end is cut there.
 */

/* The number a text starts with, read as the size texts above read it (so
 * a program checking its configuration reads what creation will); 0 for
 * NULL.  Pure. */
uint32_t SharedMem_ReadNumber(const char *szText);

/* Raises /proc/sys/kernel/shmmax to dwSize when it is lower (a warning and
 * its syslog twin; needs the right to write it).  Never lowers it.  -1 when
 * the file cannot be read; 0 otherwise, also when the write fails. */
int SharedMem_CheckShmMax(uint32_t dwSize);
/* Creates segment and semaphore set of iKey (IPC_EXCL, mode 0600) and writes
 * every sector header from the spec strings (size texts above; the strings
 * must be writable).  The byHasNext chain ends only once the set exists.
 * ppszSpec may be NULL only for a block of one sector, which spans the whole
 * segment whatever its spec says.  Progress lines are notices (grade 5),
 * each semaphore's value a debug line (7).  No lock: nobody can use the block yet.
 * -1: kind not SHM_KIND_SYSV, size below N header slots, N 0, key 0, key in
 * use (a segment exists: it is never taken over, whoever made it), a cache
 * buffer larger than its area, no set could be made, a set under the key
 * that is not ours or has too few semaphores (SharedMem_InitSemaphore).  All
 * or nothing: a failure after the segment was made removes it again ("Shared
 * Memory KEY Segment ID: ID removed: the block was not completed" at grade 5,
 * after the line that says why); a set this call made goes with it,
 * one it found stays. */
int SharedMem_Create(int iKey, const char *szTotalSize, int iSectorNum,
                     const TShmMemConfig *ptConfig, char **ppszSpec);
/* Removes segment and semaphore set of iKey, each when it exists, with
 * progress lines at grade 5 ("Oops~" and the system's words when the set is
 * missing), and wakes every wait on the block (SHM_WAIT_REMOVED), through a
 * mapping of its own.  Attached processes keep their mapping until they
 * detach.  No lock.  0 when nothing is left of what was there (also when
 * nothing was); -1 when an object exists that could not be removed (EPERM,
 * EACCES), with an error line that says which and why ("Shared Memory
 * remove: ...", "Oops~: ..."). */
int SharedMem_Remove(int iKey);

/* ------------------------------------------------------------------ */
/* Attach, detach and sector handles                                   */
/* ------------------------------------------------------------------ */

/* Attaches the block of iKey: maps the segment, looks up (never creates) its
 * semaphore set, applies SHM_DEBUG and SHM_LOCK_TIMEOUT_MS, sets gShm_Clktck
 * (ticks need it) and counts the sectors.  *pptBlock must be NULL.  The two
 * ignored ints are kept for callers.  -1, nothing attached: no segment or
 * set; a segment or set that is not ours (PROTOCOL: the segment: "Shared
 * Memory KEY owned by uid N, mode 0NNN: not ours", "... created by uid N
 * ...", an error line and syslog, before anything is mapped); a set with
 * fewer semaphores than sectors; a first header not of SHM_KIND_SYSV; a
 * sector chain past the segment end. */
int SharedMem_Attach(TShmBlock **pptBlock, int iIgnored, int iKey, int iIgnored2);
/* Unmaps the segment, frees the handle and sets *pptBlock to NULL.  Close
 * the block's sector handles first: they point into the mapping.  -1 for a
 * NULL handle. */
int SharedMem_Detach(TShmBlock **pptBlock);
/* Header whose tag equals szTag (35 characters compared; +64 in a cache
 * header), or NULL; its index goes to *piIndex (may be NULL).  Walks at most
 * iCount slots along the byHasNext chain: pass TShmBlock.iSectorNum.  Reads
 * only; no lock. */
void *SharedMem_FindSectorByTag(void *pFirstHeader, const char *szTag,
                                int iCount, int *piIndex);
/* Opens a handle on sector iIndex (0 .. iSectorNum - 1) for iAttachID.
 * Frame-queue handles for attach IDs 0, 1 ("streaming") and 2
 * ("recorder", else "streaming") are bound to their add-on cache
 * (PROTOCOL: attach IDs); a failed binding still gives 0, with pCacheHeader
 * NULL.  A handle of ID 0..15 counts as live (PROTOCOL: liveness); the first
 * one after the ID's last process died clears the ID's bytes in the sector
 * (its semaphore) and in the add-on cache (its semaphore, after).  The
 * handle's dwDataStart is the end of the block's header slots, below which
 * every operation refuses an area.  -1: NULL argument, index out of range,
 * no memory, a data area that shares a byte with another sector's (the
 * sector's damage line: "frame queue TAG damaged: data area overlaps sector
 * J" or "Cache header damaged: area S .. E overlaps sector J"). */
int SharedMem_InitSector(TShmBlock *ptBlock, TShmSector **pptSector,
                         int iIndex, int iAttachID);
/* SharedMem_InitSector on the sector tagged szTag; -1 when none is. */
int SharedMem_InitSectorByTag(TShmBlock *ptBlock, TShmSector **pptSector,
                              const char *szTag, int iAttachID);
/* Unmaps the handle's adaptive marker word, stops counting it live (in the
 * process that opened it; a forked child's copy counts nothing), frees the
 * handle and sets *pptSector to NULL.  Holds of the handle's client buffers
 * are not given back: release them first (once no handle of the ID is open
 * anywhere, a writer may clear them).  -1 for a NULL handle. */
int SharedMem_DeinitSector(TShmSector **pptSector);
/* Binds ptSector to the cache sector tagged szTag as its add-on cache; for
 * attach IDs 0..15 but 2 it first clears that ID's byte in the cache's 36
 * entries, without the lock (PROTOCOL: attach IDs).  -1 when no sector
 * carries the tag, it is a frame queue, or its area overlaps another
 * sector's (its damage line first): pCacheHeader is then NULL (an earlier
 * binding is dropped) and no byte is touched. */
int SharedMem_AddonCaching(TShmBlock *ptBlock, TShmSector *ptSector,
                           const char *szTag);
/* Clears attach ID iAttachID's byte in all 36 entries of the cache sector
 * tagged "streaming" (always that one, also for ID 2), without the lock: a
 * restarted reader drops the holds its dead predecessor left.  0, also when
 * there is no such sector; -1 for a NULL block, an ID outside 0..15, or a
 * "streaming" sector that is a frame queue. */
int SharedMem_ClearAddonRefs(TShmBlock *ptBlock, int iAttachID);
/* Renames sector iIndex to all that follows the first '-' of szSpec (a
 * ":path" after the tag included), 35 characters kept, at the header's tag
 * field by its mode; prints the new tag.  No lock.  -1: NULL block, index
 * out of range, no '-' in szSpec. */
int SharedMem_UpdateTag(TShmBlock *ptBlock, int iIndex, const char *szSpec);
/* Physical address of pData in a block of kind SHM_KIND_MEMMGR or
 * SHM_KIND_CMEM (offset + dwPhysBase); 0 for a System V block, the only
 * kind attached, and for NULL or a pointer below pBase. */
uint32_t SharedMem_GetPhysAddr(TShmSector *ptSector, void *pData);
/* Stores the sector's dwMode (SHM_MODE_) and dwMemKind (SHM_KIND_) through
 * the pointers that are not NULL.  -1 for a NULL handle. */
int SharedMem_GetSectorType(TShmSector *ptSector, int *piMode, int *piKind);

/* Which attach IDs have a sector handle open in a live process (see
 * PROTOCOL: liveness): bit i of *pdwMask for ID i, and, when piCounts is not
 * NULL, the open handles of each ID in piCounts[0..15].  Reads the liveness
 * semaphores, no sector semaphore.  0, or -1 with mask and counts 0 for a
 * NULL block, a removed one, or a block whose semaphore set has no liveness
 * semaphores (made by a build without them): then nothing is known. */
int SharedMem_GetLiveAttachIDs(TShmBlock *ptBlock, uint32_t *pdwMask, int *piCounts);

/* ------------------------------------------------------------------ */
/* Header reset and reconfiguration                                    */
/* ------------------------------------------------------------------ */

/* Empties one header under semaphore iSemNum: a frame queue becomes the
 * empty ring (PROTOCOL: the ring); a cache sector loses its buffers
 * (dwLeftSize is the whole area again; dwOverwriteFlag and iSecondaryLast
 * stay).  Readers' holds go with the entries, and the writer may then cover
 * bytes a reader still uses; every wait on a frame queue is woken.  It waits
 * while another process holds the semaphore.  0 when emptied; -1 with
 * nothing changed for NULL, for a header of unknown mode (the error line and
 * syslog "SharedMem_ResetHeader Unknown type %x\n", whatever the level) and
 * when the semaphore cannot be taken ("SemaphoreP failed\n" likewise). */
int SharedMem_ResetHeader(void *pHeader, int iSemID, int iSemNum);
/* SharedMem_ResetHeader on the handle's sector: the way out when a dead
 * reader's hold keeps the writer refused (SHM_WERR_OCCUPIED).  Its result;
 * -1 for a NULL handle or header. */
int SharedMem_ResetSector(TShmSector *ptSector);
/* Empties every frame queue, each under its own semaphore, and gives frame
 * queues 0 .. iCount - 1 new areas and timeshift flags from ppszSpec[i]
 * (size specs above; a cache sector's spec is not read and keeps its area).
 * Cache sectors keep their buffers but lose the flags and holds of buffers
 * 0 .. iPrimaryLast, under the cache sector's semaphore (none taken: that
 * sector keeps them); the buffer the cache writer is filling keeps its
 * SHM_FLAG_WRITING.  The new bounds are written with no lock after the reset
 * gave the semaphore back (then its waits are woken), so another process may
 * see an emptied queue with its old area.  -1 with
 * nothing changed: NULL block, iCount above the sector count, a missing spec,
 * a new area over the header slots, past the segment end, ending before its
 * start or overlapping another area.  -1 with the sectors before changed: a
 * header of unknown mode, or a semaphore not taken for a queue to move. */
int SharedMem_Reconfig(TShmBlock *ptBlock, int iCount, char **ppszSpec);

/* ------------------------------------------------------------------ */
/* Statistics and monitor output                                       */
/* None takes a lock: the values of one call may come from moments on */
/* either side of a concurrent commit.                                */
/* ------------------------------------------------------------------ */

/* Stores a frame queue's dwDuration (ms from the oldest to the latest
 * frame).  0 for a timeshift sector; -1 for one without timeshift (the
 * duration is stored all the same) and for a cache sector (0 stored). */
int SharedMem_GetDuration(TShmSector *ptSector, uint32_t *pdwDuration);
/* Fills up to SHM_STAT_ELEMENTS whole words of pdwStat (dwSize bytes): mode,
 * kind, area size, then for a frame queue the fill state (SHM_STAT_),
 * dwDuration, frame intervals, bytes in the ring, and in element 7 the
 * bitrate in bit/ms over a window of frames that element 7 asks for on
 * entry (SHM_STAT_WINDOW_MAGIC << 16 | 10..1024, else 30).  -1 for NULL
 * arguments or ring indices outside the table. */
int SharedMem_GetStatistics(TShmSector *ptSector, uint32_t *pdwStat, uint32_t dwSize);
/* Prints through the log sink at grade 0, whatever the debug level, the
 * monitor line of a frame queue
 * ("main: Off. [0x28200 - 0xc00000] Dur. 2000 Br. 341/360 OI 0 LI 50 BI 50
 * FPS 25000") or the buffer dump of a cache sector.  -1 as
 * SharedMem_GetStatistics. */
int SharedMem_PrintStatistics(TShmSector *ptSector);
/* Copies the handle's iLastError, the SHM_WERR_ code of its last
 * reservation.  Process-local.  -1 for NULL. */
int SharedMem_GetLastError(TShmSector *ptSector, int *piError);
/* The entry a frame queue's writer cannot pass, as a monitor in another
 * process sees it: the one a waiting producer announced itself on
 * (SHM_FLAG_WRITER_WAITS), else entry W while it lies in the previous lap
 * (W <= B); it counts while an attach ID holds it or it is unread.  Its
 * index, or -1 for none, a NULL handle or one that is no frame queue;
 * *piHolder (may be NULL) gets the lowest attach ID that holds it, or -1.
 * A snapshot without lock (PROTOCOL: the waits). */
int SharedMem_GetEntryInTheWay(TShmSector *ptSector, int *piHolder);
/* Writes the segment from its base, headers included, to pFile: dwTotalSize
 * bytes, cut to the real segment size; a short write is not reported.  -1
 * for NULL. */
int SharedMem_DumpBlock(TShmSector *ptSector, FILE *pFile);

/* ------------------------------------------------------------------ */
/* Time ticks                                                          */
/* ------------------------------------------------------------------ */

/* Millisecond tick of the system clock; never 0.  It wraps at 2^32 and moves
 * in steps of 1000 / gShm_Clktck ms (10 ms at 100 Hz).  Each thread reads the
 * counter (times()) at most once a millisecond and keeps it in between, so a
 * tick is the counter as read within the last millisecond: at most one step
 * behind a fresh reading, never going back within a thread.  No system call
 * but that read.  The clock rate gShm_Clktck is set by the first successful
 * SharedMem_Attach of the process: before that the tick is 1, whatever the
 * time, so a program attaches a block before it takes or compares ticks. */
uint32_t SharedMem_CurrentTick(void);
/* 1 when a is later than b, -1 earlier, 0 equal; *pdwDistance (may be
 * NULL) gets the distance the shorter way round the 32-bit circle, so a
 * tick 2^31 ms (24.9 days) or more behind looks later.  Pure. */
int SharedMem_CompareTick(uint32_t a, uint32_t b, uint32_t *pdwDistance);

/* ------------------------------------------------------------------ */
/* Frame writer (one producer per frame queue)                         */
/* The three steps and their locks: PROTOCOL: the writer.             */
/* ------------------------------------------------------------------ */

/* Makes ptSector the frame queue's one writer (PROTOCOL: the writer): a
 * semop on the sector's claim semaphore, no sector semaphore.  The first
 * reservation on a handle claims by itself; a writer calls this at start to
 * fail early.  0 when the handle holds the claim (also again) or the block
 * has no claim semaphores (made by an older build: every writer is accepted
 * as before); -1 with iLastError SHM_WERR_CLAIMED and one error line naming
 * the sector and, where the system tells, the process that writes it, when
 * another live process holds the claim; -1 for NULL or a cache sector.
 * SharedMem_DeinitSector (or the writer's death) lets the claim go. */
int SharedMem_ClaimWriter(TShmSector *ptSector);
/* The process that holds the writer's claim of ptSector's frame queue, 0
 * when nobody does, -1 when it cannot be told (NULL, a cache sector, a block
 * made by an older build).  One semctl, no sector semaphore. */
int SharedMem_GetWriterPid(TShmSector *ptSector);
/* Reserves dwSize bytes (rounded up to 4) for the next frame, rewinding when
 * needed, and stores their address in *ppData.  Claims the sector as
 * SharedMem_ClaimWriter does, then takes the sector's semaphore once.  -1
 * with iLastError SHM_WERR_TOO_LARGE (more than the whole area, found before
 * the lock), SHM_WERR_CLAIMED (another writer), SHM_WERR_OCCUPIED or
 * SHM_WERR_UNREAD (the entry in the way is iRefusedIndex:
 * SharedMem_WaitWritable, then try again), or SHM_WERR_NONE (no semaphore,
 * damaged header). */
int SharedMem_RequestWriteBuffer(TShmSector *ptSector, void **ppData, uint32_t dwSize);
/* As SharedMem_RequestWriteBuffer but never rewinds: grants the smaller of
 * *pdwSize and the bytes left before dwEndOffset, not rounded, and stores the
 * grant in *pdwSize, also when the call then fails.  -1 with SHM_WERR_NONE
 * when nothing is left or W > iMaxIndex.  Takes the sector's semaphore once. */
int SharedMem_RequestWriteNoWrap(TShmSector *ptSector, void **ppData, uint32_t *pdwSize);
/* Commits the frame written at ptParam->pData into entry W and moves the ring
 * (PROTOCOL: the writer): dwSize rounded up to 4, dwFlags as given, the tick
 * by the identity rule, so the stored tick may be later than the one asked;
 * ptParam is not written.  No lock; a system call only to read the clock
 * (dwTimeTick 0) or to wake sleeping readers.  -1, nothing changed: NULL,
 * dwSize 0, SHM_FLAG_WRITER_WAITS in dwFlags (the library's own bit; no
 * line), a frame outside the data area, W past iMaxIndex, damage. */
int SharedMem_UpdateWrite(TShmSector *ptSector, const TWriteParam *ptParam);
/* Rewinds at once (PROTOCOL: the ring), as a reservation's rewind does but
 * without giving unread frames a say: the entries W .. B it gives up are
 * marked SHM_FLAG_WRITING, and one that a live reader holds refuses the
 * rewind (-1, iLastError SHM_WERR_OCCUPIED, iRefusedIndex; nothing moves) or,
 * for a writer that steps over (SHM_WRITE_STEP_OVER), is parked.  Unread
 * frames are given up.  The sector's semaphore once.  -1 for NULL, damage or
 * no semaphore. */
int SharedMem_RewindWrite(TShmSector *ptSector);
/* Sets the handle's writer mode: 0 (the default) refuses a reservation that
 * meets a frame a live reader holds (SHM_WERR_OCCUPIED); SHM_WRITE_STEP_OVER
 * parks such a frame and goes on after its bytes (PROTOCOL: stepping over),
 * so a stuck reader never holds the writer up.  Unread frames refuse in both
 * modes.  Process-local, no lock.  -1 for NULL or an unknown bit. */
int SharedMem_SetWriteMode(TShmSector *ptSector, uint32_t dwMode);

/* ------------------------------------------------------------------ */
/* The stream: description, exact times, end (PROTOCOL: the stream)   */
/* ------------------------------------------------------------------ */

/* Writer: sets (ptInfo) or clears (NULL) the description that every key
 * frame reserved by SharedMem_RequestWriteFrame from now on carries, with a
 * new dwVersion (stored back into *ptInfo).  Process-local, no lock.  -1 for
 * NULL ptSector, a cache sector, or a caps string or codec name without its
 * zero byte. */
int SharedMem_SetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo);
/* Writer: as SharedMem_RequestWriteBuffer, and the commit that follows
 * (SharedMem_UpdateWrite) also stores ptMeta's times, and for a key frame
 * (no SHM_FLAG_PFRAME in ptMeta->dwFlags) the description, after the frame's
 * bytes: readers of older builds see the frame exactly as before.  Sets
 * SHM_CAP_FRAME_META.  Same results, iLastError and lock as
 * SharedMem_RequestWriteBuffer. */
int SharedMem_RequestWriteFrame(TShmSector *ptSector, void **ppData, uint32_t dwSize,
                                const TFrameMeta *ptMeta);
/* Writer: marks the end of the stream after the latest frame (sets
 * SHM_CAP_ENDED) and wakes the readers; the writer's next reservation
 * clears the mark.  Claims the sector as SharedMem_ClaimWriter does (-1 and
 * SHM_WERR_CLAIMED for another writer's); no sector semaphore. */
int SharedMem_EndStream(TShmSector *ptSector);
/* Reader: the time, and at a key frame the description, that came with the
 * ring frame ptClient holds.  A bitmask of SHM_META_TIME and SHM_META_INFO
 * (0: the frame came without them, from a writer of an older build or one
 * that does not publish them, or as an add-on copy; *ptMeta then says
 * SHM_TIME_NONE); ptInfo may be NULL.  -1 for NULL arguments or a client
 * that holds no ring frame.  No lock: the hold keeps the bytes. */
int SharedMem_GetFrameMeta(TShmSector *ptSector, const TBufClient *ptClient,
                           TFrameMeta *ptMeta, TStreamInfo *ptInfo);
/* Reader: the description carried by the newest key frame in the ring, for a
 * reader that must know the stream before it takes a frame.  1 found, 0
 * unknown (a block or writer without descriptions, or no such key frame
 * yet), -1 for NULL arguments or damage.  No lock, no hold: a copy is kept
 * only when the frame's entry did not change while it was made. */
int SharedMem_GetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo);
/* Reader: whether the stream has ended for ptClient, which has taken the
 * latest frame (or none: a NULL client asks about the queue).
 * SHM_END_MARKED after SharedMem_EndStream, SHM_END_WRITER_GONE when the
 * writer that claimed the sector died without ending it (its claim is
 * gone, its capability bit stays), else SHM_END_NONE; always SHM_END_NONE
 * while a frame newer than the client's last one is there.  -1 for a NULL
 * or cache-sector handle.  No sector semaphore; the claim is asked of the
 * kernel (one semctl) at most every 100 ms per handle, and again before a
 * writer is reported gone. */
int SharedMem_StreamEnded(TShmSector *ptSector, const TBufClient *ptClient);
/* Clears SHM_FLAG_WRITING from entry iStart on along the run of marked
 * entries up to B, for a producer that gives up a reservation; the library
 * never calls it.  No lock: only the producer marks, and a take never
 * writes a marked entry. */
void SharedMem_UnlockEntries(TStreamHeader *ptHeader, int iStart);
/* Step of the reservation's rewind; the caller holds the sector's semaphore.
 * Marks W .. B SHM_FLAG_WRITING, each before it looks at it; -1 with
 * *piError SHM_WERR_OCCUPIED or SHM_WERR_UNREAD at the first held or unread
 * entry, which gets its flags back (those before it stay marked).  Moves no
 * position. */
int SharedMem_CheckRewind(TStreamHeader *ptHeader, int *piError);
/* Step of both reservations; the caller holds the sector's semaphore.
 * Marks and checks the entries in the way of a frame that ends at
 * dwEndOffset (PROTOCOL: the writer).  With W > O it looks at entry W only:
 * unread refuses, a leftover hold is cleared with an error line.  0, or -1
 * with *piError SHM_WERR_OCCUPIED or SHM_WERR_UNREAD. */
int SharedMem_CheckOverwrite(TStreamHeader *ptHeader, uint32_t dwEndOffset, int *piError);

/* ------------------------------------------------------------------ */
/* Buffer clients and release                                          */
/* ------------------------------------------------------------------ */

/* A zero-filled client buffer for ptSector without a position (iIndex and
 * iLastIndex -1), dwLastTick = dwRefTimeTick - 100, dwTimeTick =
 * dwRefTimeTick with SHM_QUERY_NEWER_ONLY; ptQuery may be NULL (no flags,
 * tick 0).  NULL when out of memory.  Prints its address.  Process-local. */
TBufClient *SharedMem_CallocBufClient(TShmSector *ptSector, const TQueryParam *ptQuery);
/* 0 when the client's position still names its frame: same tick, still in
 * ring order.  A szName starting with 'r' (the release) also accepts the
 * same frame out of ring order, with a warning and syslog; "query" refuses
 * it.  -1 for another tick, tick 0, or no position.  No lock of its own. */
int SharedMem_CheckValidity(TStreamHeader *ptHeader, TBufClient *ptClient, const char *szName);
/* Gives back what the client holds; keeps its position.  A ring frame with
 * no lock, by an atomic lowering of the reader's byte (when its entry holds
 * another frame now, nothing is given back and iIndex becomes -1); a copy
 * under the add-on cache's semaphore.  0, also when nothing is held; -1 for
 * NULL, no sector, or the cache's semaphore not taken (still holding: a
 * later release works). */
int SharedMem_ReleaseBufClient(TBufClient *ptClient);
/* Releases (whatever that returns), frees and sets *pptClient to NULL; a hold
 * the release could not give back stays taken.  0, also for a NULL client;
 * -1 for NULL pptClient.  A cache query's record has no sector: nothing is
 * given back. */
int SharedMem_FreeBufClient(TBufClient **pptClient);
/* The client's iIndex (-1: no position), or -2 for a NULL client. */
int SharedMem_GetBufClientIndex(TBufClient *ptClient);
/* Prints an entry's 16 reference bytes and their sum ("0 1 ... = 1\t",
 * whatever the debug level, no line end) and stores the sum when pdwSum is
 * not NULL.  A snapshot without lock.  -1 for NULL. */
int SharedMem_PrintRefCounts(TShmEntry *ptEntry, uint32_t *pdwSum);

/* ------------------------------------------------------------------ */
/* Frame search                                                        */
/* No lock, nothing written but the out arguments: the choice of      */
/* PROTOCOL: the reader.  Target tick = dwRefTimeTick - dwDelay.      */
/* ------------------------------------------------------------------ */

/* Backward (SHM_SEARCH_BACKWARD; by byte budget with SHM_QUERY_BYTE_BUDGET)
 * or forward (any other direction) from iStart.  With SHM_QUERY_KEY_START a
 * P-frame result becomes the key frame found on the way, or -1 without one;
 * with SHM_QUERY_BYTE_BUDGET that key frame is the answer.  Index or -1. */
int SharedMem_SearchFrame(TStreamHeader *ptHeader, int iStart, int iDirection,
                          const TQueryParam *ptQuery);
/* Towards L: the last frame before the target (iStart when it is not before
 * it, L when all are); *piKey the last key frame passed (else iStart).  -1
 * for an index outside the table or a walk longer than B + 1 steps. */
int SharedMem_SearchForward(TStreamHeader *ptHeader, int iStart, int *piKey,
                            const TQueryParam *ptQuery);
/* Towards O: the first frame at or before the target, never stepping onto O
 * or the two frames after it (the writer covers those next); *piKey the key
 * frame nearest above the target among those passed.  -1 as forward. */
int SharedMem_SearchBackward(TStreamHeader *ptHeader, int iStart, int *piKey,
                             const TQueryParam *ptQuery);
/* Towards O adding up frame sizes, deciding at key frames: stops at the first
 * one that brings the sum over dwMaxBytes (*piKey keeps the last within it;
 * one key frame is always accepted) or lies before the target.  The same stop
 * short of O.  -1 on an empty ring or a runaway walk. */
int SharedMem_SearchBackwardBudget(TStreamHeader *ptHeader, int iStart, int *piKey,
                                   const TQueryParam *ptQuery);
/* The index after iIndex in ring order into *piNext, when entry iIndex still
 * holds the frame of tick dwTick and is live; else -1.  The adaptive resume. */
int SharedMem_AdaptiveNextIndex(TStreamHeader *ptHeader, int iIndex, uint32_t dwTick,
                                int *piNext);
/* 1 when iIndex is O or one of the two frames after it, which the writer
 * covers next; else 0 (also outside the table).  Trace bit 0x20. */
int SharedMem_IsTooDeep(TStreamHeader *ptHeader, int iIndex);
/* 1 when fewer than 307200 bytes (3072 when dwEndOffset is at most 1 MiB)
 * lie from dwWriteOffset round to the frame's bytes; else 0, always for an
 * area ending at or below offset 1024.  Trace bit 0x20. */
int SharedMem_IsShortOfSpace(TStreamHeader *ptHeader, int iIndex);

/* ------------------------------------------------------------------ */
/* Frame query and filters                                             */
/* ------------------------------------------------------------------ */

/* Hands out one frame, held until SharedMem_ReleaseBufClient: its address
 * and its entry's dwSize (a multiple of 4), in the ring or, with
 * SHM_QUERY_CACHE on a bound handle, as a copy (PROTOCOL: the reader, the
 * add-on copy).  ppClient points to a client pointer: NULL at first, and
 * the client made then (SharedMem_CallocBufClient) is stored there
 * (SHM_QRES_NO_MEMORY when it cannot be).  A NULL ppClient, or ppData and
 * pdwSize both NULL, is refused with SHM_QRES_MISUSE before anything is
 * taken or marked read: nobody could give the hold back; either of ppData
 * and pdwSize alone is enough.  A client of another handle is refused with
 * SHM_QRES_MISUSE and the error line "miss use bufclient! Source %p != This
 * %p\n" (and syslog), its hold and position untouched.  An empty ring gives
 * the line "empty queue!" (grade 6) and -1 with iResult untouched, except
 * with SHM_QUERY_NEWER_ONLY: a new client is made and kept, and an existing
 * one queries as on a full ring (SHM_QRES_UNAVAILABLE).  A reader without a
 * reference byte (attach ID 16 and up) holds nothing but still clears the
 * frame's SHM_FLAG_UNREAD.  ptQuery may be NULL (SHM_QUERY_RING alone); a 0
 * dwRefTimeTick becomes now and is stored back; dwDelay is cleared on a
 * sector without timeshift unless SHM_QUERY_REFERENCE, and holds the frame's
 * delay on success.  A bound handle must ask for SHM_QUERY_RING or
 * SHM_QUERY_CACHE: with neither, a frame small enough for a copy is given
 * back and the call fails with iResult still SHM_QRES_OK (or 1 to 3).
 * A query while the client still holds releases first (the error line
 * "query twice before release.%d %d, %d %d %u\n": iIndex, iCacheIndex, O, L,
 * dwWriteOffset).  A frame found flagged SHM_FLAG_WRITING or changed at the
 * take is not handed out: SHM_QRES_UNAVAILABLE, the grade 6 line "queried
 * frame is overwritten! x O L B", the position unchanged.
 * A fresh start (SHM_QUERY_FRESH, or a position whose frame is gone) that
 * lands on the very frame of the position it cleared (same index, same
 * tick) fails with SHM_QRES_REQUESTED and puts that position back, so the
 * frame is never handed out twice.  A reader at the latest frame gets
 * SHM_QRES_LATEST.
 * With SHM_QUERY_HAND_OVER a client that holds a ring frame keeps it until
 * the next one is taken, and the take gives it back inside its own section
 * (one section per frame, no error line); a query that takes nothing gives
 * nothing back (the frame stays held, also while a timeshift reader's next
 * frame is not old enough: the writer stays off it meanwhile), unless the
 * position moved on without a take (a skipped frame), which gives it back at
 * once.  A copy's hold goes back first, as without the flag.
 * -1 with ptQuery->iResult telling why (not set for an empty ring or a NULL
 * or cache-sector handle); a skipped frame becomes the position.  Locks: none
 * for the take while the frame queue's writer holds its claim, else the frame
 * queue's semaphore for the take (PROTOCOL: the reader); the cache sector's
 * twice around a copy.
 * A reader whose frame was overwritten starts again at the latest frame,
 * unless the frame after it still carries SHM_FLAG_UNREAD: then it goes on
 * there, so a lossless producer (every frame unread) loses nothing to a slow
 * reader.  Such a reader should take its first frame before the producer
 * gets ahead: the first query lands on the latest frame and leaves older
 * ones unread. */
int SharedMem_QueryReadBuffer(TShmSector *ptSector, TBufClient **ppClient,
                              void **ppData, uint32_t *pdwSize, TQueryParam *ptQuery);
/* The core of SharedMem_QueryReadBuffer: chooses the client's next frame,
 * takes it in the ring and stores its delay in *pdwDelay (may be NULL).
 * -1 with iResult untouched for a NULL argument, a handle that is no frame
 * queue or a client of another handle.  It
 * needs ptQuery, uses dwRefTimeTick as given, does not clear iResult, makes
 * no copy and sets neither bHolding nor iHoldKind: set them (1,
 * SHM_HOLD_RING) before SharedMem_ReleaseBufClient, which ignores a client
 * that holds nothing.  0, or -1 with iResult.  At most the frame queue's
 * semaphore, once, at the take (PROTOCOL: the reader). */
int SharedMem_QueryFrame(TShmSector *ptSector, TBufClient *ptClient,
                         TQueryParam *ptQuery, uint32_t *pdwDelay);
/* SHM_FILTER_TAKE, SHM_FILTER_SKIP or SHM_FILTER_FAIL for frame *piIndex:
 * the query's adaptive window (maps the marker file on first need, creating
 * it, and may clear its word), layer threshold, key frames only and pacing.
 * When the window opens with SHM_QUERY_KEY_START it moves *piIndex to the
 * frame after the last one taken; FAIL when there is none: the last one
 * taken is the latest frame (the entry after it holds a frame of the last
 * lap, or the oldest), or its entry no longer holds it.  SKIP sets iResult SHM_QRES_LAYER, NOT_KEY
 * or NOT_YET; FAIL (NULL arguments aside) SHM_QRES_UNAVAILABLE and iIndex -1.
 * Writes the client's adaptive, layer and pacing fields.  No lock.
 * The marker path comes from the segment, so it is walked one component at
 * a time: a symbolic link is followed only when root or the caller owns it
 * (so a system link such as /var/run -> /run works; at most 40 links); what
 * is mapped is an existing regular file of exactly 4 bytes, owned by root or
 * the caller, with one name; a missing file is created (mode 0600, word 0)
 * only in a directory of root's or the caller's that group and others cannot
 * write ("open: No such file or directory" first, as the file is missing).
 * Otherwise one notice line, "marker PATH: REASON" (or the
 * system's words), no mapping, and the filter goes on as with a marker of 0;
 * the next call tries again. */
int SharedMem_FilterFrame(TShmSector *ptSector, TBufClient *ptClient,
                          TQueryParam *ptQuery, int *piIndex);

/* ------------------------------------------------------------------ */
/* Waiting without polling                                             */
/* ------------------------------------------------------------------ */

/* Results of the waits. */
#define SHM_WAIT_READY 0   /* look again: something may be there */
#define SHM_WAIT_TIMEOUT 1 /* the timeout passed and nothing changed */
#define SHM_WAIT_REMOVED 2 /* the block was removed: end */

/* Sleeps until the frame queue holds a frame that ptClient has not reached
 * (the latest index or its tick differs from its position; a NULL client or
 * one without a position waits for any frame), a commit or a reset changes
 * the sector, or iTimeoutMs passes (negative: no timeout); returns at once
 * when such a frame is there.  SHM_WAIT_READY, SHM_WAIT_TIMEOUT,
 * SHM_WAIT_REMOVED, or -1 for a NULL, foreign (ptClient of another handle)
 * or damaged handle.  No semaphore; it sets only the signal's waiter bit
 * (see PROTOCOL: the waits).  A timeshift reader whose next frame is not
 * old enough gets SHM_WAIT_READY at once: it sleeps for the rest of its
 * delay instead.  When the handle's last wait was short (frames come faster
 * than a sleep and a wake-up take), the wait first looks again for up to
 * 100 us, yielding the CPU between looks, before it sleeps; it records how
 * long it took in the handle's dwLastWaitUs. */
int SharedMem_WaitFrame(TShmSector *ptSector, const TBufClient *ptClient, int iTimeoutMs);
/* After a reservation refused with iLastError SHM_WERR_OCCUPIED or
 * SHM_WERR_UNREAD, sleeps until the entry that refused it (iRefusedIndex) is
 * neither held nor unread, or iTimeoutMs passes (negative: no timeout).
 * SHM_WAIT_READY (also at once when the last reservation was not refused),
 * SHM_WAIT_TIMEOUT, SHM_WAIT_REMOVED, or -1 for a NULL or damaged handle.
 * No semaphore; it sets SHM_FLAG_WRITER_WAITS in that entry (see
 * PROTOCOL: the waits).  Then reserve again: the wait promises nothing. */
int SharedMem_WaitWritable(TShmSector *ptSector, int iTimeoutMs);
/* Wakes every reader that sleeps in SharedMem_WaitFrame on the frame queue,
 * in every process: each returns SHM_WAIT_READY and looks again.  For a
 * thread that must end another thread's wait at once (a GStreamer flush or
 * state change); the other readers pay one look at the ring.  Counts the
 * commit signal as a commit does, positions untouched; no semaphore, and no
 * system call when nobody sleeps.  -1 for a NULL or damaged handle. */
int SharedMem_WakeReaders(TShmSector *ptSector);

/* ------------------------------------------------------------------ */
/* Cache writer (one producer per cache sector)                        */
/* Steps and locks: PROTOCOL: cache sectors.                          */
/* ------------------------------------------------------------------ */

/* Chooses the buffer for the next item of dwSize bytes, at most dwCacheUnit
 * (SharedMem_AssignWriteCache), marks it SHM_FLAG_WRITING and stores its
 * address in *ppData.  Takes the cache sector's semaphore once.  -1 with
 * nothing chosen: NULL, not a cache sector, too large, no buffer free (all
 * held, marked or spared), a damaged header. */
int SharedMem_RequestWriteCache(TShmSector *ptSector, void **ppData, uint32_t dwSize);
/* Commits the buffer at iWriteIndex, whichever the last assignment chose;
 * dwSize at most dwCacheUnit; with SHM_FLAG_ERROR in dwFlags the word becomes
 * exactly that and the old size stays.  A 0 tick is stamped (the clock's, or
 * the latest cache's + 1 when the clock has not moved since this handle's
 * last commit) and written back into ptParam->dwTimeTick before the lock,
 * also when the commit then fails.  The cache sector's semaphore once.  -1,
 * entry unchanged: NULL, not a cache sector, too large, no semaphore. */
int SharedMem_UpdateWriteCache(TShmSector *ptSector, TWriteParam *ptParam);
/* Names in iWriteIndex the buffer the next write goes into: a new one carved
 * from the area while dwLeftSize >= dwCacheUnit (its flags stay 0), else one
 * reused (SharedMem_SelectOverwriteCache).  Once 36 exist with area left,
 * every call fails until a reset: no fallback to reuse.  The caller holds the
 * cache sector's semaphore.  -1: NULL, not a cache sector, dwSize too large,
 * damaged, no buffer. */
int SharedMem_AssignWriteCache(TCacheHeader *ptHeader, uint32_t dwSize);
/* Carves buffer iPrimaryLast + 1 at dwStartOffset + k * dwCacheUnit from
 * dwLeftSize and names it in iWriteIndex and iPrimaryLast.  Only
 * SHM_CACHE_PRIMARY.  The caller holds the semaphore.  -1: secondary range,
 * no room, 36 buffers exist, a damaged header. */
int SharedMem_AssignNewCache(TCacheHeader *ptHeader, int iRange);
/* Picks the buffer to write over and sets its word to SHM_FLAG_WRITING: the
 * one at iWriteIndex when its write failed; else the oldest when unheld and
 * read; else the oldest by SharedMem_CachingSearch (an unread victim's word
 * goes to dwOverwriteFlag).  Moves iOldestIndex on when it took the oldest.
 * The caller holds the semaphore.  -1: nothing passes, the range is empty. */
int SharedMem_SelectOverwriteCache(TCacheHeader *ptHeader, int iRange);
/* The oldest cache by tick over the primary and the secondary range,
 * skipping iSkip and what dwFlags (SHM_SEARCH_) excludes; one later than the
 * latest cache comes back at once with SHM_SEARCH_NEWER_THAN_LATEST; of equal
 * ticks the last visited.  Sparing an unread cache clears dwOverwriteFlag,
 * so the caller holds the semaphore.  -1: empty, damaged, nothing passes. */
int SharedMem_CachingSearch(TCacheHeader *ptHeader, int iSkip, uint32_t dwFlags);

/* ------------------------------------------------------------------ */
/* Cache reader                                                        */
/* Holds: PROTOCOL: cache sectors.  A reader's position is iIndex and */
/* dwTimeTick of its record.                                          */
/* ------------------------------------------------------------------ */

/* Takes the next cache: the readable one (none of SHM_FLAG_WITHHELD, ERROR,
 * WRITING; type ptQuery->dwCacheType when not 0; ptQuery may be NULL) with
 * the smallest tick after the record's, from the oldest when the record's
 * tick is out of range; stores address and size.  *ppClient NULL: a record
 * is made and kept, also on failure.  The last cache is not given back: every
 * success adds a hold to release.  The cache sector's semaphore once.  -1,
 * position unchanged: NULL, not a cache sector, empty, at the latest cache,
 * nothing readable after it, no semaphore, the byte at 255. */
int SharedMem_QueryReadCache(TShmSector *ptSector, TBufClient **ppClient,
                             void **ppData, uint32_t *pdwSize, TQueryParam *ptQuery);
/* SharedMem_QueryReadCache's step: moves the record to the next readable
 * cache and takes it.  The caller holds the cache sector's semaphore. */
int SharedMem_QueryNextReadCache(TShmSector *ptSector, TBufClient *ptClient,
                                 const TQueryParam *ptQuery);
/* The readable primary cache with the smallest tick later than
 * dwRefTimeTick (of equal ticks the lowest index), or -1.  The caller holds
 * the semaphore; reads only. */
int SharedMem_FindNextCache(TCacheHeader *ptHeader, uint32_t dwRefTimeTick,
                            const TQueryParam *ptQuery);
/* 0 when the record's dwTimeTick lies between the oldest and the latest
 * cache's ticks (plain unsigned comparison, the range wrapping when oldest >=
 * latest), else -1, also for an empty sector.  The caller holds the lock. */
int SharedMem_IsTickInCacheRange(TCacheHeader *ptHeader, const TBufClient *ptClient);
/* Takes the primary cache whose buffer starts exactly at pData (a copy's
 * data lies 4 bytes in), withheld or of any type, unless being written or
 * failed; moves the record there.  Record made as by SharedMem_QueryReadCache.
 * The cache sector's semaphore once.  0 or -1. */
int SharedMem_QueryReadCacheByPointer(TShmSector *ptSector, TBufClient **ppClient,
                                      void *pData);
/* Re-publishes the primary cache whose buffer starts at pData: clears
 * SHM_FLAG_WITHHELD and sets SHM_FLAG_UNREAD.  The cache sector's semaphore
 * once.  -1: no buffer there, NULL, not a cache sector, empty. */
int SharedMem_MarkCacheUnread(TShmSector *ptSector, void *pData);
/* Gives back the hold on cache ptClient->iIndex; the record keeps its
 * position.  The cache sector's semaphore once.  0, also for a byte already
 * 0; -1: NULL, an index outside 0 .. iSecondaryLast, not a cache sector. */
int SharedMem_ReleaseReadCache(TShmSector *ptSector, TBufClient *ptClient);
/* As SharedMem_ReleaseReadCache for cache iIndex. */
int SharedMem_ReleaseCacheByIndex(TShmSector *ptSector, int iIndex);

/* ------------------------------------------------------------------ */
/* Cache search by time tick (caller holds the cache semaphore)        */
/* ------------------------------------------------------------------ */

/* The cache of range iRange that comes first after dwRefTimeTick, allowing
 * for a wrap of the 32-bit tick between the oldest and the latest cache;
 * only entries passing iCandidate (SHM_CANDIDATE_UNHELD, SHM_CANDIDATE_INTACT,
 * other values: all) count.  With wrapped ticks, a reference at or below
 * the latest tick looks after the wrap, one at or above the oldest on both
 * sides, and one between the two (older than every cache) takes the oldest
 * passing cache: the earliest before the wrap, else the earliest after it.
 * Of equal ticks the last in the range.  -1 when none.  Prints notices (grade 5) once
 * the ticks wrapped.  Reads only; the library does not call it. */
int SharedMem_SearchCacheByTick(TCacheHeader *ptHeader, uint32_t dwRefTimeTick,
                                int iRange, int iCandidate);
/* One step of that search: -1 when ptEntry fails iCandidate; the first entry
 * passing (*pbFound 0) is accepted and sets *pbFound, later ones only with a
 * tick <= (SHM_PREFER_EARLIER) or >= (SHM_PREFER_LATER) *pdwRequestTimeTick.
 * 0 stores the accepted tick there.  ptHeader is not read.  Pure. */
int SharedMem_TestCacheCandidate(TCacheHeader *ptHeader, const TShmEntry *ptEntry,
                                 int iCandidate, uint32_t *pdwRequestTimeTick,
                                 int *pbFound, int iPrefer);

/* ------------------------------------------------------------------ */
/* Frame caching into the add-on cache (caller holds its semaphore)    */
/* The five steps of a copy: PROTOCOL: the add-on copy.               */
/* ------------------------------------------------------------------ */

/* Step 2 for ring frame ptClient->iIndex, which the reader holds: a current
 * copy (key and size match and the buffer's tick word is the frame's:
 * *pbFound 1) or a buffer from SharedMem_AssignWriteCache (*pbFound 0); raises
 * the reader's byte, writes the tick word and stores in *pdwOffset where the
 * frame's bytes go; ptClient->iCacheIndex names it.  -1, nothing held: no
 * binding, frame + 4 over dwCacheUnit, no buffer, damaged, byte at 255. */
int SharedMem_CacheFrame(TShmSector *ptSector, TBufClient *ptClient, int *pbFound,
                         uint32_t *pdwOffset, uint32_t dwKey);
/* The first entry (primary range, then secondary) holding a copy under dwKey
 * of ptFrame's size, or -1.  Only the first counts: a stale copy hides a
 * current one after it.  Reads only. */
int SharedMem_FindCachedFrame(TCacheHeader *ptHeader, uint32_t dwKey,
                              const TShmEntry *ptFrame);
/* 1 when ptCache's flags word is dwKey and its size ptFrame's, else 0 (also
 * for NULL).  Pure. */
int SharedMem_MatchCacheEntry(const TShmEntry *ptCache, uint32_t dwKey,
                              const TShmEntry *ptFrame);
/* Step 4: records the copy in entry ptClient->iCacheIndex (dwKey, dwTick =
 * the query's reference tick, dwSize without the tick word) and makes it the
 * latest cache (and the oldest of an empty sector).  -1 when that index has
 * left the primary range (the sector was reset meanwhile). */
int SharedMem_UpdateCacheEntry(TCacheHeader *ptHeader, TBufClient *ptClient,
                               uint32_t dwKey, uint32_t dwTick, uint32_t dwSize);

#ifdef __cplusplus
}
#endif

#endif /* SHMEM_H */
