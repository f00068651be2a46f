// Reading an input whole and recognising its format from its leading bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/io.h"

namespace {

// Closes a file descriptor on scope exit.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

int read_failed(const char *input_path, int err) {
    char buf[128];
    return set_err("cannot read %s (%s)", input_path, strerror_r(err, buf, sizeof buf)), 0;
}

// Recognises the format of bytes already held.
int recognise(const char *name, const unsigned char *data, int64_t size, input_file *in) {
    const codec *c = size >= 2 ? codec_sniff(data, size) : nullptr;
    if (!c) return set_err("unsupported image format: %s", name), 0;
    in->data = data;
    in->size = size;
    in->format = c;
    return 1;
}

} // namespace

// The file is opened once: its size comes from that open, so a file that
// changes meanwhile cannot give two answers (one that shrinks while it is
// read is refused). Anything that is not a regular file is refused: opening
// a FIFO would block the host, and directories and devices hold no image;
// the open is non-blocking so that the refusal itself cannot block.
int read_input(const char *input_path, input_file *in) {
    int fd = open(input_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return read_failed(input_path, errno);
    fd_guard guard{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return read_failed(input_path, errno);
    if (S_ISDIR(st.st_mode)) return read_failed(input_path, EISDIR);
    if (!S_ISREG(st.st_mode)) return set_err("cannot read %s (not a regular file)", input_path), 0;
    int64_t size = (int64_t)st.st_size;
    if (size <= 0) return set_err("cannot read %s (empty file)", input_path), 0;
    // The decoders take a signed 32-bit length: a file of 2 GiB or more is
    // refused before a byte of it is read.
    if (size > INT_MAX) return set_err("cannot read %s (file of 2 GiB or more)", input_path), 0;

    byte_ptr data((unsigned char *)malloc((size_t)size));
    if (!data) return read_failed(input_path, ENOMEM);
    int64_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data.get() + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(input_path, errno);
        if (n == 0) break;
        got += n;
    }
    if (got != size) return set_err("cannot read %s (the file shrank while it was read)", input_path), 0;
    if (!recognise(input_path, data.get(), size, in)) return 0;
    in->owned = std::move(data);
    return 1;
}

int take_input(const char *name, const void *data, size_t size, input_file *in) {
    if (size == 0) return set_err("cannot read %s (empty file)", name), 0;
    if (size > INT_MAX) return set_err("cannot read %s (file of 2 GiB or more)", name), 0;
    return recognise(name, (const unsigned char *)data, (int64_t)size, in);
}
