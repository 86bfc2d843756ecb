/* api_key_caller OP [THREADS]: calls one key operation from THREADS threads
 * at once (default 1) and prints one line per call: "rc=N key=KEY".
 * OP: get, get-register, validate, register.  Used by the tests that need
 * real processes: many services at once, a holder that is killed.
 * SIGUSR1 is caught without SA_RESTART, so a test can interrupt the
 * library's waits with it.  With ZAVO_CALLER_MAIN_EXITS set, the main thread
 * ends (pthread_exit) once the others are started, as some services' do. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zavocloudservice.h"

static const char *op;
static pthread_barrier_t start;

static void ignore(int sig)
{
    (void)sig;
}

static void *call(void *arg)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    int rc;
    (void)arg;
    pthread_barrier_wait(&start);
    if (strcmp(op, "get") == 0)
        rc = ZAVOCloudServiceGetApiKey(key, 0);
    else if (strcmp(op, "get-register") == 0)
        rc = ZAVOCloudServiceGetApiKey(key, 1);
    else if (strcmp(op, "validate") == 0)
        rc = ZAVOCloudServiceValidateApiKey(key);
    else
        rc = ZAVOCloudServiceRegisterApiKey(key);
    flockfile(stdout);
    printf("rc=%d key=%s\n", rc, key);
    fflush(stdout);
    funlockfile(stdout);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: api_key_caller get|get-register|validate|register [THREADS]\n");
        return 2;
    }
    op = argv[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ignore;
    sigaction(SIGUSR1, &sa, NULL);
    int n = argc > 2 ? atoi(argv[2]) : 1;
    if (n < 1 || n > 256)
        return 2;
    pthread_t threads[256];
    pthread_barrier_init(&start, NULL, (unsigned)n);
    for (int i = 0; i < n; i++)
        pthread_create(&threads[i], NULL, call, NULL);
    if (getenv("ZAVO_CALLER_MAIN_EXITS") != NULL)
        pthread_exit(NULL);
    for (int i = 0; i < n; i++)
        pthread_join(threads[i], NULL);
    return 0;
}
