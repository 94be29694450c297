// What every fuzz target shares: a reader that turns the fuzzer's bytes into
// values, and the check that stops the run when an invariant fails. The
// harnesses are built as libFuzzer binaries (fuzz preset) and, with
// replay_main.cpp, as programs that run the committed corpus through the
// same code in every test build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

/// Stops the run with a message when `cond` fails: libFuzzer reports the
/// abort as a crash and keeps the input; the replay fails its test.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fputc('\n', stderr);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

/// The fuzzer's bytes, taken from the front. Past the end every read gives
/// zero bytes, so that any input decodes to something.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return size_ == 0; }
  size_t Left() const { return size_; }

  /// The next sizeof(T) bytes as a T of the same bits (zeros past the end).
  template <typename T>
  T Take() {
    unsigned char bytes[sizeof(T)] = {};
    const size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    if (n) std::memcpy(bytes, data_, n);
    data_ += n;
    size_ -= n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  uint8_t Byte() { return Take<uint8_t>(); }
  bool Bit() { return (Byte() & 1) != 0; }

  /// One of the n entries of a table, chosen by the next byte.
  template <typename T, size_t n>
  const T& Pick(const T (&table)[n]) {
    return table[Byte() % n];
  }

  /// All that is left.
  std::string_view Rest() {
    std::string_view rest(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
