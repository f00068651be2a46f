// The look command: the smallest file that looks like the input, in one
// format or the best of several.
#pragma once

// tarvel look IN OUT [--level high|medium|low] [--distance D] [--formats LIST] [-j N] [--json]:
// argv[0] is "look". Returns the exit status.
int look_main(int argc, char **argv);
