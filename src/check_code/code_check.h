/* The instructor code's check, shared by kelm and by its setgid helper kelm-check-code. It is C and
 * needs libc and libxcrypt only, so that the helper loads nothing else. */
#ifndef KELM_CODE_CHECK_H
#define KELM_CODE_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The hash of the documented default code, which applies while no code file exists. */
#define KELM_DEFAULT_CODE_HASH "$y$j9T$dFlT4f.uxvljYcU8Jw63Y.$3CC.kt54qgZCNjnKn/7JvlCmOhVey.e25GmoMAeLMq9"

enum {
    KELM_MAX_CODE_BYTES = 255,   /* the longest code that set-code stores (code page 866 bytes) */
    KELM_MAX_CONFIG_BYTES = 512, /* the longest code file that is read */
    KELM_MAX_PROBLEM = 256       /* the room for a reason, with its final NUL */
};

/* Why a check could not be made when no hash could be computed. */
#define KELM_NO_HASH_COMPUTED \
    "the instructor code could not be checked: its hash could not be computed (not enough memory for " \
    "it, or the stored hash is damaged)"

/* The helper's answers, as its exit status. */
enum {
    KELM_CHECK_ACCEPTED = 0,   /* the code is the instructor's */
    KELM_CHECK_WRONG = 1,      /* it is not (answered about 2 seconds after the check) */
    KELM_CHECK_UNCHECKED = 2,  /* it could not be checked: the reason on standard error */
    KELM_CHECK_BAD_REQUEST = 3 /* arguments, or an input that is not one code and a line feed */
};

/* The request on the helper's standard input: the code's bytes and one line feed after them, nothing
 * else. Returns the length of the code, or -1 when the input is no such request (no line feed at its
 * end, a line feed or a NUL inside, a code longer than KELM_MAX_CODE_BYTES). */
long kelm_code_request(const char* input, size_t size);

/* The hash in a code file's text: one hash on the first line, blanks around it and empty lines after
 * it allowed. Returns its length and its offset in *begin; 0 when the text holds no hash. */
size_t kelm_config_hash(const char* text, size_t size, size_t* begin);

/* Reads the code file at `path` (not following a symbolic link, not blocking): the default hash when
 * it does not exist, else the hash it holds. Returns 1 with the hash in `hash` (NUL-ended), or 0 with
 * the reason in `problem` ("cannot read PATH: …", "PATH is not a regular file", "PATH is longer than
 * 512 bytes", "PATH holds no code hash"). */
int kelm_load_code_hash(const char* path, char hash[KELM_MAX_CONFIG_BYTES + 1],
                        char problem[KELM_MAX_PROBLEM]);

/* Checks a code (NUL-ended) against a hash: KELM_CHECK_ACCEPTED, KELM_CHECK_WRONG, or
 * KELM_CHECK_UNCHECKED when no hash could be computed: yescrypt did not get its memory (libxcrypt
 * tells that failure from a damaged stored hash by nothing), or the stored hash is damaged. */
int kelm_check_hash(const char* code, const char* hash);

#ifdef __cplusplus
}
#endif

#endif
