/* kelm-check-code: the one part of an installation of kelm that may read the instructor code's hash
 * (installed setgid kelm; /etc/kelm/override-code is root:kelm 0640). It reads one code on its standard
 * input, checks it against the hash and answers by its exit status (code_check.h): 0 accepted, 1 wrong,
 * 2 could not be checked, 3 a request it does not take. The reason of 2 and 3 is one line on standard
 * error.
 *
 * Guessing is slowed for each user alone: a wrong code is answered 2 seconds after its check, and
 * the next check of the same user starts no sooner than that, however many of these run at once or
 * are killed early. The time is kept in a file per user (its real uid) in a folder that only this
 * program's group may enter, taken under an exclusive lock while it is read and written; every user's
 * checks wait on his own file only. Wrong codes are logged (authpriv) with the user's name. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "check_code/code_check.h"

#ifndef KELM_CODE_FILE
#define KELM_CODE_FILE "/etc/kelm/override-code"
#endif
#ifndef KELM_ATTEMPTS_DIR
#define KELM_ATTEMPTS_DIR "/var/lib/kelm/attempts"
#endif

static const int64_t kDelayNs = 2000000000; /* after a wrong code, per user */

static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("kelm-check-code: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void sleep_until(int64_t when) {
    const struct timespec t = {.tv_sec = when / 1000000000, .tv_nsec = when % 1000000000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, NULL) == EINTR) {
    }
}

/* The user's file of attempts, opened and locked; -1 with the reason said. */
static int lock_attempts(uid_t uid) {
    const int dir = open(KELM_ATTEMPTS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        say("the instructor code could not be checked: cannot open %s: %m", KELM_ATTEMPTS_DIR);
        return -1;
    }
    char name[32];
    snprintf(name, sizeof name, "%u", (unsigned)uid);
    const int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    close(dir);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1) {
        say("the instructor code could not be checked: cannot use %s/%s", KELM_ATTEMPTS_DIR, name);
        if (fd >= 0) close(fd);
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        say("the instructor code could not be checked: cannot lock %s/%s: %m", KELM_ATTEMPTS_DIR, name);
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv) {
    (void)argv;
    /* Nothing of the caller's environment is used, and nothing of it reaches what this loads. */
    clearenv();
    umask(077);
    /* Standard input, output and error open, so that no file of ours can take their numbers; no
     * other descriptor of the caller's kept. */
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return KELM_CHECK_BAD_REQUEST;
    closefrom(3);
    if (argc != 1) {
        say("takes no arguments: it reads one code and a line feed on its standard input");
        return KELM_CHECK_BAD_REQUEST;
    }

    /* The request: one code and a line feed, read to its end before anything is locked. */
    char input[KELM_MAX_CODE_BYTES + 2];
    size_t size = 0;
    while (size < sizeof input) {
        const ssize_t n = read(STDIN_FILENO, input + size, sizeof input - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say("cannot read its standard input: %m");
            return KELM_CHECK_BAD_REQUEST;
        }
        if (n == 0) break;
        size += (size_t)n;
    }
    const long length = kelm_code_request(input, size);
    if (length < 0) {
        explicit_bzero(input, sizeof input);
        say("takes one code of at most %d bytes and a line feed on its standard input", KELM_MAX_CODE_BYTES);
        return KELM_CHECK_BAD_REQUEST;
    }
    input[length] = '\0';

    const uid_t uid = getuid();
    const int attempts = lock_attempts(uid);
    if (attempts < 0) {
        explicit_bzero(input, sizeof input);
        return KELM_CHECK_UNCHECKED;
    }
    /* Not before the time that the last wrong code of this user set (at most 2 seconds from now,
     * whatever the clock did), and the next check not before 2 seconds from its start: a check
     * killed before its answer cannot shorten the delay. */
    int64_t not_before = 0;
    if (pread(attempts, &not_before, sizeof not_before, 0) != (ssize_t)sizeof not_before) not_before = 0;
    int64_t now = now_ns();
    if (not_before > now) sleep_until(not_before < now + kDelayNs ? not_before : now + kDelayNs);
    now = now_ns();
    const int64_t answer_at = now + kDelayNs;
    if (pwrite(attempts, &answer_at, sizeof answer_at, 0) != (ssize_t)sizeof answer_at) {
        explicit_bzero(input, sizeof input);
        say("the instructor code could not be checked: cannot write %s: %m", KELM_ATTEMPTS_DIR);
        return KELM_CHECK_UNCHECKED;
    }

    char hash[KELM_MAX_CONFIG_BYTES + 1];
    char problem[KELM_MAX_PROBLEM];
    if (!kelm_load_code_hash(KELM_CODE_FILE, hash, problem)) {
        explicit_bzero(input, sizeof input);
        say("every instructor code is refused: %s", problem);
        return KELM_CHECK_UNCHECKED;
    }
    const int verdict = kelm_check_hash(input, hash);
    explicit_bzero(input, sizeof input);
    explicit_bzero(hash, sizeof hash);

    if (verdict == KELM_CHECK_ACCEPTED) {
        const int64_t none = 0;
        if (pwrite(attempts, &none, sizeof none, 0) != (ssize_t)sizeof none) {
            /* The next check waits its 2 seconds. */
        }
        return KELM_CHECK_ACCEPTED;
    }
    const struct passwd* pw = getpwuid(uid);
    openlog("kelm-check-code", LOG_PID, LOG_AUTHPRIV);
    if (verdict == KELM_CHECK_UNCHECKED) {
        syslog(LOG_WARNING, "the instructor code of %s (uid %u) could not be checked",
               pw != NULL ? pw->pw_name : "?", (unsigned)uid);
        say("%s", KELM_NO_HASH_COMPUTED);
        return KELM_CHECK_UNCHECKED;
    }
    syslog(LOG_NOTICE, "wrong instructor code from %s (uid %u)", pw != NULL ? pw->pw_name : "?",
           (unsigned)uid);
    sleep_until(answer_at);
    return KELM_CHECK_WRONG;
}
