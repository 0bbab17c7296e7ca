#pragma once
// The head of a file: its first bytes, which tell apart most files of one size without
// reading them whole. A fast hash of them, never taken as proof of equal bytes: files whose
// heads hash alike are compared or hashed whole.

#include <cstddef>
#include <cstdint>

// How much of a file's start tells apart files of one size that more than two files have.
inline constexpr size_t headSize = 4096;
// A hash of a file's head (at most headSize of its first bytes).
uint64_t headHash(const uint8_t* data, size_t size);
// The same hash computed without vector instructions, as on machines that lack them.
uint64_t headHashPortable(const uint8_t* data, size_t size);
