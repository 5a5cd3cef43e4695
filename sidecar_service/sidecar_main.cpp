// tidewell-ai-sidecar: started only by the desktop application, configured by the bootstrap frame
// on standard input and the environment.
#include <malloc.h>

#include "sidecar_service/app/main.hpp"

int main() {
  // glibc's allocator adapts both limits to what was freed last, so after one large window the
  // next ones came from the heap and stayed resident. With fixed limits every large text or body
  // is a mapping of its own that goes back to the system when freed, and the small answers that
  // the worker threads build and the event loop frees no longer shrink a worker's heap at every
  // free (a madvise and a flush of every core's page tables each time).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  return tw::sidecar_service::run();
}
