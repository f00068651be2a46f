// Reading an input whole and putting an output at its path whole.
#ifndef TARVEL_CORE_IO_H
#define TARVEL_CORE_IO_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

struct codec;

// An input held in memory, its format recognised from its leading bytes.
// data points into owned (a file read whole) or into the caller's block.
struct input_file {
    byte_ptr owned;
    const unsigned char *data = nullptr;
    int64_t size = 0;
    const codec *format = nullptr;
};

// Reads input_path whole and recognises its format. 1, or 0 after recording
// why ("cannot read <path> (<reason>)", "unsupported image format: <path>").
int read_input(const char *input_path, input_file *in);
// The same for bytes the caller holds (not copied). name labels the texts.
int take_input(const char *name, const void *data, size_t size, input_file *in);

// Puts size bytes at output_path whole or not at all: through a temporary
// file in the same directory, renamed over the path once complete. A file
// replaced keeps its mode, its owner where the process may set it, and a
// symbolic link at the path keeps pointing at it. Returns size, or -1
// after recording why (whatever stood at the path is then as it was).
int64_t write_output(const char *output_path, const unsigned char *data, size_t size);
// The process id a temporary file's name carries (.tarvel-<pid>-..., as
// write_output and the command name theirs), 0 for any other name.
long temp_writer(const char *name);
// Removes from dir the temporary files whose writer is gone: regular files
// of this user named .tarvel-<pid>-... for a pid no process has. Returns
// how many; a directory that cannot be read gives 0.
int remove_stale_temps(const char *dir);
// True when both paths name one existing file (device and inode).
bool same_file(const char *a, const char *b);

#endif
