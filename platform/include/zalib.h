/*
 * zalib.h - the device's system utility library, as the cloud service
 * library uses it: key-value files, string lists and hashes, the last-error
 * code and white-space trimming.
 *
 * This is the project's own stand-in for the device platform, so that the
 * library can be built, tested and run off the device.
 */
#ifndef ZALIB_H
#define ZALIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Last-error codes the stand-in itself sets (the cloud service library sets
 * its own 0x0D00 and 0x8100 through ZALIBErrSet). */
#define ZALIB_ERR_NONE 0x0000
#define ZALIB_ERR_BAD_PARAMETER 0x0100
#define ZALIB_ERR_OUT_OF_MEMORY 0x0200
#define ZALIB_ERR_NOT_FOUND 0x0300
#define ZALIB_ERR_IO 0x0400

/* ---- key-value files ---------------------------------------------------
 * Files of lines name="value"; an unquoted name=value is accepted on read.
 * Neither call waits for an flock(2) on the file, so both may run while the
 * caller itself holds one. */

/* Reads the value of `key` into `buf` (NUL-terminated within `size` bytes).
 * The first line of that name decides.  A value that opens a quote without
 * closing it is no value, nor is an empty unquoted value on a last line
 * without its "\n": so a file caught in the middle of an in-place rewrite
 * reads as its old or its new content, or without the key, never with a key
 * cut short (unless the key itself holds a quote, see zalib_file.c).
 * The file is opened without waiting (a FIFO never blocks the call) and must
 * be a regular file.
 * Returns a positive number when the name was found, 0 when it is absent
 * and a negative number when the file cannot be opened or read, or is no
 * regular file; on 0 or less the buffer is not touched, and the last-error
 * code tells absence (ZALIB_ERR_NOT_FOUND: no such file, or no such line)
 * from failure (any other code).  `flag` is reserved and must be 0. */
int ZALIBFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flag);

/* Sets `key` to `value`, writing the line with `line_format`, a printf
 * format that takes the name and then the value as two strings (for example
 * "%s=\"%s\"\n"); every line is written with its "\n".  Other lines are
 * kept; the first line of that name is replaced, or the line is appended.
 *
 * The file written is the one `path` names once its symbolic links are
 * followed (absolute or relative, chains of them, at most 40); the links
 * stay as they are, and a dangling link gets its target created.  Links are
 * followed as open(2) follows them, which is no defence against a link
 * another user planted: a privileged caller resolves the path itself and
 * passes a path without links (the cloud service library does).  Only a
 * regular file of the caller's effective user is written; another user's
 * file, or one that is no regular file, fails the call.  That file
 * is replaced atomically: a temporary file beside it ("<file>.tmp.XXXXXX"),
 * written, synced and renamed over it, with its mode and group (0600 for a
 * new file).  Where no rename can replace it (it is a mount point, its
 * directory takes no new file, or its group is one the caller is not in)
 * but it is writable, it is rewritten in place
 * instead (truncated, written in one write, synced; its inode, mode and
 * owner stay), for content of less than 4096 bytes; readers see the old
 * content, the new one or none of the key (see the getter).
 * Returns 0, or a negative number; a failed replacement leaves the old file
 * intact, and a failed in-place write puts the old content back as far as
 * the file takes it. */
int ZALIBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *line_format);

/* ---- string lists -------------------------------------------------------- */
typedef struct ZALIBSzList {
    int nAlloc;     /* slots allocated in pszItem */
    int nItem;      /* items in use; callers read this field directly */
    char **pszItem; /* the items, each a heap copy */
} ZALIBSzList;

/* A new empty list with room for `size` items (it grows as needed), or NULL. */
ZALIBSzList *ZALIBSzListAlloc(int size);
/* The item at `index` (0 .. nItem - 1), or NULL outside that range. */
const char *ZALIBSzListGet(const ZALIBSzList *list, int index);
/* Appends a copy of `item`; may move the list, so it takes its address. */
int ZALIBSzListAdd(ZALIBSzList **list, const char *item);
/* Releases the list and its items; NULL does nothing. */
void ZALIBSzListFree(ZALIBSzList *list);

/* ---- string hashes: string to string, enumerated in insertion order ------ */
typedef struct ZALIBSzHash ZALIBSzHash;

/* A new empty hash with room for `size` entries (it grows as needed), or NULL. */
ZALIBSzHash *ZALIBSzHashAlloc(int size);
/* Sets `key` to a copy of `value`, replacing an earlier value.  Growing may
 * move the hash, so the caller passes the address of its pointer and reads
 * it again afterwards.  Returns 0, or negative (out of memory, bad argument). */
int ZALIBSzHashSetValue(ZALIBSzHash **hash, const char *key, const char *value);
/* The value stored under `key`, or NULL when the key is absent. */
const char *ZALIBSzHashGetValue(const ZALIBSzHash *hash, const char *key);
/* Appends every key of the hash, once each and in insertion order, to the
 * list at *list (which may be moved).  Returns the number of keys, or 0 or
 * less when the hash is empty or the call failed (the last-error code says
 * which). */
int ZALIBSzHashEnumKey(const ZALIBSzHash *hash, ZALIBSzList **list);
/* Releases the hash and its copies; NULL does nothing. */
void ZALIBSzHashFree(ZALIBSzHash *hash);

/* ---- last-error code: one per thread ------------------------------------- */
void ZALIBErrSet(int code);
int ZALIBErrGet(void);

/* ---- trimming ------------------------------------------------------------
 * Removes leading and trailing white space (space, \t, \n, \v, \f, \r) in
 * place; the string keeps its address.  `flag` is reserved and must be 0.
 * Returns `str`. */
char *ZALIBStrTrimSpace(char *str, int flag);

#ifdef __cplusplus
}
#endif

#endif /* ZALIB_H */
