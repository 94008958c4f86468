// A switch that makes a chosen heap allocation fail, for tests only.
//
// Linking fail_alloc.cpp into a test executable replaces malloc, calloc,
// realloc and the operator new family for the whole process (the library's
// objects included); each forwards to the allocator that would otherwise
// have served it (the C library's, or a sanitizer's, so that LeakSanitizer
// still sees every block). While armed, allocations are counted on every
// thread, and the chosen one returns null (operator new: throws
// std::bad_alloc) with errno ENOMEM. A sanitizer runtime's own allocations,
// and those of the C library calls it wraps, are neither counted nor failed.
//
// A process arms only itself, but the count and the record of the failed
// allocation live in memory shared with forked children: a parent can fork,
// let the child arm and run (and perhaps crash), and read afterwards whether
// the failure fired and where.
#pragma once

#include <string>

namespace zandle_fault {

enum class Failure {
  kOnce,       // only allocation n fails
  kFromThenOn  // allocation n and every later one fail until disarm()
};

// Starts counting from zero; allocation n (1 for the next one) fails.
void arm(long n, Failure how = Failure::kOnce);
// Stops counting and failing. Returns the number of allocations counted.
long disarm();
// Whether the chosen allocation was reached since the last arm().
bool fired();
// The call stack of the first allocation made to fail since the last arm(),
// symbolized (with addr2line when it is installed), one frame a line, from
// the caller of the allocation function outwards.
std::string failed_stack();
// A key for that stack's innermost `frames` frames, to tell sites apart.
unsigned long failed_stack_key(int frames);

}  // namespace zandle_fault
