/* The public header must compile as C; the layout asserts inside it run
 * here under the C compiler as well. */
#include "kelvaro/kelvaro.h"

size_t kelvaro_c_context_size(void) { return sizeof(HostContext); }
size_t kelvaro_c_request_size(void) { return sizeof(HostRequest); }
size_t kelvaro_c_guest_size(void) { return sizeof(GuestRecord); }
