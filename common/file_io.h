// The two loops every file of the suite is read and written with: a read() or
// write() may move fewer bytes than asked, and a signal may cut it short.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tamb {

// Reads until `size` bytes or end of file: the bytes read, or -1 on a read error.
ssize_t read_up_to(int fd, void* buffer, size_t size);

// Writes all of `size` bytes; false (with errno) when the file takes fewer.
bool write_all(int fd, const void* data, size_t size);

}  // namespace tamb
