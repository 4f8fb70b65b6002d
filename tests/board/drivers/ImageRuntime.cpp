// The two routines the compiler may call for a structure copy or clear even in a freestanding
// image (the C standard's memcpy and memset), for the driver images linked without any library.
// Byte loops through volatile pointers, so they cannot be turned back into calls to themselves.
#include <stddef.h>

extern "C" void *memcpy(void *Destination, const void *Source, size_t Size) {
  auto *To = static_cast<volatile unsigned char *>(Destination);
  const auto *From = static_cast<const volatile unsigned char *>(Source);
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

extern "C" void *memset(void *Destination, int Value, size_t Size) {
  auto *To = static_cast<volatile unsigned char *>(Destination);
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = static_cast<unsigned char>(Value);
  }
  return Destination;
}
