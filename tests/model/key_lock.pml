/* The key-file lock as a model: callers of get-with-registration and of
 * register, each step of the library's lock, exchange, store and unlock,
 * and an environment that may act between any two of their steps.
 *
 * Every inline whose name starts with a capital letter is a step the
 * library's code carries under the same name (a function, or a comment
 * "model: Name" at the step); scripts/check-lock-model fails when one of
 * them is missing from either side.  A step the code has yet to take may
 * be listed on a line " * pending: Name ..." here; a listed step the code
 * has fails the check too, so such a list only shrinks.  None is pending.
 *
 * Claims, checked by scripts/check-lock-model:
 *   - at most one register request in flight per device (an assertion in
 *     ApiAuthRequest: no other live caller is waiting for the answer to its
 *     own register request);
 *   - the lock never fails a caller through what others did to the device
 *     (an assertion: the squatted, removed or full semaphore table, a key
 *     path removed or replaced, exec'd or forked holders are all lived
 *     with);
 *   - no wedge, and every waiter finishes once the holder finishes or dies:
 *     the LTL claim "finish" below, under weak fairness.  The environment's
 *     holders that are no registration (a stopped process, a forked child,
 *     another process's flock on the key file) all end or go on after the
 *     environment's last event, while a program a registering process
 *     exec'd may run for ever; every waiter must then still finish.  A
 *     waiter that waits for ever with every registration finished or dead
 *     would be waiting while no live registration holds the lock, which is
 *     exactly what this claim refuses.
 *
 * Variants (cpp macros, set by scripts/check-lock-model):
 *   ANY_FLOCK_PROVES  negative control: any exclusive flock of the
 *                     semaphore's holder proves it a live registration
 *   NO_SOLE_HOLDER    negative control: a caller that holds the flock of the
 *                     file at the path goes on without making sure that no
 *                     other registration holds the flock of the file it
 *                     locked before the path changed
 *   SQUAT_FAILS       negative control: a foreign set the caller may not
 *                     remove fails the lock
 *   NCALLERS, EVENTS  the callers and the environment's budget of events
 */

#ifndef NCALLERS
#define NCALLERS 2
#endif
#ifndef EVENTS
#define EVENTS 2
#endif

/* inode 0: none; then the key file's generations: the first, one per
 * event that may make one, one per store */
#define NINODES (2 + EVENTS + NCALLERS)
#define FOREIGN 15      /* a flock taken by a process that is no registration */

/* A caller's process. */
mtype = { RUN, EXECED, DEAD };
/* The semaphore set under the library's key. */
mtype = { NOSET, OWNSET, SQUATSET };
/* What ObtainSemaphore came to. */
mtype = { SEM, ALONE, FAILED };

/* ---- the device -------------------------------------------------------- */

byte path_ino = 1;               /* the file at the key path; 0: none */
byte next_ino = 2;               /* the next inode a new file gets */
bool has_key[NINODES];           /* what each file holds */
byte flk[NINODES];               /* the flock's owner: 0 free, c+1 caller c's
                                    descriptor, NCALLERS+1+c the copy a
                                    child of caller c kept, FOREIGN */

mtype sset = NOSET;
byte sgen = 0;                   /* bumped whenever the set is made anew */
bool table_full = false;
bool held[NCALLERS];             /* the count lowered by this process (SEM_UNDO) */

mtype pst[NCALLERS];
bool stopped[NCALLERS];
bool cap[NCALLERS];              /* CAP_IPC_OWNER: may remove another's set */
bool dopen[NCALLERS];            /* the caller's lock descriptor is open */
byte dino[NCALLERS];             /* ... and names this inode */
byte child[NCALLERS];            /* 0 none, 1 a forked child shares the
                                    descriptor, 2 it keeps an older copy */
bool other_flock[NCALLERS];      /* an exec'd program's flock on its own file */
bool in_flight[NCALLERS];        /* waiting for the answer to its register */
byte finished = 0;               /* callers whose call ended or whose thread is gone */

/* ---- what a caller can see ---------------------------------------------- */

/* Whether the flock owner o is a live registration's lock descriptor, as
 * ProveSoleHolder tells it: /proc/locks names the process that took the
 * flock, and that process still has the descriptor, which carries a mark
 * that no other descriptor has (see HoldsNoRegistration) and stays with the
 * open file however the path changes.  A copy that a forked child keeps
 * after its taker closed it, exec'd or died is no registration: nobody
 * sends a register request through it. */
#define LIVE_REG_OWNER(o) \
    ((o) >= 1 && (o) <= NCALLERS && pst[(o) - 1] == RUN && dopen[(o) - 1])

/* The process holding the count of the current set, or NCALLERS. */
inline count_holder(h)
{
    h = 0;
    do
    :: h < NCALLERS && !held[h] -> h++
    :: else -> break
    od
}

/* The caller's descriptor closes: the flock goes with it unless a child
 * shares the descriptor, which then keeps the lock on its copy. */
inline drop_descriptor(c)
{
    if
    :: dopen[c] && child[c] == 1 ->
        child[c] = 2;
        if
        :: flk[dino[c]] == c + 1 -> flk[dino[c]] = NCALLERS + 1 + c
        :: else -> skip
        fi
    :: dopen[c] && child[c] != 1 && flk[dino[c]] == c + 1 -> flk[dino[c]] = 0
    :: else -> skip
    fi;
    dopen[c] = false
}

/* A new descriptor of the file at the path, made when there is none. */
inline open_at_path(c)
{
    if
    :: path_ino == 0 && next_ino < NINODES -> path_ino = next_ino; next_ino++
    :: else -> skip
    fi;
    assert(path_ino != 0);
    dino[c] = path_ino;
    dopen[c] = true
}

/* ---- the caller's steps --------------------------------------------------- */

/* Each step is one atomic action of a running, not stopped, caller; a
 * caller whose process died or exec'd leaves its call at once. */
#define STEP if :: pst[c] != RUN -> goto gone :: pst[c] == RUN && !stopped[c] -> skip fi

inline ReadStoredKey()
{
    atomic { STEP; key_found = path_ino != 0 && has_key[path_ino] }
}

inline ObtainSemaphore()
{
    atomic {
        STEP;
        if
        :: sset == OWNSET -> mode = SEM; mygen = sgen
        :: sset == NOSET && !table_full -> sset = OWNSET; sgen++; mygen = sgen; mode = SEM
        :: sset == NOSET && table_full -> mode = ALONE
                /* removed and made anew: the removal frees the slot it takes */
        :: sset == SQUATSET && cap[c] -> sset = OWNSET; sgen++; mygen = sgen; mode = SEM
        :: sset == SQUATSET && !cap[c] ->
#ifdef SQUAT_FAILS
            mode = FAILED
#else
            mode = ALONE
#endif
        fi
    }
}

/* The key file at the path, made when there is none; close-on-exec, and
 * marked as the lock's descriptor. */
inline OpenKeyFile()
{
    atomic {
        STEP;
        open_at_path(c)
    }
}

/* The one close of the lock's descriptor (a new one is opened for each
 * try of the file at the path). */
inline CloseKeyFile()
{
    atomic { STEP; drop_descriptor(c) }
}

/* A flock on a new descriptor of the file at the path, without waiting. */
inline TryKeyFileLock()
{
    drop_descriptor(c);
    open_at_path(c);
    locked = flk[dino[c]] == 0;
    if
    :: locked -> flk[dino[c]] = c + 1
    :: else -> skip
    fi
}

/* Whether the count's holder h is shown to hold no registration: it is
 * not running the library (it exec'd), which shows as holding no marked
 * descriptor.  The control takes any exclusive flock as proof of one. */
inline HoldsNoRegistration(h, idle)
{
#ifdef ANY_FLOCK_PROVES
    idle = pst[h] == EXECED && !other_flock[h]
#else
    idle = pst[h] == EXECED
#endif
}

/* Once a slice: the flock at the path is tried; when it is free and the
 * same process was judged to hold no registration at two checks in a row,
 * the lock goes on under the flock alone.  One step: the flock such a try
 * takes is given back microseconds later, once a second, so it cannot meet
 * every try of another waiter; as two steps the model would let it. */
inline SemaphoreHolderIdle()
{
    atomic {
        STEP;
        TryKeyFileLock();
        count_holder(h);
        idle = false;
        if
        :: locked && h < NCALLERS && h != c -> HoldsNoRegistration(h, idle)
        :: else -> skip
        fi;
        if
        :: idle && idle_holder == h + 1 -> mode = ALONE
        :: else ->
            idle_holder = (idle -> h + 1 : 0);
            if
            :: locked -> flk[dino[c]] = 0; locked = false
            :: else -> skip
            fi
        fi;
        h = 0; idle = false
    }
}

/* The count lowered, with SEM_UNDO: the kernel gives a dead holder's
 * count back. */
inline TakeCount()
{
    held[c] = true; took = true
}

/* Lowers the count, waiting in slices, or goes on without the
 * set once its holder is shown idle. */
inline WaitForSemaphore()
{
    idle_holder = 0;
    do
    :: atomic {
           STEP;
           if
           :: sset != OWNSET || mygen != sgen -> reobtain = true
           :: else ->
               count_holder(h);
               if
               :: h == NCALLERS -> TakeCount()
               :: else -> skip
               fi;
               h = 0
           fi
       };
       if
       :: took -> break
       :: reobtain ->
           reobtain = false;
           ObtainSemaphore();
           assert(mode != FAILED);
           if
           :: mode != SEM -> break
           :: else -> skip
           fi
       :: else ->
           SemaphoreHolderIdle();
           if
           :: mode == ALONE -> break
           :: else -> skip
           fi
       fi
    od
}

inline TakeFlock()
{
    flk[dino[c]] = c + 1; locked = true
}

/* Takes the flock on the descriptor, trying it at growing pauses. */
inline WaitForFlock()
{
    do
    :: atomic {
           STEP;
           if
           :: flk[dino[c]] == 0 -> TakeFlock(); break
           :: else -> skip
           fi
       }
    od
}

/* After the flock: no other registration holds the flock of a file it
 * locked before the path changed (its descriptor's mark shows it,
 * wherever its file now is).  Otherwise this caller gives its flock back
 * and waits for that registration. */
inline ProveSoleHolder()
{
    atomic {
        STEP;
        sole = true;
#ifndef NO_SOLE_HOLDER
        i = 1;
        do
        :: i < NINODES ->
            if
            :: flk[i] != c + 1 && LIVE_REG_OWNER(flk[i]) -> sole = false
            :: else -> skip
            fi;
            i++
        :: else -> break
        od;
        if
        :: !sole -> flk[dino[c]] = 0; locked = false
        :: else -> skip
        fi;
        i = 0
#endif
    }
}

/* The flock on the file at the path, and this caller the only
 * registration that holds one: a descriptor that locked a replaced file
 * opens and locks again. */
inline LockFileAtPath()
{
    do
    :: if
       :: !dopen[c] -> OpenKeyFile()
       :: else -> skip
       fi;
       if
       :: !locked -> WaitForFlock()
       :: else -> skip
       fi;
       atomic {
           STEP;
           same = dino[c] == path_ino;
           if
           :: !same -> flk[dino[c]] = 0; locked = false; drop_descriptor(c)
           :: else -> skip
           fi
       };
       if
       :: same ->
           same = false;
           ProveSoleHolder();
           if
           :: sole -> sole = false; break
           :: else -> skip
           fi
       :: else -> skip
       fi
    od
}

/* Under the lock: another caller may have stored a key meanwhile. */
inline ValidateStoredKey()
{
    atomic { STEP; key_found = path_ino != 0 && has_key[path_ino] }
}

/* The register request: sent, then the wait for its answer. */
inline ApiAuthRequest()
{
    atomic {
        STEP;
        printf("caller %d: register request sent (locked file %d, mode %e)\n", c, dino[c], mode);
        i = 0;
        do
        :: i < NCALLERS ->
            assert(i == c || !in_flight[i]);
            i++
        :: else -> break
        od;
        i = 0;
        in_flight[c] = true
    };
    atomic { STEP; in_flight[c] = false; printf("caller %d: answer\n", c) }
}

/* The file the lock holds must still be the one at the path. */
inline CheckLockedFileAtPath()
{
    atomic { STEP; same = dino[c] == path_ino }
}

/* Renames a new file over the key file (it stays in place when the model
 * has no inode left, as a bind-mounted file is rewritten in place). */
inline StoreRegisteredKey()
{
    atomic {
        STEP;
        if
        :: next_ino < NINODES ->
            has_key[next_ino] = true; path_ino = next_ino; next_ino++
        :: else -> has_key[path_ino] = true
        fi
    }
}

inline RaiseCount()
{
    atomic {
        STEP;
        if
        :: took && sset == OWNSET && mygen == sgen -> held[c] = false
        :: else -> skip
        fi;
        took = false
    }
}

/* The flock is given back explicitly: a child the caller forked may share
 * the descriptor. */
inline GiveFlock()
{
    atomic {
        STEP;
        if
        :: locked && dopen[c] && flk[dino[c]] == c + 1 -> flk[dino[c]] = 0
        :: else -> skip
        fi;
        locked = false
    }
}

inline ApiKeyFileUnlock()
{
    GiveFlock();
    RaiseCount();
    CloseKeyFile()
}

/* ---- the callers -------------------------------------------------------------- */

proctype Caller(byte c; bool get_first)
{
    bool key_found, locked, idle, reobtain, took, same, sole;
    mtype mode;
    byte mygen, h, i, idle_holder;

    if
    :: get_first ->
        ReadStoredKey();
        if
        :: key_found -> goto done
        :: else -> skip
        fi
    :: else -> skip
    fi;
    ObtainSemaphore();
    assert(mode != FAILED);
    OpenKeyFile();
    if
    :: mode == SEM -> WaitForSemaphore()
    :: else -> skip
    fi;
    LockFileAtPath();
    ValidateStoredKey();
    if
    :: !key_found ->
        ApiAuthRequest();
        CheckLockedFileAtPath();
        if
        :: same -> same = false; StoreRegisteredKey()
        :: else -> skip   /* "key file changed while locked": nothing stored */
        fi
    :: else -> skip
    fi;
    ApiKeyFileUnlock();
done:
gone:
    atomic { in_flight[c] = false; finished++ }
}

/* ---- the environment ------------------------------------------------------------ */

/* A caller's process dies: the kernel gives its count back and its
 * descriptors close. */
inline crash(c)
{
    pst[c] = DEAD; held[c] = false; in_flight[c] = false; drop_descriptor(c)
}

/* Another thread of a caller's process runs a program: the count stays
 * lowered (SEM_UNDO survives execve), the close-on-exec descriptor and its
 * flock go; the program may lock a file of its own, and may run for ever. */
inline exec(c)
{
    pst[c] = EXECED; in_flight[c] = false; drop_descriptor(c);
    if
    :: other_flock[c] = true
    :: other_flock[c] = false
    fi
}

proctype Environment()
{
    byte budget = EVENTS, c;
    bool foreign_flock = false;

    do
    :: budget > 0 ->
        atomic {
            budget--;
            /* which caller an event concerns */
            c = 0;
            do
            :: c < NCALLERS - 1 -> c++
            :: break
            od;
            if
            :: pst[c] == RUN -> crash(c); printf("env: caller %d dies\n", c)
            :: pst[c] == RUN -> exec(c);
                printf("env: caller %d execs a program (flock of its own: %d)\n", c, other_flock[c])
            :: pst[c] == RUN && !stopped[c] -> stopped[c] = true; printf("env: SIGSTOP %d\n", c)
            :: stopped[c] -> stopped[c] = false; printf("env: SIGCONT %d\n", c)
            :: pst[c] == RUN && dopen[c] && child[c] == 0 -> child[c] = 1;
                printf("env: caller %d forks\n", c)
            :: child[c] != 0 -> printf("env: the child of %d ends\n", c);
                if
                :: flk[dino[c]] == c + 1 && child[c] == 1 && !dopen[c] -> flk[dino[c]] = 0
                :: else -> skip
                fi;
                if
                :: flk[dino[c]] == NCALLERS + 1 + c -> flk[dino[c]] = 0
                :: else -> skip
                fi;
                child[c] = 0
            :: path_ino != 0 -> path_ino = 0; printf("env: key file removed\n")
            :: next_ino < NINODES ->
                path_ino = next_ino; next_ino++;
                printf("env: key path renamed over or re-linked (file %d)\n", path_ino)
            :: sset != NOSET -> sset = NOSET; printf("env: set removed\n");
                c = 0;
                do
                :: c < NCALLERS -> held[c] = false; c++
                :: else -> break
                od
            :: sset == NOSET -> sset = SQUATSET; printf("env: another uid makes a 0600 set\n")
            :: !table_full -> table_full = true; printf("env: semaphore table full\n")
            :: table_full -> table_full = false; printf("env: semaphore table has room\n")
            :: path_ino != 0 && flk[path_ino] == 0 && !foreign_flock ->
                flk[path_ino] = FOREIGN; foreign_flock = true;
                printf("env: another process flocks the key file\n")
            fi
        }
    :: budget == 0 -> break
    od;
    /* After the last event: stopped processes go on, children and other
     * processes' flocks end; exec'd programs may run on. */
    atomic {
        c = 0;
        do
        :: c < NCALLERS ->
            stopped[c] = false;
            c++
        :: else -> break
        od;
        c = 1;
        do
        :: c < NINODES ->
            if
            :: flk[c] == FOREIGN || (flk[c] > NCALLERS && flk[c] <= 2 * NCALLERS) -> flk[c] = 0
            :: else -> skip
            fi;
            c++
        :: else -> break
        od;
        c = 0;
        do
        :: c < NCALLERS -> child[c] = 0; c++
        :: else -> break
        od
    }
}

init
{
    byte c;
    atomic {
        /* The device as the callers find it: the set, the table, each
         * caller's capabilities and operation. */
        if
        :: sset = NOSET
        :: sset = OWNSET; sgen = 1
        :: sset = SQUATSET
        fi;
        if
        :: table_full = true
        :: table_full = false
        fi;
        c = 0;
        do
        :: c < NCALLERS ->
            pst[c] = RUN;
            if
            :: cap[c] = true
            :: cap[c] = false
            fi;
            c++
        :: else -> break
        od;
        c = 0;
        do
        :: c < NCALLERS ->
            if
            :: run Caller(c, true)
            :: run Caller(c, false)
            fi;
            c++
        :: else -> break
        od;
        run Environment();
        printf("start: set %e, table full %d, CAP_IPC_OWNER %d %d\n", sset, table_full, cap[0],
               cap[NCALLERS - 1])
    }
}

ltl finish { <> (finished == NCALLERS) }
