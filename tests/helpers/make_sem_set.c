/* make_sem_set KEY NSEMS MODE COUNT [root-owner]: creates the semaphore set
 * KEY (numbers as strtol reads them, MODE in octal) with NSEMS semaphores,
 * sets semaphore 0 to COUNT and, with root-owner, hands the set's ownership
 * to uid 0 as its creator may.  Run under another uid, it makes the sets
 * that other local users could leave where the key-file lock looks.
 * make_sem_set KEY NSEMS MODE COUNT again: makes the set anew whenever it
 * is gone, in a tight loop, until killed.
 * make_sem_set fill: makes private sets until the system has room for no
 * more (exit 0), as a user who fills the table does. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "fill") == 0) {
        while (semget(IPC_PRIVATE, 1, 0600) >= 0) {
        }
        return errno == ENOSPC ? 0 : 1;
    }
    if (argc < 5) {
        fprintf(stderr, "usage: make_sem_set KEY NSEMS MODE COUNT [root-owner]\n");
        return 2;
    }
    key_t key = (key_t)strtol(argv[1], NULL, 0);
    int nsems = (int)strtol(argv[2], NULL, 0);
    int mode = (int)strtol(argv[3], NULL, 8);
    int count = (int)strtol(argv[4], NULL, 0);
    if (argc > 5 && strcmp(argv[5], "again") == 0)
        for (;;)
            (void)semget(key, nsems, IPC_CREAT | IPC_EXCL | mode);
    int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0 || semctl(id, 0, SETVAL, count) != 0) {
        perror("make_sem_set");
        return 1;
    }
    if (argc > 5 && strcmp(argv[5], "root-owner") == 0) {
        struct semid_ds ds;
        memset(&ds, 0, sizeof(ds));
        if (semctl(id, 0, IPC_STAT, &ds) != 0)
            return 1;
        ds.sem_perm.uid = 0;
        if (semctl(id, 0, IPC_SET, &ds) != 0) {
            perror("make_sem_set: IPC_SET");
            return 1;
        }
    }
    return 0;
}
