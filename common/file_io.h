// The suite's file layer: every open, read, write, sync, rename and removal of
// the files it shares, each returning a FileStatus. The open rules live here
// once, for a shared directory in which other users may plant links and special
// files:
// - files the suite only reads (configuration, drop file, display files,
//   config.ra) may be links a sysop made, but are opened without blocking and
//   refused unless they are regular files;
// - the reservation file, which every door writes, is never used through a link;
// - files the suite appends to or updates are never opened through a link and
//   must be regular files;
// - files the suite creates are made new (O_EXCL, no link followed) after a
//   stale one is removed, or written whole through a temporary file that is
//   synced and renamed into place.
// A write is complete when its status is ok: short writes are continued, and a
// file is only as durable as its last successful sync. Every call goes through
// the Files given to the open (files.h); a handle keeps it for its reads,
// writes, syncs and close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_status.h"
#include "common/files.h"

namespace tamb {

// An open file with the path it was opened by, for the messages. Write paths end
// with close() and check it; the destructor closes quietly, which is only right
// for a file that was only read or whose failure is already being reported.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The Files it was opened through.
  Files& files() const { return *files_; }
  const std::string& path() const { return path_; }
  // The size fstat saw when the file was opened.
  off_t size_at_open() const { return size_; }

  FileStatus close();
  // Hands the descriptor over (the caller closes it); -1 when none.
  int release();

 private:
  friend FileStatus open_checked(Files&, const std::string&, int, mode_t, FileHandle&);
  void discard();
  Files* files_ = &posix_files();
  int fd_ = -1;
  off_t size_ = 0;
  std::string path_;
};

// A file only read: links followed, refused unless a regular file. A link is
// followed only when it is ours, root's, or made by the owner of the file it
// leads to, or when that file is one everyone may read: in a directory other
// users may write, a link of theirs to a file they may not read must not show it
// (on the sysop's terminal, to a caller).
FileStatus open_for_reading(Files& files, const std::string& path, FileHandle& file);
// A file of the suite's own only read (a bank file): never through a link,
// regular only.
FileStatus open_own_for_reading(Files& files, const std::string& path, FileHandle& file);
// A file changed in place that the suite does not own (exitinfo.bbs, users.bbs,
// the reservation file for an append): read and write, no link, regular only.
FileStatus open_for_update(Files& files, const std::string& path, FileHandle& file);
// The reservation file, shared by the nodes and written by every door, a regular
// file only, never created. Read (a lookup, a listing) as every file only read
// is, through a link the sysop made (open_for_reading's rule), so that a linked
// file is still enforced. Written (an append: read and write, appending; the
// source of a rewrite, which renames a new file into the name's place) never
// through a link: one is refused with a message that says to share the
// directory.
FileStatus open_reservation_for_reading(Files& files, const std::string& path, FileHandle& file);
FileStatus open_reservation_for_rewrite(Files& files, const std::string& path, FileHandle& file);
FileStatus open_reservation_for_append(Files& files, const std::string& path, FileHandle& file);
// The activity log, only ever appended to: created when missing, never through a
// link, regular only.
FileStatus open_log(Files& files, const std::string& path, FileHandle& file);
// A file of the suite's own that must not exist yet (a new reservation file).
FileStatus create_new(Files& files, const std::string& path, mode_t mode, FileHandle& file);
// A temporary file: a stale one (or a link planted in its place) is removed
// first, then the file is made new.
FileStatus create_fresh(Files& files, const std::string& path, mode_t mode, FileHandle& file);

// Reads until `size` bytes or the end of the file; `got` is what was read.
FileStatus read_fully(const FileHandle& file, void* buffer, size_t size, size_t& got);
FileStatus pread_fully(const FileHandle& file, void* buffer, size_t size, off_t offset,
                       size_t& got);
// Writes all of `size` bytes, continuing short writes.
FileStatus write_fully(const FileHandle& file, const void* data, size_t size);
FileStatus pwrite_fully(const FileHandle& file, const void* data, size_t size, off_t offset);
FileStatus sync_file(const FileHandle& file);  // fsync
FileStatus sync_data(const FileHandle& file);  // fdatasync
FileStatus truncate_file(const FileHandle& file, off_t size);

FileStatus rename_file(Files& files, const std::string& from, const std::string& to);
// Removes the file; one that is not there is fine.
FileStatus remove_if_present(Files& files, const std::string& path);
// Makes a rename or removal in the directory of `path` durable.
FileStatus sync_directory_of(Files& files, const std::string& path);
// The directory part of a path, with its slash; empty for the current directory.
std::string directory_of(const std::string& path);

// Replaces `path` with `bytes` through `temp`: written whole, synced, renamed
// over `path`, directory synced. The file keeps the mode it had (else `mode`).
// On a failure before the rename the old file is untouched and the temporary
// file removed.
FileStatus replace_file(Files& files, const std::string& path, const std::string& temp,
                        std::string_view bytes, mode_t mode);

// Reads until `size` bytes or end of file: the bytes read, or -1 on a read error.
// For a descriptor handed over by a FileHandle (the door kit's drop files).
ssize_t read_up_to(Files& files, int fd, void* buffer, size_t size);

}  // namespace tamb
