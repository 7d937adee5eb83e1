/* The instructor code's check: reading the code file and comparing a code with its hash. */
#define _GNU_SOURCE
#include "check_code/code_check.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* An empty code is a valid request: a lone line feed gives 0, and "ab" with its line feed (size 3)
   gives 2. Refusing a NUL matters because the code is later hashed as a C string, which would end
   there. */
long kelm_code_request(const char* input, size_t size) {
    if (size == 0 || input[size - 1] != '\n' || size - 1 > KELM_MAX_CODE_BYTES) return -1;
    for (size_t i = 0; i + 1 < size; ++i)
        if (input[i] == '\n' || input[i] == '\0') return -1;
    return (long)(size - 1);
}

static int blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

size_t kelm_config_hash(const char* text, size_t size, size_t* begin) {
    size_t b = 0;
    while (b < size && blank(text[b]) && text[b] != '\n') ++b;
    /* The hash is a run of printable ASCII without blanks. With two spaces, "$y$x" and a line
       feed, b is 2, e is 6 and the length is 4. */
    size_t e = b;
    while (e < size && (unsigned char)text[e] > ' ' && (unsigned char)text[e] < 127) ++e;
    for (size_t i = e; i < size; ++i)
        if (!blank(text[i])) return 0;
    *begin = b;
    return e - b;
}

int kelm_load_code_hash(const char* path, char hash[KELM_MAX_CONFIG_BYTES + 1],
                        char problem[KELM_MAX_PROBLEM]) {
    /* Not following a symbolic link, not waiting on a FIFO or a device, not handed to a child. */
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        /* The default stands in for a missing file only; a file that exists but cannot be opened
           is an error. */
        if (errno == ENOENT) { /* no code file: the documented default */
            strcpy(hash, KELM_DEFAULT_CODE_HASH);
            return 1;
        }
        snprintf(problem, KELM_MAX_PROBLEM, "cannot read %s: %s", path, strerror(errno));
        return 0;
    }
    /* The extra byte tells a file of exactly 512 bytes from a longer one: reading 513 bytes means
       too long, without reading the rest. */
    char text[KELM_MAX_CONFIG_BYTES + 1];
    size_t size = 0;
    struct stat st;
    int ok = 1;
    if (fstat(fd, &st) != 0) {
        snprintf(problem, KELM_MAX_PROBLEM, "cannot examine %s: %s", path, strerror(errno));
        ok = 0;
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(problem, KELM_MAX_PROBLEM, "%s is not a regular file", path);
        ok = 0;
    }
    while (ok && size < sizeof text) {
        const ssize_t n = read(fd, text + size, sizeof text - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            snprintf(problem, KELM_MAX_PROBLEM, "cannot read %s: %s", path, strerror(errno));
            ok = 0;
        }
        if (n <= 0) break;
        size += (size_t)n;
    }
    close(fd);
    size_t begin = 0, length = 0;
    if (ok && size > KELM_MAX_CONFIG_BYTES) {
        snprintf(problem, KELM_MAX_PROBLEM, "%s is longer than %d bytes", path, KELM_MAX_CONFIG_BYTES);
        ok = 0;
    } else if (ok && (length = kelm_config_hash(text, size, &begin)) == 0) {
        snprintf(problem, KELM_MAX_PROBLEM, "%s holds no code hash", path);
        ok = 0;
    }
    if (ok) {
        /* The length is at most KELM_MAX_CONFIG_BYTES here, so the final NUL still fits. */
        memcpy(hash, text + begin, length);
        hash[length] = '\0';
    }
    explicit_bzero(text, sizeof text);
    return ok;
}

int kelm_check_hash(const char* code, const char* hash) {
    /* The structure is too large to put on the stack lightly, and crypt_rn needs it zeroed before
       its first use. */
    struct crypt_data* data = calloc(1, sizeof *data);
    if (data == NULL) {
        errno = ENOMEM;
        return KELM_CHECK_UNCHECKED;
    }
    /* The stored hash also serves as the setting, so its method, cost and salt are reused. The
       result lies inside data and must be compared before data is wiped. */
    const char* h = crypt_rn(code, hash, data, (int)sizeof *data);
    int verdict = KELM_CHECK_UNCHECKED; /* no hash computed: no memory, or a damaged stored hash */
    if (h != NULL && h[0] != '*') {
        /* Compared in constant time. */
        const size_t n = strlen(hash);
        /* A length difference already sets diff; each differing byte then adds bits that later
           equal bytes cannot clear. The loop also stops at the end of h when it is the shorter
           string. */
        unsigned char diff = strlen(h) != n;
        for (size_t i = 0; i < n && h[i] != '\0'; ++i) diff |= (unsigned char)(h[i] ^ hash[i]);
        verdict = diff == 0 ? KELM_CHECK_ACCEPTED : KELM_CHECK_WRONG;
    }
    explicit_bzero(data, sizeof *data);
    free(data);
    return verdict;
}
