// File access for the builder: read-only mappings of the inputs, temporary
// files, and sparse-aware copies, over the platform's file services.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// A read-only mapping of a whole file; data is null for an empty file.
using FileView = platform::Mapping;
using FileHandle = platform::FileHandle;
inline constexpr FileHandle kNoFile = platform::kNoFile;

bool openView(const std::string& path, FileView* view, std::string* error);
void closeView(FileView* view);
// Drops the mapped pages of [offset, offset + length) from the process; they
// come back from the page cache when touched again. Keeps resident memory
// bounded while very large inputs are scanned.
void releaseView(const FileView& view, uint64_t offset, uint64_t length);
// Asks for large pages behind a table not yet written that is used in no
// order (a suffix array, a block index); only a hint.
void adviseLargePages(void* data, uint64_t length);

// The directory part of path ("." when it has none).
std::string directoryOf(const std::string& path);

// Creates an empty file in directory with a unique name made from stem;
// returns it open for reading and writing, or kNoFile with error set.
FileHandle createTempFile(const std::string& directory,
                          const std::string& stem, std::string* path,
                          std::string* error);
// Closes a temporary file and removes it.
void discardTempFile(FileHandle file, const std::string& path);

// Copies the whole source to the start of out, leaving holes where the
// source holds whole pieces of zeros.
bool copyToFile(const FileView& source, FileHandle out, std::string* error);

bool preadAll(FileHandle file, uint8_t* buffer, uint64_t count,
              uint64_t offset);
bool pwriteAll(FileHandle file, const uint8_t* buffer, uint64_t count,
               uint64_t offset);

// True when the two paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);
bool isReadableFile(const std::string& path, std::string* error);
