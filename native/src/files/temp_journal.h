// The record of the temporary names this process gives files, so that the ones a kill leaves
// behind can be removed later without touching anything the program did not make.
//
// A new file is made unnamed where the file system allows it (see file_ops.h); it gets a
// temporary name only for the moment before it replaces an existing one, or everywhere on
// a file system without unnamed files. Before such a name is given, the folder's path, the
// name and the file's device, inode and birth time are appended to this process's journal
// (<data folder>/temps/<pid>-<random>), which the process holds with an exclusive flock for
// its whole life. A later start (and every restore) reads the journals no live process
// holds and removes each entry's file only while that name still holds that very file (same
// device, inode and birth time) with one link: a person's file of the same name, a copy or a
// hard link is never ours.
//
// A file made under its temporary name (no unnamed files there) has no identity before it
// exists, and a kill between its making and its entry would leave it unrecorded for good.
// Its name is therefore recorded first, with the time: a name recorded so and never
// followed by the file's identity is removed only while it holds a regular file of ours,
// with one link, that came into being (birth time, else change time) no earlier than the
// record, give or take the file system's clock grain. A name that was taken already is
// withdrawn at once; were that withdrawal lost, the older file there still stays.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace pelmora {

// Opens this process's journal in `data_dir`/temps. Until it is called (and in a test that
// never calls it) temporary names are not recorded, so nothing ever removes them.
void open_temp_journal(const std::filesystem::path& data_dir);

// Records that `name` in the open folder `dir` is about to name the open file `fd` (whose
// fstat is `st`).
void journal_temp_name(int dir, const std::string& name, int fd, const struct stat& st);

// Records, before it exists, that a file is about to be made as `name` in the open folder
// `dir`; journal_temp_made gives its identity once it exists, journal_temp_withdrawn says
// the name was taken by something else and not made.
void journal_temp_ahead(int dir, const std::string& name);
void journal_temp_made(int dir, const std::string& name, int fd, const struct stat& st);
void journal_temp_withdrawn(int dir, const std::string& name);

// One recorded name is gone again (renamed over its target or removed); once none is left
// the journal is emptied.
void journal_temp_settled();

// Removes the temporary files that the journals of processes no longer running name, then
// those journals. Returns how many files it removed.
int clean_left_temps(const std::filesystem::path& data_dir);

}  // namespace pelmora
