// Test shim, loaded with LD_PRELOAD: WebKit's web content process ends when it loads its
// injected bundle — after it has connected to the program, before it shows any page — as with a
// broken WebKit installation. Every other library load, in every process, goes through as usual.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  if (file && std::strstr(file, "webkit2gtkinjectedbundle")) _exit(1);
  return real(file, mode);
}
