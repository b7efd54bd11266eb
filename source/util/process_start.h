// What every program of voxsurf does before anything else.
#pragma once

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that
// no file the process opens later takes its number and receives its messages
// or its input; and ignores SIGXFSZ, so that a file size limit fails the write
// that passes it (EFBIG, "File too large") instead of killing the process
// with its partial files left behind.
void start_process();
