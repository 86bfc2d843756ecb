/* String lists, string hashes, the last-error code and trimming. */
#include "zalib.h"

#include <stdlib.h>
#include <string.h>

/* ---- last-error code ------------------------------------------------------ */

static _Thread_local int last_error;

/* Stores the code for the calling thread alone, so a failure in one thread never overwrites
   another's. The functions below leave it untouched when they succeed with data, so it means
   something only right after a call that signalled a problem. */
void ZALIBErrSet(int code)
{
    last_error = code;
}
int ZALIBErrGet(void)
{
    return last_error;
}

/* ---- lists --------------------------------------------------------------- */

ZALIBSzList *ZALIBSzListAlloc(int size)
{
    /* Growth doubles nAlloc, and a capacity of 0 would stay 0 however often it doubled, so at
       least one slot is allocated. */
    if (size < 1)
        size = 1;
    ZALIBSzList *list = malloc(sizeof(*list));
    char **items = malloc((size_t)size * sizeof(char *));
    /* Both results are tested together; free accepts NULL, so whichever allocation succeeded is
       released without separate cases. */
    if (list == NULL || items == NULL) {
        free(list);
        free(items);
        ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    list->pszItem = items;
    list->nAlloc = size;
    list->nItem = 0;
    return list;
}

/* The returned string still belongs to the list and dies with it. A bad index yields NULL without
   setting the error code. */
const char *ZALIBSzListGet(const ZALIBSzList *list, int index)
{
    if (list == NULL || index < 0 || index >= list->nItem)
        return NULL;
    return list->pszItem[index];
}

/* Appends a private copy, so the caller keeps ownership of item. Only the item array can move
   here; *plist itself never changes. */
int ZALIBSzListAdd(ZALIBSzList **plist, const char *item)
{
    if (plist == NULL || *plist == NULL || item == NULL) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    ZALIBSzList *list = *plist;
    char *copy = strdup(item);
    if (copy == NULL) {
        ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    /* With nAlloc and nItem both 2, the array grows to 4 and the new string lands at index 2. A
       failed realloc leaves the old array valid, so the list keeps its contents and only the copy
       is dropped. */
    if (list->nItem == list->nAlloc) {
        int grown = list->nAlloc * 2;
        char **p = realloc(list->pszItem, (size_t)grown * sizeof(char *));
        if (p == NULL) {
            free(copy);
            ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        list->pszItem = p;
        list->nAlloc = grown;
    }
    list->pszItem[list->nItem++] = copy;
    return 0;
}

void ZALIBSzListFree(ZALIBSzList *list)
{
    if (list == NULL)
        return;
    for (int i = 0; i < list->nItem; i++)
        free(list->pszItem[i]);
    free(list->pszItem);
    free(list);
}

/* ---- hashes ---------------------------------------------------------------
 * The hashes this platform passes around hold a handful of form fields, so an
 * array kept in insertion order is both the simplest and the fastest form;
 * the insertion order is what the form body is built in. */

typedef struct {
    char *key;
    char *value;
} HashEntry;

/* Header and entries share one block, so growing can move the whole hash; that is why the setter
   takes a pointer to the caller's pointer. */
struct ZALIBSzHash {
    int nAlloc;
    int nUsed;
    HashEntry entry[];
};

ZALIBSzHash *ZALIBSzHashAlloc(int size)
{
    if (size < 1)
        size = 1;
    ZALIBSzHash *hash = malloc(sizeof(*hash) + (size_t)size * sizeof(HashEntry));
    if (hash == NULL) {
        ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    hash->nAlloc = size;
    hash->nUsed = 0;
    return hash;
}

/* Linear, case-sensitive search. The cast drops const so that the setter can replace the value in
   place. */
static HashEntry *find_entry(const ZALIBSzHash *hash, const char *key)
{
    for (int i = 0; i < hash->nUsed; i++)
        if (strcmp(hash->entry[i].key, key) == 0)
            return (HashEntry *)&hash->entry[i];
    return NULL;
}

int ZALIBSzHashSetValue(ZALIBSzHash **phash, const char *key, const char *value)
{
    if (phash == NULL || *phash == NULL || key == NULL || value == NULL) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    ZALIBSzHash *hash = *phash;
    /* Copied before the old value is freed, so a failed copy leaves the entry intact and value may
       even be the string currently stored under this key. */
    char *vcopy = strdup(value);
    if (vcopy == NULL) {
        ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    HashEntry *e = find_entry(hash, key);
    /* An existing key keeps its position and its own copy; only the value changes. */
    if (e != NULL) {
        free(e->value);
        e->value = vcopy;
        return 0;
    }
    char *kcopy = strdup(key);
    if (kcopy == NULL) {
        free(vcopy);
        ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (hash->nUsed == hash->nAlloc) {
        int grown = hash->nAlloc * 2;
        /* On failure *phash still points to the intact old block. On success it is updated at
           once, and any other saved copy of the old pointer must no longer be used. */
        ZALIBSzHash *p = realloc(hash, sizeof(*hash) + (size_t)grown * sizeof(HashEntry));
        if (p == NULL) {
            free(kcopy);
            free(vcopy);
            ZALIBErrSet(ZALIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        p->nAlloc = grown;
        *phash = hash = p;
    }
    hash->entry[hash->nUsed].key = kcopy;
    hash->entry[hash->nUsed].value = vcopy;
    hash->nUsed++;
    return 0;
}

/* The result is borrowed: it stays valid until this key is set again or the hash is freed. */
const char *ZALIBSzHashGetValue(const ZALIBSzHash *hash, const char *key)
{
    if (hash == NULL || key == NULL)
        return NULL;
    const HashEntry *e = find_entry(hash, key);
    return e ? e->value : NULL;
}

/* Appends copies of the keys in insertion order after whatever the list already holds, and returns
   the number of keys, not the list's length. An empty hash gives 0 with a not-found code; a
   failure midway returns -1 and leaves the keys added so far. */
int ZALIBSzHashEnumKey(const ZALIBSzHash *hash, ZALIBSzList **plist)
{
    if (hash == NULL || plist == NULL || *plist == NULL) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (hash->nUsed == 0) {
        ZALIBErrSet(ZALIB_ERR_NOT_FOUND);
        return 0;
    }
    for (int i = 0; i < hash->nUsed; i++)
        if (ZALIBSzListAdd(plist, hash->entry[i].key) != 0)
            return -1;
    return hash->nUsed;
}

void ZALIBSzHashFree(ZALIBSzHash *hash)
{
    if (hash == NULL)
        return;
    for (int i = 0; i < hash->nUsed; i++) {
        free(hash->entry[i].key);
        free(hash->entry[i].value);
    }
    free(hash);
}

/* ---- trimming ------------------------------------------------------------ */

static int is_space(char c)
{
    /* The terminator is not in this set, which is what stops the forward scan on an all-blank
       string. */
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *ZALIBStrTrimSpace(char *str, int flag)
{
    (void)flag;
    if (str == NULL)
        return NULL;
    char *start = str;
    while (is_space(*start))
        start++;
    size_t len = strlen(start);
    while (len > 0 && is_space(start[len - 1]))
        len--;
    /* Source and destination overlap, hence memmove. For "  ab " start is 2 bytes in and len is 2,
       so "ab" moves to the front and str[2] ends it. The caller's own pointer is returned, not the
       shifted one. */
    memmove(str, start, len);
    str[len] = '\0';
    return str;
}
